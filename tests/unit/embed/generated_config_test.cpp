// The configuration compiled into the launcher, as generated from tarnwick.conf.json,
// the loading page and the icon of this source tree.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "embed.hpp"
#include "launcher.hpp"

namespace {

std::string source_file(const char* relative) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string decompress(std::span<const std::uint8_t> compressed) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[4096];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

TEST(GeneratedConfig, Identity) {
  const shell::Config config = tarnwick::generated_config();
  EXPECT_EQ(config.identifier, "com.tarnwick.desktop");
  EXPECT_EQ(config.package.product_name, "Tarnwick");
  EXPECT_EQ(config.package.version, (shell::Version{1, 1, 3, "", ""}));
  EXPECT_EQ(config.package.version.to_string(), "1.1.3");
  EXPECT_EQ(config.package.authors, std::vector<std::string>{"Tarnwick Labs"});
  EXPECT_EQ(config.package.description, "Tarnwick \xE2\x80\x94 local quant research desktop app");
  EXPECT_EQ(config.package.package_name, "tarnwick");
  EXPECT_TRUE(config.global_api);
}

TEST(GeneratedConfig, MainWindowKeepsTheShellDefaultsItDoesNotName) {
  const shell::Config config = tarnwick::generated_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const shell::WindowConfig& window = config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Tarnwick");
  EXPECT_EQ(window.url, "loading/index.html");
  EXPECT_EQ(window.inner_size, (shell::Size{1440, 900}));
  EXPECT_EQ(window.min_inner_size, (shell::Size{1024, 700}));
  EXPECT_FALSE(window.max_inner_size.has_value());
  EXPECT_FALSE(window.center);
  EXPECT_TRUE(window.create);
  const shell::WindowConfig defaults;
  EXPECT_EQ(window.resizable, defaults.resizable);
  EXPECT_EQ(window.decorations, defaults.decorations);
  EXPECT_EQ(window.visible, defaults.visible);
  EXPECT_EQ(window.focus, defaults.focus);
  EXPECT_EQ(window.fullscreen, defaults.fullscreen);
  EXPECT_EQ(window.maximized, defaults.maximized);
}

TEST(GeneratedConfig, PolicyText) {
  EXPECT_EQ(shell::csp_text(tarnwick::generated_config().csp),
            "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:* https://errors.tarnwick.app "
            "https://objects.tarnwick.app; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:;");
}

TEST(GeneratedConfig, CapabilityGrantsLocalPagesOfMainOnly) {
  const shell::Config config = tarnwick::generated_config();
  ASSERT_EQ(config.capabilities.size(), 1u);
  const shell::Capability& capability = config.capabilities.front();
  EXPECT_FALSE(capability.identifier.empty());
  EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability.webviews.empty());
  EXPECT_TRUE(capability.local);
  EXPECT_EQ(capability.permissions,
            (std::vector<std::string>{"path:default", "event:default", "window:default", "webview:default", "app:default",
                                      "image:default", "resources:default", "menu:default", "tray:default",
                                      "window:allow-create", "webview:allow-create-webview-window"}));
}

TEST(GeneratedConfig, LoadingPageIsEmbeddedWithTheHashOfItsOneScript) {
  const shell::Config config = tarnwick::generated_config();
  ASSERT_EQ(config.assets.size(), 1u);
  const shell::Asset& asset = config.assets.front();
  EXPECT_EQ(asset.key, "/index.html");
  EXPECT_EQ(asset.mime_type, "text/html");

  const std::string page = source_file("loading/index.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(decompress(asset.compressed), page);

  // The page carries the shell's own placeholder, so the style sheet gets its nonce,
  // and exactly one inline script, whose hash is the one embedded with it.
  EXPECT_NE(page.find("<style nonce=\"" + std::string(shell::STYLE_NONCE_PLACEHOLDER) + "\">"), std::string::npos);
  auto scripts = tarnwick::embed::inline_scripts(page);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ(asset.script_hashes, std::vector<std::string>{tarnwick::embed::script_hash_source(scripts->front())});
  EXPECT_TRUE(config.global_script_hashes.empty());
}

TEST(GeneratedConfig, Icons) {
  const shell::Config config = tarnwick::generated_config();
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_TRUE(config.default_window_icon.has_value());
  const shell::Image& icon = *config.default_window_icon;
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  auto decoded = tarnwick::embed::decode_png(std::string(TARNWICK_SOURCE_DIR) + "/icons/icon.png");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_TRUE(std::ranges::equal(icon.rgba, decoded->rgba));
}

}  // namespace
