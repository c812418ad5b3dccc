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
    if (request.history) return request.remote_page_shown ? NavigationVerdict::Refuse : NavigationVerdict::Show;
    return request.by_shell ? NavigationVerdict::Show : NavigationVerdict::Refuse;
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

std::string outside_address(std::string_view uri) {
  if (scheme_of(uri) != "mailto") return std::string(uri);
  const std::string text(uri.substr(uri.find(':') + 1));
  const std::size_t question = text.find('?');
  std::string kept = "mailto:" + text.substr(0, question);
  if (question == std::string::npos) return kept;
  // Split by hand: the fields stay exactly as the page escaped them, and GLib's parser
  // would decode them.
  char separator = '?';
  std::string_view fields = std::string_view(text).substr(question + 1);
  while (!fields.empty()) {
    const std::size_t end = fields.find('&');
    const std::string_view field = fields.substr(0, end);
    const std::string name(field.substr(0, field.find('=')));
    char* lower = g_ascii_strdown(name.c_str(), -1);
    const std::string_view key = lower;
    if (key == "to" || key == "cc" || key == "bcc" || key == "subject" || key == "body") {
      kept += separator;
      kept += field;
      separator = '&';
    }
    g_free(lower);
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
  return kept;
}

bool response_shown(std::string_view uri, const std::optional<std::string>& remote_origin) {
  if (is_local_page(uri)) return true;
  const auto origin = web_origin(uri);
  return origin && origin == remote_origin;
}

}  // namespace shell::detail
