// The asset server's path resolution on arbitrary request paths, as the custom scheme
// hands them over (percent-encoded, then decoded): only assets of the table are ever
// served, every request gets an answer, and every HTML answer carries its policy with
// no nonce placeholder left in the body.
#include <brotli/encode.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "invariant.hpp"
#include "assets.hpp"
#include "shell/shell.hpp"

namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  check(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string PAGE =
    "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><script nonce=\"__SHELL_SCRIPT_NONCE__\">x()</script>";

const shell::detail::AssetServer& server() {
  static const std::vector<std::uint8_t> page = compress(PAGE);
  static const std::vector<std::uint8_t> script = compress("console.log(1)");
  static const shell::detail::AssetServer instance(
      {
          {"/index.html", "text/html", page, {"'sha256-a='"}},
          {"/docs/index.html", "text/html", page, {}},
          {"/about.html", "text/html", page, {}},
          {"/app.js", "text/javascript", script, {}},
          {"/a b/%2e%2e.css", "text/css", script, {}},
      },
      {"'sha256-g='"}, {{"default-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}});
  return instance;
}

void check_path(std::string_view path) {
  const shell::Asset* asset = server().resolve(path);
  check(asset != nullptr);
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string key = "/" + std::string(rest);
  check(asset->key == key || asset->key == key + ".html" || asset->key == key + "/index.html" ||
        asset->key == "/index.html");

  auto response = server().serve(path);
  check(response.has_value());
  if (response->mime_type == "text/html") {
    check(!response->csp.empty());
    check(response->body.find("__SHELL_") == std::string::npos);
    check(response->csp.find("'nonce-") != std::string::npos);
  } else {
    check(response->csp.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  check_path(path);
  // What the scheme handler does with the request path first.
  if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
    check_path(decoded);
    g_free(decoded);
  }
  return 0;
}
