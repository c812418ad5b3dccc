#include <glib.h>

#include "shell/shell.hpp"

namespace shell {

Result<Url> Url::parse(std::string_view text) {
  GError* error = nullptr;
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

}  // namespace shell
