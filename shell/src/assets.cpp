/*
 * Serves embedded, brotli-compressed assets. resolve maps a request path to a stored asset by
 * trying a few key forms, and serve decompresses that asset. For HTML, serve also builds a
 * Content-Security-Policy just for that response: it starts from a copy of the configured policy
 * and adds the page's own script hashes and the global ones to script-src. It then swaps every
 * nonce placeholder in the body for a fresh random nonce and lists each nonce in the matching
 * directive. Both methods only read the stored assets and policy, so each response gets its own
 * nonces.
 */
#include "assets.hpp"

#include <brotli/decode.h>
#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "shell/shell.hpp"

namespace shell::detail {
namespace {

// An asset counts as HTML by its MIME type or by its key's extension. A page stored without a type
// still gets nonces and a policy.
bool is_html(const Asset& asset) {
  return asset.mime_type.starts_with("text/html") || asset.key.ends_with(".html") || asset.key.ends_with(".htm");
}

// Replaces every occurrence of `placeholder` with its own fresh nonce and adds a
// matching source to the directive.
void apply_nonces(std::string& body, std::string_view placeholder, std::vector<std::string>& sources) {
  // The search resumes just past the inserted nonce, so the scan only moves forward and never
  // rereads text it has just written. Each placeholder gets its own nonce, so a body with three
  // placeholders adds three sources.
  std::size_t at = 0;
  while ((at = body.find(placeholder, at)) != std::string::npos) {
    std::string nonce = random_nonce();
    body.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
}

// Returns the sources of the named directive, appending an empty directive when the policy lacks
// one. The reference points into the vector, so a caller must finish with one result before asking
// for a directive that may have to be added.
std::vector<std::string>& directive(std::vector<CspDirective>& policy, std::string_view name) {
  for (auto& entry : policy) {
    if (entry.name == name) return entry.sources;
  }
  policy.push_back(CspDirective{std::string(name), {}});
  return policy.back().sources;
}

}  // namespace

AssetServer::AssetServer(std::vector<Asset> assets, std::vector<std::string> global_script_hashes,
                         std::vector<CspDirective> policy)
    : assets_(std::move(assets)), global_script_hashes_(std::move(global_script_hashes)), policy_(std::move(policy)) {}

const Asset* AssetServer::find(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

// Leading slashes are stripped, so "//docs" and "docs" give the same key. For "docs" it tries
// "/docs", "/docs.html" and "/docs/index.html", then falls back to "/index.html"; only an empty
// path goes straight to the index.
const Asset* AssetServer::resolve(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return find("/index.html");
  std::string key = "/" + std::string(path);
  for (const char* suffix : {"", ".html", "/index.html"}) {
    if (const Asset* asset = find(key + suffix)) return asset;
  }
  return find("/index.html");
}

Result<AssetResponse> AssetServer::serve(std::string_view path) const {
  const Asset* asset = resolve(path);
  // Because resolve falls back to the index page, this only happens when "/index.html" itself is
  // absent.
  if (asset == nullptr) return fail("asset not found: " + std::string(path));
  auto body = brotli_decompress(asset->compressed);
  if (!body) return std::unexpected(body.error());

  AssetResponse response{asset->mime_type, std::move(*body), {}};
  if (response.mime_type.empty()) response.mime_type = "application/octet-stream";
  if (!is_html(*asset)) return response;

  // A copy, so nonces and hashes added for one response never reach the stored policy or any other
  // response.
  std::vector<CspDirective> policy = policy_;
  auto& scripts = directive(policy, "script-src");
  scripts.insert(scripts.end(), asset->script_hashes.begin(), asset->script_hashes.end());
  scripts.insert(scripts.end(), global_script_hashes_.begin(), global_script_hashes_.end());
  apply_nonces(response.body, SCRIPT_NONCE_PLACEHOLDER, scripts);
  apply_nonces(response.body, STYLE_NONCE_PLACEHOLDER, directive(policy, "style-src"));
  response.csp = csp_text(policy);
  return response;
}

// Decodes through a 16 KiB buffer. NEEDS_MORE_OUTPUT only means the buffer filled, so the loop
// runs again. All input is given at once, so NEEDS_MORE_INPUT means the data ended before the
// stream did.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return fail("cannot create brotli decoder");
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  std::uint8_t chunk[16384];
  while (true) {
    std::uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Whatever the decoder wrote is appended before the result is checked, so the last partial
    // chunk is kept on success.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("truncated brotli asset");
    return fail(std::string("corrupt brotli asset: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

std::string random_nonce() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, or fail with EINTR, so the loop keeps asking
  // until all 16 bytes are filled.
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's randomness a nonce would be guessable; no page is safer
      // served than one served with a predictable nonce.
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  // 16 bytes encode to 24 base64 characters, the last two being "=" padding. glib allocates the
  // text, so it is copied and then released with g_free.
  gchar* encoded = g_base64_encode(bytes, sizeof bytes);
  std::string nonce(encoded);
  g_free(encoded);
  return nonce;
}

}  // namespace shell::detail
