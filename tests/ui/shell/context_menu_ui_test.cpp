// The web view's context menu in a real window: a page of a real backend (the fake
// backend over TCP) is right-clicked with the mouse through the X server's test
// extension, as a person does it, and the menu that the engine would show, as the
// shell has fitted it, is read where the view hands it out.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "fake_backend_process.hpp"
#include "toolkit_probe.hpp"
#include "window_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace tarnwick::testing;

constexpr const char* TITLE = "Context Menu Test";

// One element for each kind of place a right click lands on, each a block of its own
// that the mouse can hit.
constexpr const char* PAGE = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>research</title>
<style>a, p { display: block; height: 30px; margin: 6px 0; font-size: 20px; }</style></head><body>
<a id="other" href="https://example.org/paper">paper</a>
<a id="same" href="/second">second page</a>
<a id="mail" href="mailto:someone@example.org">mail</a>
<a id="file" href="file:///etc/hostname">file</a>
<p id="text">Quarterly returns of the portfolio</p>
</body></html>)html";

shell::Config config_for(int port) {
  shell::Config config;
  config.identifier = "app.tarnwick.contextmenutest";
  config.package = {TITLE, {1, 0, 0, "", ""}, {"tests"}, "context menu test", "contextmenutest"};
  shell::WindowConfig window;
  window.label = "main";
  window.title = TITLE;
  window.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  window.inner_size = {1000, 700};
  config.windows = {window};
  return config;
}

WebKitWebView* test_view() {
  GtkWindow* window = toplevel_titled(TITLE);
  return window != nullptr ? web_view_in(GTK_WIDGET(window)) : nullptr;
}

// The menus the view handed out, each as the names of its items: the engine's actions
// by name, an item of the shell's own by its action's name.
struct Menus {
  std::mutex mutex;
  std::vector<std::vector<std::string>> seen;
};

std::string item_name(WebKitContextMenuItem* item) {
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return "Open Link";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return "Open Link in New Window";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      return "Download Linked File";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "Copy Link";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "Copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM: {
      GAction* action = webkit_context_menu_item_get_gaction(item);
      return std::string("custom ") + (action != nullptr ? g_action_get_name(action) : "?");
    }
    default:
      return "action " + std::to_string(webkit_context_menu_item_get_stock_action(item));
  }
}

// Connected after the shell's own handler, so it sees the menu as the shell leaves it;
// it keeps the menu from showing, so that every right click starts afresh.
gboolean record_menu_cb(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer data) {
  std::vector<std::string> items;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu); ++i) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (!webkit_context_menu_item_is_separator(item)) items.push_back(item_name(item));
  }
  auto* menus = static_cast<Menus*>(data);
  std::lock_guard lock(menus->mutex);
  menus->seen.push_back(std::move(items));
  return TRUE;
}

// Clicks the page's element `id` with the mouse `clicks` times with `button`, `inset`
// pixels in from its left edge; the window has no frame around it (no window manager),
// so the page's coordinates are the window's. The pointer must move for each call: a
// move to where it already is would wait for an event that never comes.
bool click(const shell::WindowHandle& window, const std::string& id, int button, int clicks = 1, int inset = 20) {
  auto centre = tarnwick::testing::evaluate_sync(
      window, "(() => { const box = document.getElementById('" + id +
                  "').getBoundingClientRect(); return [Math.round(box.left + " + std::to_string(inset) +
                  "), Math.round(box.top + box.height / 2)];"
                  " })()");
  if (!centre) return false;
  json point = json::parse(*centre, nullptr, false);
  if (!point.is_array() || point.size() != 2) return false;
  const std::string command = std::string("xdotool search --onlyvisible --name '^") + TITLE +
                              "$' mousemove --sync --window %1 " + std::to_string(point[0].get<int>()) + " " +
                              std::to_string(point[1].get<int>()) + " click --repeat " + std::to_string(clicks) + " " +
                              std::to_string(button);
  return std::system(command.c_str()) == 0;
}

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool has(const std::vector<std::string>& items, const std::string& name) {
  return std::find(items.begin(), items.end(), name) != items.end();
}

TEST(ContextMenu, LinksElsewhereGetTheBrowsersActionAndTextNoHighlightLink) {
  char folder[] = "/tmp/tarnwick-menu-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path page = fs::path(folder) / "page.html";
  std::ofstream(page) << PAGE;
  FakeBackendProcess backend({{"TNWK_FAKE_PAGE", page.string()}});
  ASSERT_GT(backend.port(), 0);

  Menus menus;
  std::map<std::string, std::vector<std::string>> menu_of;
  int code = tarnwick::testing::run_with_window(
      shell::Builder(), config_for(backend.port()), "main",
      "location.protocol === 'http:' && document.readyState === 'complete' && !!document.getElementById('text')",
      [&](const shell::AppHandle&, const shell::WindowHandle& window) {
        ASSERT_TRUE(on_loop([&menus] {
          WebKitWebView* view = test_view();
          if (view != nullptr) {
            g_signal_connect(view, "context-menu", shell::detail::context_menu_callback<record_menu_cb>(), &menus);
          }
          return view != nullptr;
        }));
        for (const std::string id : {"other", "same", "mail", "file", "text"}) {
          if (id == "text") {
            // A word selected with a double click, which the engine offers a link to a
            // highlight of.
            ASSERT_TRUE(click(window, id, 1, 2, 30));
            ASSERT_EQ(tarnwick::testing::wait_for_value(window, "getSelection().toString()", "\"Quarterly\""),
                      "\"Quarterly\"");
          }
          std::size_t before = 0;
          {
            std::lock_guard lock(menus.mutex);
            before = menus.seen.size();
          }
          ASSERT_TRUE(click(window, id, 3)) << id;
          ASSERT_TRUE(wait_until(
              [&] {
                std::lock_guard lock(menus.mutex);
                return menus.seen.size() > before;
              },
              15s))
              << "no menu for " << id;
          std::lock_guard lock(menus.mutex);
          menu_of[id] = menus.seen.back();
        }
        // The page is still the backend's: nothing was opened inside the window.
        EXPECT_EQ(window.url(), "http://127.0.0.1:" + std::to_string(backend.port()) + "/");
      });
  EXPECT_EQ(code, 0);
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  // A link of the window's own site keeps what the engine offers.
  for (const char* item : {"Open Link", "Open Link in New Window", "Download Linked File", "Copy Link"}) {
    EXPECT_TRUE(has(menu_of["same"], item)) << item;
  }
  // A link to another site: the browser opens it, nothing fetches it inside the window.
  EXPECT_TRUE(has(menu_of["other"], "custom open-link-in-browser"));
  EXPECT_TRUE(has(menu_of["mail"], "custom open-link-in-browser"));
  for (const std::string id : {"other", "mail", "file"}) {
    for (const char* item : {"Open Link", "Open Link in New Window", "Download Linked File"}) {
      EXPECT_FALSE(has(menu_of[id], item)) << id << ": " << item;
    }
    // Its address means the same outside the window.
    EXPECT_TRUE(has(menu_of[id], "Copy Link")) << id;
  }
  // A link the window would never open has nothing to open it with.
  EXPECT_FALSE(has(menu_of["file"], "custom open-link-in-browser"));
  // Selected text can be copied, but no link to it is made: that would be an address of
  // the window's local origin.
  EXPECT_TRUE(has(menu_of["text"], "Copy"));
  EXPECT_EQ(menu_of["text"], std::vector<std::string>{"Copy"});
}

}  // namespace
