/*
 * Parses URL text with GLib's GUri into a Url holding its normalised text, scheme, host and port,
 * and uses it to recognise the launcher's local pages and to turn a configured window address into
 * a full URL.
 */
#include <glib.h>

#include "addresses.hpp"
#include "shell/shell.hpp"

namespace shell {

Result<Url> Url::parse(std::string_view text) {
  GError* error = nullptr;
  // Copied because g_uri_parse needs a NUL-terminated string, and a string_view need not end in
  // one.
  std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "invalid URL";
    g_clear_error(&error);
    return fail(std::move(message));
  }
  Url url;
  char* normalised = g_uri_to_string(uri);
  url.text_ = normalised;
  g_free(normalised);
  url.scheme_ = g_uri_get_scheme(uri);
  url.host_ = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  url.port_ = g_uri_get_port(uri);
  g_uri_unref(uri);
  return url;
}

namespace detail {

bool is_local_page(std::string_view uri) {
  auto url = Url::parse(uri);
  return url && url->scheme() == LOCAL_SCHEME && url->host() == "localhost";
}

Result<std::string> window_address(std::string_view configured) {
  if (configured.find("://") != std::string_view::npos) {
    auto url = Url::parse(configured);
    if (!url) return std::unexpected(url.error());
    if (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != LOCAL_SCHEME) {
      return fail("unsupported window URL scheme: " + url->scheme());
    }
    return url->str();
  }
  while (configured.starts_with('/')) configured.remove_prefix(1);
  return std::string(LOCAL_ORIGIN) + "/" + std::string(configured);
}

}  // namespace detail
}  // namespace shell
