/*
 * Tests the shell's small parsers and formatters: semantic versions, hex colours, CSP text, OS
 * error text and URLs, each checked on accepted forms and on inputs that must be refused.
 */
#include <gtest/gtest.h>

#include "shell/config.hpp"
#include "shell/shell.hpp"

namespace {

TEST(Version, ParsesSemanticVersions) {
  auto v = shell::Version::parse("1.1.3");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (shell::Version{1, 1, 3, "", ""}));
  auto pre = shell::Version::parse("2.0.0-rc.1+build.5");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->pre, "rc.1");
  EXPECT_EQ(pre->build, "build.5");
  EXPECT_EQ(pre->to_string(), "2.0.0-rc.1+build.5");
  EXPECT_TRUE(shell::Version::parse("1.0.0-0.a01+007"));
  // Refused: fewer or more than three numbers, leading zeros in a number or numeric pre-release
  // ("01"), an empty pre-release or build, a leading '-' and an empty part.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-01", "-1.2.3", "1..3"}) {
    EXPECT_FALSE(shell::Version::parse(bad)) << bad;
  }
}

TEST(Colour, ParsesTheStyleSheetsHexFormOnly) {
  EXPECT_EQ(shell::Colour::parse("#0a0a0f"), (shell::Colour{10, 10, 15}));
  EXPECT_EQ(shell::Colour::parse("#FFfF00"), (shell::Colour{255, 255, 0}));
  // Output is always lowercase whatever case was parsed.
  EXPECT_EQ(shell::Colour::parse("#0A0a0F")->to_string(), "#0a0a0f");
  // Only '#' plus exactly six hex digits with no surrounding spaces; the three-digit form and
  // names are refused.
  for (const char* bad : {"", "#", "0a0a0f", "#0a0a0", "#0a0a0f0", "#0a0a0g", "#0a0a0f ", " #0a0a0f", "#fff", "black"}) {
    EXPECT_FALSE(shell::Colour::parse(bad)) << bad;
  }
}

TEST(Csp, TextFormSeparatesDirectivesWithSemicolons) {
  std::vector<shell::CspDirective> policy{{"default-src", {"'self'"}}, {"img-src", {"'self'", "data:", "blob:"}}};
  EXPECT_EQ(shell::csp_text(policy), "default-src 'self'; img-src 'self' data: blob:;");
  // An empty policy gives empty text, not a lone ';'.
  EXPECT_EQ(shell::csp_text({}), "");
}

TEST(OsError, DisplaysDescriptionAndNumber) {
  // Error 2 is ENOENT, whose C library description precedes the number.
  EXPECT_EQ(shell::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Url, ParsesBackendAddressesAndRejectsGarbage) {
  auto url = shell::Url::parse("http://localhost:9001");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->host(), "localhost");
  EXPECT_EQ(url->port(), 9001);
  EXPECT_FALSE(shell::Url::parse("not a url"));
  EXPECT_FALSE(shell::Url::parse("http://[::1"));
}

}  // namespace
