/*
 * Serves the application's embedded assets to the web engine through the shell's own URI scheme. A
 * request's path is unescaped and looked up in the asset server. A hit becomes a 200 response with
 * the asset's MIME type, nosniff and any CSP header; a miss, a malformed path or a gone
 * application becomes a GIO error.
 */
#include "scheme.hpp"

#include <libsoup/soup.h>

namespace shell::detail {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  GError* error = g_error_new_literal(domain, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_asset(WebKitURISchemeRequest* request, AssetResponse served) {
  // The body moves to the heap so the GBytes can point at it without copying; the free function
  // deletes the string when the last reference to the bytes goes.
  auto* body = new std::string(std::move(served.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served.mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!served.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; the body string lives until the bytes' last
  // reference is released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every request is finished, with a response or an error, on every path.
void answer(WebKitURISchemeRequest* request, const std::shared_ptr<AppCore>& app) {
  // Once the application state is gone the weak reference no longer locks, yet the request is
  // still finished, with an error.
  if (!app) return finish_with_error(request, G_IO_ERROR, G_IO_ERROR_CLOSED, "application ended");
  char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  // g_uri_unescape_string returns null for escapes it refuses, such as an encoded NUL; such
  // requests end as invalid arguments.
  if (path == nullptr) return finish_with_error(request, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "malformed path");
  auto served = app->assets.serve(path);
  g_free(path);
  if (!served) return finish_with_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text);
  finish_with_asset(request, std::move(*served));
}

void on_scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  // A C callback of the web engine: nothing may unwind through it.
  try {
    // The lock is taken per request, so each request sees whether the application exists at that
    // moment.
    answer(request, static_cast<std::weak_ptr<AppCore>*>(data)->lock());
  } catch (const std::exception& error) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_FAILED, error.what());
  }
}

}  // namespace

void register_local_scheme(const std::shared_ptr<AppCore>& app) {
  // The context may outlive the application's state (the engine holds references of
  // its own), so the handler holds a weak reference, freed with the registration.
  webkit_web_context_register_uri_scheme(
      app->context.get(), std::string(LOCAL_SCHEME).c_str(), on_scheme_request_cb, new std::weak_ptr<AppCore>(app),
      [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(app->context.get()),
                                                        std::string(LOCAL_SCHEME).c_str());
}

}  // namespace shell::detail
