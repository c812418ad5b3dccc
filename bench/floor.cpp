// tarnwick-bench-floor <url> | --loading
//
// The smallest program on the launcher's toolkit that does what the launcher's window
// does: one 1440x900 window with one web view, loading one address. It is built against
// the toolkit the build chose (GTK 4 + WebKitGTK 6.0, or GTK 3 + WebKit2GTK 4.1), so that
// each build of the launcher is measured against a bare window of its own toolkit. It has
// no configuration, no asset server, no backend supervision and no choice of rendering
// paths, so what it costs is what the platform itself costs. With --loading it shows a
// copy of the launcher's loading page from a custom scheme of its own instead, so that the
// first paint of both can be compared.
#include <gtk/gtk.h>

#if defined(TARNWICK_GTK4)
#include <webkit/webkit.h>
#elif defined(TARNWICK_GTK3)
#include <webkit2/webkit2.h>
#else
#error "the build chooses a toolkit: TARNWICK_GTK3 or TARNWICK_GTK4"
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "loading_page.hpp"

namespace {

constexpr const char* SCHEME = "floor";

void serve_loading_page(WebKitURISchemeRequest* request, gpointer) {
  // The launcher puts a fresh nonce into the style element; an empty one is equivalent
  // here, since this page is served without a content security policy.
  std::string page = LOADING_PAGE;
  const std::string token = "__SHELL_STYLE_NONCE__";
  for (auto at = page.find(token); at != std::string::npos; at = page.find(token)) page.replace(at, token.size(), "");
  GBytes* bytes = g_bytes_new(page.data(), page.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <url> | --loading\n", argv[0]);
    return 2;
  }
#if defined(TARNWICK_GTK4)
  const bool opened = gtk_init_check();
#else
  const bool opened = gtk_init_check(nullptr, nullptr);
#endif
  if (!opened) {
    std::fprintf(stderr, "tarnwick-bench-floor: cannot open display\n");
    return 1;
  }
  std::string url = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
#if defined(TARNWICK_GTK3)
  // WebKitGTK 6.0 always confines its web process, and the launcher asks WebKit2GTK 4.1
  // for the same; a floor without the sandbox would leave out processes and memory that
  // both launchers pay for, and that the GTK 4 floor pays for as well.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
#endif
  if (url == "--loading") {
    webkit_web_context_register_uri_scheme(context, SCHEME, serve_loading_page, nullptr, nullptr);
    url = std::string(SCHEME) + "://localhost/index.html";
  }

#if defined(TARNWICK_GTK4)
  GtkWidget* window = gtk_window_new();
#else
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
#endif
  gtk_window_set_title(GTK_WINDOW(window), "Tarnwick floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
#if defined(TARNWICK_GTK4)
  gtk_window_set_child(GTK_WINDOW(window), view);
#else
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
#endif
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_window_present(GTK_WINDOW(window));

  bool done = false;
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](bool* flag) { *flag = true; }), &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return 0;
}
