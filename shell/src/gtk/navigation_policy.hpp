// The window's web view under the navigation policy (navigation.hpp): where its pages
// may go, where the user's other links open, what it draws under a page, and what it
// shows when the remote origin does not answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "state.hpp"

namespace shell::detail {

// `text` with the characters that mean something in HTML written as entities.
std::string escaped(const std::string& text);

// One of the window's own pages, for when the page it should show cannot be shown (an
// address that does not answer, a page whose process ended): readable on its own light
// colours whatever the configured ones, titled with the product's name, `body` (HTML)
// centred in it.
std::string window_page(const std::string& product, const std::string& body);

// The style class that paints a window in `colour` until its page does.
std::string background_css_class(const Colour& colour);

// Connects the policy's handlers to the window's view. `background` is the window's
// configured colour, which its own pages are drawn on; the remote origin's pages are
// drawn on the engine's light default, as in a browser. Event-loop thread.
void watch_navigation(const std::shared_ptr<WindowCore>& window, const std::optional<Colour>& background);

// The window's remote origin, if it has been handed one. Event-loop thread.
std::optional<std::string> remote_origin_of(WebKitWebView* view);

// Loads `url` into the window's view on the shell's behalf. The origin of an http or
// https address becomes the one remote origin the window shows; one of the shell's own
// pages is let in by the policy, which no page can send the window to. Event-loop
// thread; the window must have its view.
void load_in_view(const WindowCore& window, const std::string& url);

// Lets the view's next navigation to `url`, one of the shell's own pages, in as the
// shell's own load although a page starts it: for the button of the shell's page that
// stands in for a page of its own whose process ended. Event-loop thread.
void expect_shell_load(const WindowCore& window, const std::string& url);

// Hands `uri` to the application the desktop chose for it (the user's browser, mail
// client), through the desktop portal where one runs; a mail address goes without
// the fields a page must not set (outside_address). Event-loop thread.
void open_outside(GtkWidget* near, const std::string& uri);

}  // namespace shell::detail
