#include "page_process.hpp"

#include "../addresses.hpp"
#include "dispatch.hpp"
#include "navigation_policy.hpp"
#include "run_events.hpp"

namespace shell::detail {
namespace {

// The page is shown in place of the one that stopped, under that page's address, so a
// reload (its button; Ctrl+R and F5 on a page of the backend's) asks for the page again. It is not loaded
// again by itself: the user would lose what the page showed without a word, and a page
// that stops each time it loads (too large a table for the memory limit) would load
// over and over; a process that ends again while this page shows only shows it again.
void on_web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The shell's own ending of the process, as the window goes, is no failure to show.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  LiveWindow live = live_window(data);
  if (!live || live.app->ended) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return;
  at_toolkit_boundary(*live.app, [&] {
    std::string page =
        page_stopped_page(live.app->package.product_name, uri, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
    // Not from inside the engine's own signal.
    post_later([weak = std::weak_ptr<WindowCore>(live.window), page = std::move(page), address = std::string(uri)] {
      if (auto window = weak.lock(); window && window->view) {
        webkit_web_view_load_alternate_html(window->view.get(), page.c_str(), address.c_str(), nullptr);
        // The button goes to the address as the page does; one of the shell's own pages
        // is the shell's to load, which a page cannot otherwise send the window to.
        expect_shell_load(*window, address);
      }
    });
  });
}

}  // namespace

std::string page_stopped_page(const std::string& product, const std::string& uri, bool out_of_memory) {
  const std::string heading = out_of_memory ? "The page ran out of memory" : "The page stopped unexpectedly";
  const std::string why =
      out_of_memory ? "It needed more memory than " + product + " allows a page, which a very large table can."
                    : "The process that showed it ended.";
  // One of the shell's own pages (the loading page, the notice of a stopped backend) is
  // not the backend's, which may not be running at all then.
  const std::string again = is_local_page(uri) ? "Reload shows it again."
                                               : "The research backend is still running: Reload loads the page again.";
  return window_page(
      product, "<h1 id=\"page-stopped\">" + escaped(heading) +
                   "</h1>"
                   "<p>" +
                   escaped(why) +
                   " What it showed that was not saved is gone.</p>"
                   "<p>" +
                   again + " <span id=\"address\" hidden>" + escaped(uri) +
                   "</span></p>"
                   "<button id=\"reload\" onclick=\"location.replace(document.getElementById('address').textContent)\" "
                   "autofocus>Reload</button>");
}

void watch_page_process(const std::shared_ptr<WindowCore>& window) {
  connect_to_window(window->view.get(), "web-process-terminated", on_web_process_terminated_cb, window);
}

}  // namespace shell::detail
