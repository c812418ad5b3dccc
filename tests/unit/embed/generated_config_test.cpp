// The configuration compiled into the launcher, as generated from tarnwick.conf.json,
// the loading page and the icon of this source tree.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embed.hpp"
#include "shell/shell.hpp"
#include "tarnwick/generated_config.hpp"

namespace {

// The file is read in binary mode so it compares byte for byte with the decompressed asset. An
// unreadable file yields no text, which the loading-page test catches.
std::string source_file(const char* relative) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Decompresses in 4096-byte rounds. Each call fills the buffer as far as it can, and the filled
// part, the buffer's size minus the room still available, is appended. The loop repeats only while
// the decoder asks for more output room, so any other result ends it, and only success passes the
// check.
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

// The configuration file as the generator read it; the compiled-in value must say
// what the file says, whatever the file says.
const nlohmann::json& configuration_file() {
  // A function-local static parses the file once, so every test compares against the same reading.
  static const nlohmann::json conf = nlohmann::json::parse(source_file("tarnwick.conf.json"));
  return conf;
}

// get throws on any element that is not a string, which fails the calling test.
std::vector<std::string> texts(const nlohmann::json& list) { return list.get<std::vector<std::string>>(); }

// The version is checked both as a parsed value and as text again, so the generator must keep it
// in a form that prints back exactly as written.
TEST(GeneratedConfig, IdentityIsTheFilesApplicationSection) {
  const shell::Config config = tarnwick::generated_config();
  const nlohmann::json& application = configuration_file()["application"];
  EXPECT_EQ(config.identifier, application["app_id"].get<std::string>());
  EXPECT_EQ(config.package.product_name, application["display_name"].get<std::string>());
  EXPECT_EQ(config.package.version, *shell::Version::parse(application["version"].get<std::string>()));
  EXPECT_EQ(config.package.version.to_string(), application["version"].get<std::string>());
  EXPECT_EQ(config.package.authors, texts(application["makers"]));
  EXPECT_EQ(config.package.description, application["summary"].get<std::string>());
  EXPECT_EQ(config.package.package_name, application["package_name"].get<std::string>());
  EXPECT_EQ(config.global_api, configuration_file()["inject_script_bridge"]);
}

// A key missing from a window entry must yield the field of a default-constructed WindowConfig, so
// value(key, default) stands for what the generator does with absent settings.
TEST(GeneratedConfig, WindowsSayWhatTheFileSaysAndKeepTheShellDefaultsForTheRest) {
  const shell::Config config = tarnwick::generated_config();
  const nlohmann::json& windows = configuration_file()["window_definitions"];
  ASSERT_EQ(config.windows.size(), windows.size());
  const shell::WindowConfig defaults;
  // Three cases: no key keeps the fallback, an explicit null means no size, and an array such as
  // [800, 600] becomes Size{800, 600}.
  auto size_or = [](const nlohmann::json& entry, const char* key, std::optional<shell::Size> fallback) {
    if (!entry.contains(key)) return fallback;
    if (entry[key].is_null()) return std::optional<shell::Size>();
    return std::optional(shell::Size{entry[key][0].get<int>(), entry[key][1].get<int>()});
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    const nlohmann::json& entry = windows[i];
    const shell::WindowConfig& window = config.windows[i];
    EXPECT_EQ(window.label, entry["label"].get<std::string>());
    EXPECT_EQ(window.title, entry.value("title", defaults.title));
    EXPECT_EQ(window.url, entry.value("start_page", defaults.url));
    EXPECT_EQ(window.inner_size, size_or(entry, "inner_size", defaults.inner_size));
    EXPECT_EQ(window.min_inner_size, size_or(entry, "smallest_inner_size", defaults.min_inner_size));
    EXPECT_EQ(window.create, entry.value("open_on_start", defaults.create));
    EXPECT_EQ(window.resizable, entry.value("resizable", defaults.resizable));
    EXPECT_EQ(window.decorations, entry.value("decorated", defaults.decorations));
    EXPECT_EQ(window.visible, entry.value("visible", defaults.visible));
    EXPECT_EQ(window.fullscreen, entry.value("fullscreen", defaults.fullscreen));
    EXPECT_EQ(window.maximized, entry.value("maximized", defaults.maximized));
    // The expected colour comes from the shell's own parser, so the generator must store what
    // Colour::parse would give.
    EXPECT_EQ(window.background, entry.contains("background_colour")
                                     ? shell::Colour::parse(entry["background_colour"].get<std::string>()).value()
                                     : defaults.background);
    // What the shell cannot change is written only as what the window does anyway.
    EXPECT_TRUE(entry.value("largest_inner_size", nlohmann::json()).is_null());
    // An absent key reads as the allowed value and passes.
    EXPECT_FALSE(entry.value("centred", false));
    EXPECT_TRUE(entry.value("focused", true));
  }
}

// The expected text puts each directive name, then its sources, each after one space, and ends it
// with ';', with one space between directives. For example, script-src with 'self' followed by an
// empty default-src gives "script-src 'self'; default-src;".
TEST(GeneratedConfig, PolicyIsTheFilesDirectivesInOrder) {
  std::string expected;
  for (const auto& directive : configuration_file()["content_security"]) {
    if (!expected.empty()) expected += ' ';
    expected += directive["directive"].get<std::string>();
    for (const auto& source : directive["allow"]) expected += ' ' + source.get<std::string>();
    expected += ';';
  }
  EXPECT_EQ(shell::csp_text(tarnwick::generated_config().csp), expected);
}

// Grants are matched by index, so the generator must keep their order. local is compared with the
// file's JSON value directly.
TEST(GeneratedConfig, CapabilitiesAreTheFilesGrants) {
  const shell::Config config = tarnwick::generated_config();
  const nlohmann::json& grants = configuration_file()["script_grants"];
  ASSERT_EQ(config.capabilities.size(), grants.size());
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const shell::Capability& capability = config.capabilities[i];
    EXPECT_EQ(capability.identifier, grants[i]["name"].get<std::string>());
    EXPECT_EQ(capability.description, grants[i]["about"].get<std::string>());
    EXPECT_EQ(capability.windows, texts(grants[i]["window_labels"]));
    EXPECT_EQ(capability.local, grants[i]["local_pages_only"]);
    EXPECT_EQ(capability.permissions, texts(grants[i]["granted"]));
  }
}

// The only asset is the loading page under /index.html. Its decompressed bytes must equal the file
// at the configured root, so the page is embedded unchanged.
TEST(GeneratedConfig, LoadingPageIsEmbeddedWithTheHashOfItsOneScript) {
  const shell::Config config = tarnwick::generated_config();
  ASSERT_EQ(config.assets.size(), 1u);
  const shell::Asset& asset = config.assets.front();
  EXPECT_EQ(asset.key, "/index.html");
  EXPECT_EQ(asset.mime_type, "text/html");

  const std::string root = configuration_file()["embedded_pages"]["root"];
  const std::string page = source_file((root + "/index.html").c_str());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(decompress(asset.compressed), page);

  // The page carries the shell's own placeholder, so the style sheet gets its nonce,
  // and exactly one inline script, whose hash is the one embedded with it.
  EXPECT_NE(page.find("<style nonce=\"" + std::string(shell::STYLE_NONCE_PLACEHOLDER) + "\">"), std::string::npos);
  auto scripts = tarnwick::embed::inline_scripts(page);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 1u);
  // The hash is recomputed from the page on disk, so editing the page without regenerating fails
  // here. The hashes for every page are copied from the file as they stand.
  EXPECT_EQ(asset.script_hashes, std::vector<std::string>{tarnwick::embed::script_hash_source(scripts->front())});
  EXPECT_EQ(config.global_script_hashes, texts(configuration_file()["embedded_pages"]["hashes_for_every_page"]));
}

// 512 matches the generator's "must be 512x512" rule, and 1048576 is 512 × 512 × 4 bytes of RGBA.
// The pixels must equal a fresh decode of the configured file.
TEST(GeneratedConfig, IconsAreTheFilesArtwork) {
  const shell::Config config = tarnwick::generated_config();
  const nlohmann::json& artwork = configuration_file()["artwork"];
  EXPECT_EQ(config.bundle_icons, texts(artwork["package_icons"]));
  ASSERT_TRUE(config.default_window_icon.has_value());
  const shell::Image& icon = *config.default_window_icon;
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  auto decoded = tarnwick::embed::decode_png(std::string(TARNWICK_SOURCE_DIR) + "/" + artwork["window_icon"].get<std::string>());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_TRUE(std::ranges::equal(icon.rgba, decoded->rgba));
}

}  // namespace
