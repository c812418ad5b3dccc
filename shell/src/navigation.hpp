// Where a navigation of the window's web view may go. The window is the application's:
// it shows the shell's own pages and the one remote origin it was handed (the backend's),
// and sends the user's other links to the applications the desktop chose for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::detail {

// "scheme://host:port" of an http or https address, lower-cased, with the scheme's
// default port when the address names none; nothing for any other address. A blob:
// address has the origin of the address inside it, as in a browser.
std::optional<std::string> web_origin(std::string_view uri);

// What the engine tells about a navigation, as far as the decision needs to know.
struct NavigationRequest {
  std::string_view uri;
  // The window's remote origin (web_origin of the address it was handed), if any.
  std::optional<std::string> remote_origin;
  // A link, a form, or anything a click or key press of the user started.
  bool user_initiated = false;
  // Back or forward through the view's history.
  bool history = false;
  // A page of the remote origin has been shown in the window.
  bool remote_page_shown = false;
  // The shell itself loads (or reloads) this address: its own pages come only this way.
  bool by_shell = false;
};

enum class NavigationVerdict {
  Show,         // the view goes there
  OpenOutside,  // the view stays; the desktop's handler for the address opens it
  Refuse,       // the view stays and nothing opens
  Undecided,    // the view may load it; what comes back is judged by response_shown
};

// The decision for a navigation of any of the view's frames (the engine does not say
// which). The shell's own pages are shown only when the shell loads them: a page that
// sends the window to one of them would speak in the shell's name (a notice of its own
// text, buttons that do nothing). Files are never opened: a page gets a file dropped on it as
// a browser gives it, never in place of the page, and a page must not open the user's files
// (or start the programs among them) through the desktop.
// Addresses of other web sites go to the user's browser when the user asked for them;
// a frame that merely embeds one is left to the response check below.
NavigationVerdict decide_navigation(const NavigationRequest& request);

// The decision for a new window that a page asks for (a link with a target, a script's
// window.open): the window's own pages stay in the window (Show), other web sites and
// mail go to the desktop's handler, anything else is refused.
NavigationVerdict decide_new_window(std::string_view uri, const std::optional<std::string>& remote_origin);

// The address that goes to the desktop for `uri`. A mail address keeps its addressees,
// subject and body and loses every other field: a page must not have the mail program
// attach the user's files ("attach=/etc/passwd") or set anything else on its own.
std::string outside_address(std::string_view uri);

// Whether the main frame may show what came back for `uri`: the shell's own pages and
// the remote origin's, nothing else (no other site, no data: or about: document).
bool response_shown(std::string_view uri, const std::optional<std::string>& remote_origin);

}  // namespace shell::detail
