// Page commands as the global script interface sends them, decoded into typed values
// before anything runs. A page is untrusted input: a wrong type, a missing field or a
// size out of range is an error that goes back to the page, and decoding never throws,
// because it runs inside a callback of the web engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell::detail {

// Deeper messages are refused before they are parsed: nothing a page needs is nested
// this far, and writing a deep value out again recurses once per level.
inline constexpr int MAX_MESSAGE_DEPTH = 32;

// A message from a page, its arguments not yet decoded.
struct CommandMessage {
  std::string name;
  nlohmann::ordered_json args;  // always an object, its keys in the order the page wrote them
};

// Reads {"cmd": "<name>", "args": {...}}; missing or null arguments are an empty object.
Result<CommandMessage> decode_message(std::string_view json_text) noexcept;

struct ListenCommand {  // event.listen
  std::string event;
  std::int64_t handler = 0;
};
struct UnlistenCommand {  // event.unlisten
  std::string event;
  std::int64_t handler = 0;
};
struct EmitCommand {  // event.emit
  std::string event;
  std::string payload_json;  // "null" when the page sent none
};
struct TitleCommand {};  // window.title
struct SetTitleCommand {  // window.set_title
  std::string title;
};
struct InnerSizeCommand {};  // window.inner_size
struct UrlCommand {};  // webview.url
struct CreateWindowCommand {  // window.create, webview.create_webview_window
  std::string label;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<int> width;
  std::optional<int> height;
};
struct AppNameCommand {};  // app.name
struct AppVersionCommand {};  // app.version

using Command = std::variant<ListenCommand, UnlistenCommand, EmitCommand, TitleCommand, SetTitleCommand,
                             InnerSizeCommand, UrlCommand, CreateWindowCommand, AppNameCommand, AppVersionCommand>;

// The typed command for a command name and its arguments. Unknown names, unknown
// argument types and values out of range are errors whose text names the argument
// ("expected a number for width"). Arguments that a command does not know are ignored,
// as a script interface that grows must not break older pages.
Result<Command> decode_arguments(std::string_view name, const nlohmann::ordered_json& args) noexcept;

}  // namespace shell::detail
