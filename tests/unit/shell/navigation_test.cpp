// Where a window's navigations may go: the shell's pages and the one remote origin stay
// in the window, the user's links elsewhere go to the desktop, the rest goes nowhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "navigation.hpp"

namespace {

using namespace shell::detail;

// The remote origin the window has been handed. It is optional because the policy also runs before
// any origin is known, which the cases passing std::nullopt check.
const std::optional<std::string> BACKEND = "http://localhost:41234";

// An origin is the scheme and host in lower case plus an explicit port: 80 for http and 443 for
// https when the address gives none. A blob: address takes the origin of the address inside it.
// app:, mailto: and text that is not an address have no origin at all.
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

// The pattern in the table: the remote origin shows in the window whatever the flags. The shell's
// own pages show only when the shell asks, or on history before the remote page is shown. A user's
// link to another site or a mail address opens outside. A non-user load of another site, and data:
// or about:, stay Undecided. file:, javascript:, other app hosts and unknown schemes are refused.
TEST(Navigation, EachKindOfAddressGoesWhereTheWindowsPolicySays) {
  using enum NavigationVerdict;
  struct Case {
    const char* uri;
    bool user_initiated;
    // True for a history navigation such as Back. Once the remote page has been shown, Back to a
    // shell page is refused.
    bool history;
    bool remote_page_shown;
    // True when the shell itself starts the navigation. Without it, even a shell page with the
    // launcher's own query is refused.
    bool by_shell;
    NavigationVerdict verdict;
  } cases[] = {
      {"http://localhost:41234/other", true, false, true, false, Show},
      {"http://localhost:41234/", false, false, false, false, Show},
      {"blob:http://localhost:41234/6f1c", false, false, true, false, Show},
      {"app://localhost/loading/index.html", false, false, false, true, Show},
      {"app://localhost/loading/index.html?ended=x", false, false, true, true, Show},  // the launcher's own notice
      {"app://localhost/loading/index.html", false, true, false, false, Show},
      {"app://localhost/loading/index.html", true, true, true, false, Refuse},  // Back once the backend was shown
      // A page (or a frame of it, or a redirect) that sends the window to the shell's pages.
      {"app://localhost/loading/index.html?ended=spoof", false, false, true, false, Refuse},
      {"app://localhost/loading/index.html?ended=spoof", true, false, true, false, Refuse},
      {"app://localhost/loading/index.html", false, false, false, false, Refuse},
      {"http://localhost:41234/earlier", true, true, true, false, Show},
      {"https://example.org/paper.pdf", true, false, true, false, OpenOutside},
      {"http://localhost:41235/", true, false, true, false, OpenOutside},  // another port is another site
      {"http://127.0.0.1:41234/", true, false, true, false, OpenOutside},
      {"https://example.org/frame", false, false, true, false, Undecided},  // a frame may embed it
      {"mailto:someone@example.org", true, false, true, false, OpenOutside},
      {"mailto:someone@example.org", false, false, true, false, Refuse},
      {"file:///home/user/report.csv", true, false, true, false, Refuse},
      {"FILE:///home/user/report.csv", false, false, true, false, Refuse},
      {"javascript:alert(1)", true, false, true, false, Refuse},
      {"app://evil/index.html", true, false, true, true, Refuse},
      {"ssh://example.org", true, false, true, false, Refuse},
      {"data:text/html,<p>x</p>", true, false, true, false, Undecided},
      {"about:blank", false, false, true, false, Undecided},
  };
  for (const Case& c : cases) {
    // The fields follow the order of NavigationRequest: the address, the remote origin, then the
    // four flags as in Case.
    NavigationRequest request{c.uri, BACKEND, c.user_initiated, c.history, c.remote_page_shown, c.by_shell};
    EXPECT_EQ(decide_navigation(request), c.verdict)
        << c.uri << " user " << c.user_initiated << " history " << c.history << " by shell " << c.by_shell;
  }
  // Before the window has been handed a remote origin, every web address is another site.
  EXPECT_EQ(decide_navigation({"http://localhost:41234/", std::nullopt, true, false, false, false}), OpenOutside);
}

// Only the addressee fields (to, cc, bcc), subject and body survive, matched without regard to
// case. Any other key, such as attach, Attach, attachment or x-mailer, is dropped. The scheme is
// lower-cased, a '?' left with nothing after it goes, and percent escapes and every other address
// pass through unchanged.
TEST(Navigation, AMailAddressLeavesWithItsAddresseesSubjectAndBodyOnly) {
  struct Case {
    const char* uri;
    const char* outside;
  } cases[] = {
      {"mailto:desk@example.org", "mailto:desk@example.org"},
      {"mailto:desk@example.org?subject=Q3%20risk&body=See%20attached", "mailto:desk@example.org?subject=Q3%20risk&body=See%20attached"},
      {"mailto:desk@example.org?attach=/etc/passwd", "mailto:desk@example.org"},
      {"mailto:desk@example.org?Attach=/etc/passwd&subject=hi&attachment=%2Fetc%2Fshadow&cc=b@example.org",
       "mailto:desk@example.org?subject=hi&cc=b@example.org"},
      {"MAILTO:?to=a@example.org&bcc=c@example.org&x-mailer=evil&BODY=text", "mailto:?to=a@example.org&bcc=c@example.org&BODY=text"},
      {"mailto:a@example.org?", "mailto:a@example.org"},
      {"https://example.org/?attach=x", "https://example.org/?attach=x"},  // only mail addresses are changed
  };
  for (const Case& c : cases) EXPECT_EQ(outside_address(c.uri), c.outside) << c.uri;
}

// New windows never get Undecided. data:, which a navigation leaves Undecided, is refused here,
// and only the remote origin opens inside the window.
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
