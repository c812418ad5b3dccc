// The generator's pure steps: inline-script extraction and hashing, the version and
// policy checks, and the failures that must stop the build.
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embed.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::embed::inline_scripts;
using tarnwick::embed::script_hash_source;

// The page goes through inline_scripts first, so the digest is taken of exactly the extracted
// text, with its leading line feed, two-space indent and tab. The bare strings check that
// script_hash_source wraps the digest in the quoted sha256- form for empty and one-byte inputs
// too.
TEST(ScriptHash, MatchesDigestComputedIndependently) {
  // Expected values from: printf '<script text>' | openssl dgst -sha256 -binary | base64
  const std::string page =
      "<!DOCTYPE html><html><head><title>t</title></head><body>\n"
      "<script>\n  var a = 1;\n\tconsole.log(\"tarnwick\");\n</script>\n</body></html>\n";
  auto scripts = inline_scripts(page);
  ASSERT_TRUE(scripts.has_value()) << scripts.error().text;
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ(script_hash_source(scripts->front()), "'sha256-BJW8G6fsgb1YmFSP9puKwUF9kpv/7wcecU0nBW6Vo3g='");
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("x"), "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='");
}

// The cases follow the HTML rules that decide which bytes a browser hashes. Comment and style text
// are not searched for script tags. An end tag must match the name exactly, ignoring case, and may
// carry trailing space. A script with a src attribute contributes nothing, even when it has a
// body.
TEST(InlineScripts, FindsExactlyTheTextABrowserHashes) {
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"white space and line feeds are kept", "<p>x</p><script>\n\t a();  \n\n</script>", {"\n\t a();  \n\n"}},
      {"several scripts in document order", "<script>one()</script><div></div><script type=\"module\">two()</script>",
       {"one()", "two()"}},
      {"external scripts have no hash", "<script src=\"app.js\"></script><script defer src=app.js>ignored</script><script>x</script>",
       {"x"}},
      {"a quoted '>' does not end the opening tag", "<script data-note=\"a>b\" nonce='c>d'>body</script>", {"body"}},
      {"tag names ignore case", "<SCRIPT>upper</Script ><script>lower</SCRIPT>", {"upper", "lower"}},
      {"similar tag names are not scripts", "<scripts>no</scripts><script>a</scripty>b</script>", {"a</scripty>b"}},
      {"a commented-out script does not count", "<!-- <script>old()</script> --><script>new()</script>", {"new()"}},
      {"script text inside a style sheet is not a script", "<style>/* <script>x</script> */</style><script>y</script>", {"y"}},
      {"an empty script has an empty text", "<script></script>", {""}},
      {"CR LF and lone CR become LF, as the parser sees them", "<script>\r\na();\rb();\r\n</script>", {"\na();\nb();\n"}},
      {"no scripts", "<html><body><p>plain</p></body></html>", {}},
  };
  // Every case must parse; a parse failure prints the case description together with the
  // extractor's error text.
  for (const auto& c : cases) {
    auto scripts = inline_scripts(c.html);
    ASSERT_TRUE(scripts.has_value()) << c.what << ": " << scripts.error().text;
    EXPECT_EQ(*scripts, c.scripts) << c.what;
  }
}

// Each input ends before a proper end tag: the body is never closed, the opening tag is cut off
// before its '>', or the end tag is misspelt. The extractor must return an error rather than take
// the rest of the page as script text.
TEST(InlineScripts, RejectsAScriptThatIsNeverClosed) {
  for (const char* html : {"<script>let a = 1;", "<script type=\"module\"", "<script>a</scrip>"}) {
    EXPECT_FALSE(inline_scripts(html).has_value()) << html;
  }
}

// Each expected Version lists the three numbers, then the text after '-', then the text after '+',
// with empty strings when a part is absent. For example, 1.0.0-rc.1+exp.sha.5114f85 splits into
// rc.1 and exp.sha.5114f85. The largest case is 2^64-1, the top of a 64-bit unsigned number.
TEST(ReadVersion, AcceptsSemanticVersionsOnly) {
  struct Valid {
    const char* text;
    shell::Version version;
  };
  const std::vector<Valid> valid = {
      {"1.1.3", {1, 1, 3, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+build.007", {1, 0, 0, "", "build.007"}},
      {"1.0.0-rc.1+exp.sha.5114f85", {1, 0, 0, "rc.1", "exp.sha.5114f85"}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
  };
  for (const auto& v : valid) {
    auto parsed = tarnwick::embed::read_version(v.text);
    ASSERT_TRUE(parsed.has_value()) << v.text << ": " << parsed.error().text;
    EXPECT_EQ(*parsed, v.version) << v.text;
  }
  // The rejections cover a missing or extra number, surrounding text or spaces, and leading zeros
  // in a number or a numeric pre-release part. They also cover an empty part or a dangling sign, a
  // second '+', a non-ASCII character, and 2^64. Note that build.007 above is accepted, because
  // build text may keep leading zeros.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3+", "1.2.3-alpha..1", "1.2.3-01", "1.2.3+a+b", "1.2.3-ä", "1..3", "-1.2.3",
                           "18446744073709551616.0.0"}) {
    EXPECT_FALSE(tarnwick::embed::read_version(text).has_value()) << '"' << text << '"';
  }
}

// read_policy takes a JSON array of objects with directive and allow keys and keeps the array's
// order. An empty allow list still yields a directive.
TEST(ReadPolicy, KeepsOrderAndRejectsMalformedDirectives) {
  auto policy = tarnwick::embed::read_policy(nlohmann::json::parse(
      R"([{"directive": "script-src", "allow": ["'self'", "'sha256-x'"]}, {"directive": "default-src", "allow": []}])"));
  ASSERT_TRUE(policy.has_value()) << policy.error().text;
  ASSERT_EQ(policy->size(), 2u);
  EXPECT_EQ((*policy)[0].name, "script-src");
  EXPECT_EQ((*policy)[0].sources, (std::vector<std::string>{"'self'", "'sha256-x'"}));
  EXPECT_EQ((*policy)[1].name, "default-src");

  // Each bad input breaks one rule. The top level is an object rather than an array, a directive
  // repeats, or a name is not lower case. Or a source holds a space, ';' or ',', a source is
  // empty, allow is missing, or an unknown key is present.
  for (const char* bad : {
           R"({"directive": "default-src", "allow": []})",
           R"([{"directive": "default-src", "allow": ["'self'"]}, {"directive": "default-src", "allow": []}])",
           R"([{"directive": "Default-Src", "allow": []}])",
           R"([{"directive": "default-src", "allow": ["'self' https://a"]}])",
           R"([{"directive": "default-src", "allow": ["https://a;"]}])",
           R"([{"directive": "default-src", "allow": ["https://a,"]}])",
           R"([{"directive": "default-src", "allow": [""]}])",
           R"([{"directive": "default-src"}])",
           R"([{"directive": "default-src", "allow": [], "extra": 1}])",
       }) {
    EXPECT_FALSE(tarnwick::embed::read_policy(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

// A copy of the real configuration in a scratch directory, which each test bends in
// one place to show the failure that must stop the build.
class GenerateSource : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so no two tests share a scratch
  // tree. remove_all first clears anything an interrupted earlier run left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-embed-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "icons");
    // The configuration's relative paths, such as icons/small.png below, then resolve inside the
    // scratch directory.
    fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "loading", dir_ / "loading", fs::copy_options::recursive);
    for (const char* icon : {"icon.png", "icon.icns", "icon.ico"}) {
      fs::copy_file(fs::path(TARNWICK_SOURCE_DIR) / "icons" / icon, dir_ / "icons" / icon);
    }
    std::ifstream in(fs::path(TARNWICK_SOURCE_DIR) / "tarnwick.conf.json");
    // Each test edits conf_ in memory; nothing reaches the disk until generate().
    conf_ = nlohmann::json::parse(in);
  }
  void TearDown() override { fs::remove_all(dir_); }

  shell::Result<std::string> generate() {
    // The file is rewritten from conf_ on every call, so edits between calls take effect. The
    // stream is a temporary, closed at the end of this statement and thus before the generator
    // reads the file.
    std::ofstream(dir_ / "tarnwick.conf.json") << conf_.dump(2);
    return tarnwick::embed::generate_source(dir_ / "tarnwick.conf.json");
  }

  fs::path dir_;
  nlohmann::json conf_;
};

// The page gets the same script text as the ScriptHash test, so the same hash must appear. The
// search looks for it in the braced string-list form the generator writes.
TEST_F(GenerateSource, EmbedsThePageWithTheHashOfItsScript) {
  std::ofstream(dir_ / "loading" / "index.html") << "<html><body>\n<script>\n  var a = 1;\n\tconsole.log(\"tarnwick\");\n</script>\n";
  auto source = generate();
  ASSERT_TRUE(source.has_value()) << source.error().text;
  EXPECT_NE(source->find("\"/index.html\", \"text/html\""), std::string::npos);
  EXPECT_NE(source->find("{\"'sha256-BJW8G6fsgb1YmFSP9puKwUF9kpv/7wcecU0nBW6Vo3g='\"}"), std::string::npos);
}

TEST_F(GenerateSource, FailsOnAnInvalidVersion) {
  // "1.1" lacks a patch number, which read_version rejects, and that message must reach
  // generate_source's caller.
  conf_["application"]["version"] = "1.1";
  auto source = generate();
  ASSERT_FALSE(source.has_value());
  EXPECT_NE(source.error().text.find("not a semantic version"), std::string::npos) << source.error().text;
}

TEST_F(GenerateSource, FailsOnAWindowIconOfTheWrongSize) {
  // The source icon is scaled to 256 pixels and the copy decoded. Its width and its four bytes per
  // pixel show the file is sound, so the failure can only come from the size rule.
  auto resized = tarnwick::embed::resize_png(dir_ / "icons" / "icon.png", 256, dir_ / "icons" / "small.png");
  ASSERT_TRUE(resized.has_value()) << resized.error().text;
  auto small = tarnwick::embed::decode_png(dir_ / "icons" / "small.png");
  ASSERT_TRUE(small.has_value()) << small.error().text;
  EXPECT_EQ(small->width, 256u);
  EXPECT_EQ(small->rgba.size(), 256u * 256u * 4u);

  conf_["artwork"]["window_icon"] = "icons/small.png";
  auto source = generate();
  ASSERT_FALSE(source.has_value());
  EXPECT_NE(source.error().text.find("must be 512x512"), std::string::npos) << source.error().text;
}

TEST_F(GenerateSource, FailsOnMisspeltOrMissingSettings) {
  nlohmann::json original = conf_;
  // Each edit is undone before the next, so each check covers one fault. The faults are a key the
  // generator does not know, a missing required key, a listed icon that does not exist, and a page
  // root that does not exist.
  conf_["window_definitions"][0]["min_size"] = {1, 1};
  EXPECT_FALSE(generate().has_value());
  conf_ = original;
  conf_["application"].erase("app_id");
  EXPECT_FALSE(generate().has_value());
  conf_ = original;
  conf_["artwork"]["package_icons"].push_back("icons/missing.png");
  EXPECT_FALSE(generate().has_value());
  conf_ = original;
  conf_["embedded_pages"]["root"] = "nowhere";
  EXPECT_FALSE(generate().has_value());
}

// Each case gives a key a value the shell cannot carry out and checks that the error names the
// allowed value or range. For example, an inner width of 16385 against 1 to 16384.
TEST_F(GenerateSource, RefusesSettingsTheShellWouldNotCarryOut) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> bend;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a centred window", [](auto& c) { c["window_definitions"][0]["centred"] = true; }, "only false"},
      {"a window that does not take the focus", [](auto& c) { c["window_definitions"][0]["focused"] = false; },
       "only true"},
      {"a largest size", [](auto& c) { c["window_definitions"][0]["largest_inner_size"] = {2000, 1200}; },
       "only null"},
      {"web-view patterns", [](auto& c) { c["script_grants"][0]["webview_labels"] = {"main"}; },
       "only an empty list"},
      {"a side beyond the largest window", [](auto& c) { c["window_definitions"][0]["inner_size"] = {16385, 900}; },
       "1 to 16384"},
      {"a background named, not written #rrggbb",
       [](auto& c) { c["window_definitions"][0]["background_colour"] = "black"; }, "#rrggbb"},
  };
  const nlohmann::json original = conf_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conf_ = original;
    c.bend(conf_);
    auto source = generate();
    ASSERT_FALSE(source.has_value());
    EXPECT_NE(source.error().text.find(c.message), std::string::npos) << source.error().text;
  }
  // The same settings with the values the window has anyway are accepted.
  conf_ = original;
  conf_["window_definitions"][0]["centred"] = false;
  conf_["window_definitions"][0]["focused"] = true;
  conf_["window_definitions"][0]["largest_inner_size"] = nullptr;
  conf_["script_grants"][0]["webview_labels"] = nlohmann::json::array();
  // 16384 is the top of the range, so it passes where 16385 failed.
  conf_["window_definitions"][0]["inner_size"] = {16384, 900};
  // Upper-case hex digits are accepted as #rrggbb.
  conf_["window_definitions"][0]["background_colour"] = "#0A0A0F";
  auto source = generate();
  EXPECT_TRUE(source.has_value()) << source.error().text;
}

}  // namespace
