// The embedded-asset server's portable half: which asset a path names, and the bytes
// and security policy of each response.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace shell::detail {

struct AssetResponse {
  std::string mime_type;
  std::string body;
  std::string csp;  // the Content-Security-Policy header; empty for non-HTML responses
};

class AssetServer {
 public:
  AssetServer() = default;
  AssetServer(std::vector<Asset> assets, std::vector<std::string> global_script_hashes, std::vector<CspDirective> policy);

  // The asset an app-relative path names: the path itself, then with ".html", then
  // with "/index.html", and finally "index.html". Null when even that is missing.
  const Asset* resolve(std::string_view path) const;

  // The response for a request path (a leading '/' is ignored). HTML pages get a fresh
  // nonce for every placeholder and the policy with their script hashes and nonces.
  Result<AssetResponse> serve(std::string_view path) const;

 private:
  const Asset* find(std::string_view key) const;
  std::vector<Asset> assets_;
  std::vector<std::string> global_script_hashes_;
  std::vector<CspDirective> policy_;
};

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// 16 bytes from the system's CSPRNG, in standard base64.
std::string random_nonce();

}  // namespace shell::detail
