/*
 * Tests AssetServer: path resolution with its fallbacks, fresh style nonces and a combined CSP for
 * HTML, untouched serving of other types, and the Brotli decoder and nonce source it relies on.
 * Assets are compressed in memory with the Brotli encoder, and make_server builds the one server
 * most tests share.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "assets.hpp"
#include "shell/shell.hpp"

namespace {

using shell::detail::AssetServer;

std::vector<std::uint8_t> compress(std::string_view text) {
  // Sized from the encoder's worst case plus slack; size goes in as the capacity and comes back as
  // the bytes written, which resize then keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // A failed compression is recorded as a test failure yet still returns the buffer.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Two placeholders in one page, so the HTML test can check that each gets its own nonce.
const std::string PAGE =
    "<style nonce=\"__SHELL_STYLE_NONCE__\">b{}</style><style nonce=\"__SHELL_STYLE_NONCE__\"></style>"
    "<script>run()</script>";
const std::vector<std::uint8_t> PAGE_BYTES = compress(PAGE);
const std::vector<std::uint8_t> SCRIPT_BYTES = compress("console.log(1)");

AssetServer make_server() {
  std::vector<shell::Asset> assets{
      {"/index.html", "text/html", PAGE_BYTES, {"'sha256-abc='"}},
      {"/app.js", "text/javascript", SCRIPT_BYTES, {}},
  };
  // Directive order fixes the order of the expected CSP text in the HTML test.
  std::vector<shell::CspDirective> policy{{"default-src", {"'self'"}},
                                          {"script-src", {"'self'"}},
                                          {"style-src", {"'self'", "'unsafe-inline'"}}};
  return AssetServer(assets, {"'sha256-global='"}, policy);
}

TEST(AssetServer, ResolvesPathsInOrderAndFallsBackToTheIndex) {
  AssetServer server = make_server();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},        {"/", "/index.html"},          {"index.html", "/index.html"},
      {"/app.js", "/app.js"},     {"app", "/index.html"},            {"loading/index.html", "/index.html"},
      {"missing", "/index.html"}, {"../../etc/passwd", "/index.html"},
  };
  // "" and "/" reach the index directly; "app", "missing" and the traversal path match nothing and
  // fall back to "/index.html".
  for (const auto& c : cases) {
    const shell::Asset* asset = server.resolve(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
  // ".html" and "/index.html" are tried before the final fallback.
  std::vector<shell::Asset> nested{{"/docs/index.html", "text/html", PAGE_BYTES, {}},
                                   {"/about.html", "text/html", PAGE_BYTES, {}}};
  // Without "/index.html" no final fallback exists, so an unmatched path resolves to null and
  // serve returns no value.
  AssetServer no_root(nested, {}, {});
  EXPECT_EQ(no_root.resolve("docs")->key, "/docs/index.html");
  EXPECT_EQ(no_root.resolve("about")->key, "/about.html");
  EXPECT_EQ(no_root.resolve("other"), nullptr);
  EXPECT_FALSE(no_root.serve("other").has_value());
}

TEST(AssetServer, HtmlGetsItsHashesAndAFreshNonceForEveryPlaceholder) {
  AssetServer server = make_server();
  auto first = server.serve("/index.html");
  auto second = server.serve("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->mime_type, "text/html");
  EXPECT_EQ(first->body.find("__SHELL_STYLE_NONCE__"), std::string::npos);

  // Captures each nonce attribute value of exactly 24 base64 characters.
  std::regex nonce_re("nonce=\"([A-Za-z0-9+/=]{24})\"");
  std::vector<std::string> nonces;
  for (std::sregex_iterator it(first->body.begin(), first->body.end(), nonce_re), end; it != end; ++it) {
    nonces.push_back((*it)[1]);
  }
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  // The asset's own hash comes before the global one in script-src, and the nonces follow
  // style-src's sources in page order; every directive ends with ';'.
  EXPECT_EQ(first->csp, "default-src 'self'; script-src 'self' 'sha256-abc=' 'sha256-global='; style-src 'self' "
                        "'unsafe-inline' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "';");
  // Two serves of the same page differ, so nonces are drawn per response, not per server.
  EXPECT_NE(first->body, second->body);
  EXPECT_NE(first->csp, second->csp);
}

TEST(AssetServer, NonHtmlIsServedAsIsWithoutPolicy) {
  auto response = make_server().serve("/app.js");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "console.log(1)");
  EXPECT_EQ(response->mime_type, "text/javascript");
  EXPECT_TRUE(response->csp.empty());
}

TEST(AssetServer, CorruptCompressedDataIsAnError) {
  const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5};
  std::vector<std::uint8_t> truncated(PAGE_BYTES.begin(), PAGE_BYTES.begin() + static_cast<std::ptrdiff_t>(PAGE_BYTES.size() / 2));
  EXPECT_FALSE(shell::detail::brotli_decompress(garbage));
  // Half of a valid stream must fail as well, not return the part that decoded.
  EXPECT_FALSE(shell::detail::brotli_decompress(truncated));
}

TEST(AssetServer, NoncesAreUnpredictable) {
  std::set<std::string> seen;
  // All 64 draws must differ.
  for (int i = 0; i < 64; ++i) seen.insert(shell::detail::random_nonce());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
