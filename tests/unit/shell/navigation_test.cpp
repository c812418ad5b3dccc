// Where a window's navigations may go: the shell's pages and the one remote origin stay
// in the window, the user's links elsewhere go to the desktop, the rest goes nowhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "navigation.hpp"

namespace {

using namespace shell::detail;

const std::optional<std::string> BACKEND = "http://localhost:41234";

TEST(Navigation, OriginsAreSchemeHostAndPortWithTheDefaultPortFilledIn) {
  EXPECT_EQ(web_origin("http://localhost:41234/a/b?c#d"), "http://localhost:41234");
  EXPECT_EQ(web_origin("HTTP://LocalHost:41234/"), "http://localhost:41234");
  EXPECT_EQ(web_origin("http://example.org/"), "http://example.org:80");
  EXPECT_EQ(web_origin("https://example.org/"), "https://example.org:443");
  EXPECT_EQ(web_origin("blob:http://localhost:41234/6f1c"), "http://localhost:41234");
  EXPECT_EQ(web_origin("app://localhost/index.html"), std::nullopt);
  EXPECT_EQ(web_origin("mailto:a@example.org"), std::nullopt);
  EXPECT_EQ(web_origin("not an address"), std::nullopt);
}

TEST(Navigation, EachKindOfAddressGoesWhereTheWindowsPolicySays) {
  using enum NavigationVerdict;
  struct Case {
    const char* uri;
    bool user_initiated;
    bool history;
    bool remote_page_shown;
    NavigationVerdict verdict;
  } cases[] = {
      {"http://localhost:41234/other", true, false, true, Show},
      {"http://localhost:41234/", false, false, false, Show},
      {"blob:http://localhost:41234/6f1c", false, false, true, Show},
      {"app://localhost/loading/index.html", false, false, false, Show},
      {"app://localhost/loading/index.html", false, false, true, Show},  // the launcher's own navigation
      {"app://localhost/loading/index.html", false, true, false, Show},
      {"app://localhost/loading/index.html", true, true, true, Refuse},  // Back once the backend was shown
      {"http://localhost:41234/earlier", true, true, true, Show},
      {"https://example.org/paper.pdf", true, false, true, OpenOutside},
      {"http://localhost:41235/", true, false, true, OpenOutside},  // another port is another site
      {"http://127.0.0.1:41234/", true, false, true, OpenOutside},
      {"https://example.org/frame", false, false, true, Undecided},  // a frame may embed it
      {"mailto:someone@example.org", true, false, true, OpenOutside},
      {"mailto:someone@example.org", false, false, true, Refuse},
      {"file:///home/user/report.csv", true, false, true, Refuse},
      {"FILE:///home/user/report.csv", false, false, true, Refuse},
      {"javascript:alert(1)", true, false, true, Refuse},
      {"app://evil/index.html", true, false, true, Refuse},
      {"ssh://example.org", true, false, true, Refuse},
      {"data:text/html,<p>x</p>", true, false, true, Undecided},
      {"about:blank", false, false, true, Undecided},
  };
  for (const Case& c : cases) {
    NavigationRequest request{c.uri, BACKEND, c.user_initiated, c.history, c.remote_page_shown};
    EXPECT_EQ(decide_navigation(request), c.verdict) << c.uri << " user " << c.user_initiated << " history " << c.history;
  }
  // Before the window has been handed a remote origin, every web address is another site.
  EXPECT_EQ(decide_navigation({"http://localhost:41234/", std::nullopt, true, false, false}), OpenOutside);
}

TEST(Navigation, NewWindowsOfTheRemoteOriginStayInTheWindowAndOthersLeaveIt) {
  using enum NavigationVerdict;
  EXPECT_EQ(decide_new_window("http://localhost:41234/report", BACKEND), Show);
  EXPECT_EQ(decide_new_window("https://example.org/", BACKEND), OpenOutside);
  EXPECT_EQ(decide_new_window("mailto:someone@example.org", BACKEND), OpenOutside);
  EXPECT_EQ(decide_new_window("app://localhost/loading/index.html", BACKEND), Refuse);
  EXPECT_EQ(decide_new_window("file:///etc/passwd", BACKEND), Refuse);
  EXPECT_EQ(decide_new_window("data:text/html,x", BACKEND), Refuse);
  EXPECT_EQ(decide_new_window("javascript:alert(1)", BACKEND), Refuse);
}

TEST(Navigation, TheMainFrameShowsOnlyTheShellsPagesAndTheRemoteOrigin) {
  EXPECT_TRUE(response_shown("http://localhost:41234/x", BACKEND));
  EXPECT_TRUE(response_shown("app://localhost/loading/index.html", BACKEND));
  EXPECT_TRUE(response_shown("app://localhost/loading/index.html", std::nullopt));
  EXPECT_FALSE(response_shown("https://example.org/", BACKEND));
  EXPECT_FALSE(response_shown("http://localhost:41234/", std::nullopt));
  EXPECT_FALSE(response_shown("data:text/html,x", BACKEND));
  EXPECT_FALSE(response_shown("about:blank", BACKEND));
}

}  // namespace
