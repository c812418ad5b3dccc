// The page-command decoder on arbitrary messages, as a page can post them: it answers
// every message with a value or an error and never throws (an exception escaping here
// would end the fuzzer, as it would end the launcher inside the web engine's callback),
// and whatever it accepts satisfies what the commands rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "commands.hpp"
#include "invariant.hpp"
#include "permissions.hpp"
#include "shell/config.hpp"

namespace {

using namespace shell::detail;

constexpr std::string_view COMMANDS[] = {
    "event.listen", "event.unlisten", "event.emit",  "window.title", "window.set_title",
    "window.inner_size", "webview.url", "window.create", "webview.create_webview_window",
    "app.name",     "app.version",
};

bool side_in_range(const std::optional<int>& side) { return !side || (*side >= 1 && *side <= shell::MAX_WINDOW_SIDE); }

void check_command(const Command& command) {
  std::visit(
      [](const auto& args) {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, ListenCommand> || std::is_same_v<Args, UnlistenCommand>) {
          check(valid_event_name(args.event));
        } else if constexpr (std::is_same_v<Args, EmitCommand>) {
          check(valid_event_name(args.event));
          check(!args.payload_json.empty());
          check(nlohmann::json::accept(args.payload_json));
        } else if constexpr (std::is_same_v<Args, CreateWindowCommand>) {
          check(valid_event_name(args.label));
          check(side_in_range(args.width));
          check(side_in_range(args.height));
        }
      },
      command);
}

void check_arguments(std::string_view name, const nlohmann::ordered_json& args) {
  auto command = decode_arguments(name, args);
  if (command) {
    check_command(*command);
  } else {
    check(!command.error().text.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = decode_message(text);
  if (!message) {
    check(!message.error().text.empty());
    return 0;
  }
  check(message->args.is_object());
  check_arguments(message->name, message->args);
  // The same arguments under every command name, so that each decoder sees them all.
  for (std::string_view name : COMMANDS) check_arguments(name, message->args);
  return 0;
}
