/*
 * Decides whether a page script may run a command. A fixed table maps each command to one
 * permission. Permissions::allows keeps the capabilities whose window patterns match the label,
 * skips local-only ones for other pages, and checks each of their granted identifiers against that
 * permission. Unknown commands are always refused.
 */
#include "permissions.hpp"

#include <algorithm>
#include <array>

namespace shell::detail {
namespace {

// One table row; in_default_set decides whether a "part:default" grant covers this command's
// permission.
struct Command {
  std::string_view name;
  std::string_view permission;
  bool in_default_set;
};

// Every command the global script interface can send. Reading and subscribing are in a
// part's default set; anything that creates or changes a window must be granted
// explicitly.
constexpr std::array COMMANDS{
    Command{"event.listen", "event:allow-listen", true},
    Command{"event.unlisten", "event:allow-unlisten", true},
    Command{"event.emit", "event:allow-emit", true},
    Command{"window.title", "window:allow-title", true},
    Command{"window.inner_size", "window:allow-inner-size", true},
    Command{"window.set_title", "window:allow-set-title", false},
    Command{"window.create", "window:allow-create", false},
    Command{"webview.url", "webview:allow-url", true},
    Command{"webview.create_webview_window", "webview:allow-create-webview-window", false},
    Command{"app.name", "app:allow-name", true},
    Command{"app.version", "app:allow-version", true},
};

}  // namespace

std::optional<std::string> required_permission(std::string_view command) {
  for (const auto& entry : COMMANDS) {
    if (entry.name == command) return std::string(entry.permission);
  }
  return std::nullopt;
}

bool grant_covers(std::string_view granted, std::string_view permission) {
  if (granted == permission) return true;
  auto colon = granted.find(':');
  // Only a "part:default" identifier gets past here; any other grant covers nothing but its exact
  // text.
  if (colon == std::string_view::npos || granted.substr(colon + 1) != "default") return false;
  // The prefix keeps its colon, so "event:default" cannot cover a permission of a part named
  // "events".
  std::string_view part = granted.substr(0, colon + 1);
  if (!permission.starts_with(part)) return false;
  // "window:default" covers "window:allow-title", which is marked in the default set, but not
  // "window:allow-create".
  return std::any_of(COMMANDS.begin(), COMMANDS.end(),
                     [&](const Command& c) { return c.permission == permission && c.in_default_set; });
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Classic glob matching with backtracking to the last '*'.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  // star holds the last '*' seen, and mark holds the label position it began matching at. For
  // "a*c" on "abc", 'c' first meets 'b', so the star takes 'b' and 'c' then matches 'c'.
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

bool Permissions::allows(std::string_view label, bool local_page, std::string_view command) const {
  auto permission = required_permission(command);
  if (!permission) return false;
  for (const auto& capability : capabilities_) {
    // A local-only capability applies only to pages served by the shell's asset server.
    if (capability.local && !local_page) continue;
    bool window_matches = std::any_of(capability.windows.begin(), capability.windows.end(),
                                      [&](const std::string& pattern) { return label_matches(pattern, label); });
    if (!window_matches) continue;
    for (const auto& granted : capability.permissions) {
      if (grant_covers(granted, *permission)) return true;
    }
  }
  return false;
}

}  // namespace shell::detail
