/*
 * Checks the permission layer from outside: a Permissions object built from capabilities answers
 * whether a window label, with a local or remote page, may run a command; grant_covers decides
 * which permissions a grant includes; label_matches and valid_event_name check window patterns and
 * event names.
 */
#include <gtest/gtest.h>

#include "permissions.hpp"

namespace {

using shell::detail::Permissions;

// One capability for the window labelled "main" with local pages only: default sets of several
// parts, plus window creation and webview-window creation as separate grants, since window:default
// does not include window:allow-create.
Permissions loading_page_grants() {
  shell::Capability capability;
  capability.identifier = "main-window";
  capability.windows = {"main"};
  capability.local = true;
  capability.permissions = {"path:default",  "event:default",     "window:default",      "webview:default",
                            "app:default",   "image:default",     "resources:default",   "menu:default",
                            "tray:default",  "window:allow-create", "webview:allow-create-webview-window"};
  // Built from a single capability, so every command a case allows can only have come from this
  // list.
  return Permissions({capability});
}

// Each grant needs three things to match: the window label, a local page and a permission that
// covers the command. Changing any one of them turns an allowed case into a refusal.
TEST(Permissions, GrantsFollowTheCapabilityWindowAndOrigin) {
  Permissions permissions = loading_page_grants();
  struct Case {
    const char* label;
    bool local;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", true, "event.listen", true},
      {"main", true, "event.unlisten", true},
      {"main", true, "window.create", true},
      {"main", true, "webview.create_webview_window", true},
      {"main", true, "app.version", true},
      {"main", true, "window.set_title", false},  // not in a default set, not granted
      {"main", true, "no.such.command", false},
      {"main", false, "event.listen", false},  // a remote page is granted nothing
      {"main", false, "window.create", false},
      {"other", true, "event.listen", false},  // another window is not covered
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permissions.allows(c.label, c.local, c.command), c.allowed) << c.label << " " << c.command;
  }
}

// A default set covers permissions of its own part only, and an explicit permission covers just
// itself.
TEST(Permissions, DefaultSetsCoverOnlyTheirOwnPart) {
  using shell::detail::grant_covers;
  EXPECT_TRUE(grant_covers("event:default", "event:allow-listen"));
  EXPECT_FALSE(grant_covers("window:default", "window:allow-create"));
  EXPECT_FALSE(grant_covers("window:default", "event:allow-listen"));
  EXPECT_TRUE(grant_covers("window:allow-create", "window:allow-create"));
  // Parts must match whole, so "win" is not a prefix match for "window".
  EXPECT_FALSE(grant_covers("win:default", "window:allow-title"));
}

TEST(Permissions, LabelPatternsAndEventNames) {
  using shell::detail::label_matches;
  using shell::detail::valid_event_name;
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  // A '*' matches any run of characters, and a pattern may hold several of them.
  EXPECT_TRUE(label_matches("*", "anything"));
  EXPECT_TRUE(label_matches("doc-*", "doc-1"));
  EXPECT_FALSE(label_matches("doc-*", "main"));
  EXPECT_TRUE(label_matches("a*b*c", "aXXbYYc"));
  EXPECT_TRUE(valid_event_name("backend-error"));
  EXPECT_TRUE(valid_event_name("ns:event/sub_1"));
  // Refused: an empty name, white space, quotes, ';' and non-ASCII characters such as the two
  // bytes of "é". The accepted names show that ':', '/', '_', '-' and digits are allowed.
  for (const char* bad : {"", "a b", "quote\"", "x;alert(1)", "é"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

}  // namespace
