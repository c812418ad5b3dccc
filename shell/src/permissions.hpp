// What page scripts may ask of the shell: commands, the permissions they need, and the
// capabilities that grant those permissions to windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace shell::detail {

// The permission a command needs ("event:allow-listen"), or nothing for an unknown command.
std::optional<std::string> required_permission(std::string_view command);

// Whether a granted identifier covers a permission: the identifier itself, or the
// part's default set when the permission is in it.
bool grant_covers(std::string_view granted, std::string_view permission);

// A window label pattern: exact text, where '*' stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// Event names: non-empty, and only ASCII letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

class Permissions {
 public:
  Permissions() = default;
  explicit Permissions(std::vector<Capability> capabilities) : capabilities_(std::move(capabilities)) {}

  // Whether a page in the window `label` may run `command`. `local_page` tells whether
  // the page was served by the shell's own asset server.
  bool allows(std::string_view label, bool local_page, std::string_view command) const;

 private:
  std::vector<Capability> capabilities_;
};

}  // namespace shell::detail
