#include "navigation.hpp"

#include <glib.h>

#include "addresses.hpp"
#include "shell/shell.hpp"

namespace shell::detail {
namespace {

// The scheme as GLib reads it, lower-cased, so that "FILE:" is a file too; empty when
// the text has none.
std::string scheme_of(std::string_view uri) {
  const char* scheme = g_uri_peek_scheme(std::string(uri).c_str());
  return scheme != nullptr ? scheme : "";
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::optional<std::string> web_origin(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  if (scheme == "blob") return web_origin(uri.substr(uri.find(':') + 1));
  if (!is_web_scheme(scheme)) return std::nullopt;
  auto url = Url::parse(uri);
  if (!url || url->host().empty()) return std::nullopt;
  char* host = g_ascii_strdown(url->host().c_str(), -1);
  const int port = url->port() != -1 ? url->port() : scheme == "https" ? 443 : 80;
  std::string origin = scheme + "://" + host + ":" + std::to_string(port);
  g_free(host);
  return origin;
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  const std::string scheme = scheme_of(request.uri);
  if (is_local_page(request.uri)) {
    // Once the backend's pages are up, going back must not land on the loading page,
    // which would wait for a start that has happened long ago.
    return request.history && request.remote_page_shown ? NavigationVerdict::Refuse : NavigationVerdict::Show;
  }
  const auto origin = web_origin(request.uri);
  if (origin && origin == request.remote_origin) return NavigationVerdict::Show;
  if (is_web_scheme(scheme)) {
    return request.user_initiated ? NavigationVerdict::OpenOutside : NavigationVerdict::Undecided;
  }
  if (scheme == "mailto") return request.user_initiated ? NavigationVerdict::OpenOutside : NavigationVerdict::Refuse;
  // Documents that a frame of the page may show; the main frame is kept from showing
  // them by the response check.
  if (scheme == "data" || scheme == "about" || scheme == "blob") return NavigationVerdict::Undecided;
  // Files, scripts as addresses, other hosts of the local scheme, and schemes that
  // would start some other program: a page of the window gets none of them.
  return NavigationVerdict::Refuse;
}

NavigationVerdict decide_new_window(std::string_view uri, const std::optional<std::string>& remote_origin) {
  const auto origin = web_origin(uri);
  if (origin && origin == remote_origin) return NavigationVerdict::Show;
  const std::string scheme = scheme_of(uri);
  if (is_web_scheme(scheme) || scheme == "mailto") return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

bool response_shown(std::string_view uri, const std::optional<std::string>& remote_origin) {
  if (is_local_page(uri)) return true;
  const auto origin = web_origin(uri);
  return origin && origin == remote_origin;
}

}  // namespace shell::detail
