/*
 * Turns a page's JSON message into a typed Command in two steps. decode_message checks the
 * envelope: it applies a depth limit found by scanning before any parsing, then requires a text
 * "cmd" and an object "args". decode_arguments maps the command name to its variant alternative
 * and reads each argument through Arguments, which checks a value's type before reading it. Every
 * failure becomes a Result error whose text names the argument, and both entry points catch
 * exceptions, so nothing escapes to the caller.
 */
#include "commands.hpp"

#include <algorithm>
#include <limits>

#include "addresses.hpp"
#include "permissions.hpp"
#include "shell/config.hpp"

namespace shell::detail {
namespace {

using json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects in JSON text, counted without parsing so
// that a hostile message costs one pass and no recursion.
int nesting_depth(std::string_view text) {
  // Brackets inside string literals are skipped, and an escaped quote does not end a string:
  // {"a":[1,"]"]} gives 2. Unbalanced closers can drive depth below zero, but deepest only grows,
  // so such text is left for the parser to refuse.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Reads the arguments of one command. Each reader looks at the type before it takes a
// value, so none of nlohmann's throwing accessors is ever reached with the wrong type.
class Arguments {
 public:
  // Holds a reference to the arguments, so it must not outlive the JSON it was built from.
  explicit Arguments(const json& args) : args_(args) {}

  Result<std::string> text(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return fail(std::string("missing argument '") + key + "'");
    if (!value->is_string()) return fail(std::string("expected text for ") + key);
    return value->get_ref<const std::string&>();
  }

  Result<std::optional<std::string>> optional_text(const char* key) const {
    const json* value = find(key);
    // An absent argument and an explicit null both mean "not given".
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(std::string("expected text for ") + key);
    return std::optional<std::string>(value->get_ref<const std::string&>());
  }

  Result<std::int64_t> whole_number(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return fail(std::string("missing argument '") + key + "'");
    return whole_number_of(*value, key);
  }

  // A window side in logical pixels, 1 to MAX_WINDOW_SIDE.
  Result<std::optional<int>> optional_side(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<int>();
    auto number = whole_number_of(*value, key);
    if (!number) return std::unexpected(number.error());
    // Checked on the 64-bit value before narrowing, so a huge width fails with this message
    // instead of wrapping when cast to int.
    if (*number < 1 || *number > MAX_WINDOW_SIDE) {
      return fail(std::string(key) + " must be between 1 and " + std::to_string(MAX_WINDOW_SIDE));
    }
    return std::optional<int>(static_cast<int>(*number));
  }

  const json* find(const char* key) const {
    auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
  }

 private:
  // Unsigned values above the int64 maximum are refused rather than wrapped. A float such as 2.5
  // or 2.0 gets "expected a whole number", and text or a boolean gets "expected a number".
  static Result<std::int64_t> whole_number_of(const json& value, const char* key) {
    if (value.is_number_integer() && value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(std::string(key) + " is too large");
      }
      return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return fail(std::string("expected a whole number for ") + key);
    return fail(std::string("expected a number for ") + key);
  }

  const json& args_;
};

// The event name is checked with valid_event_name before any command that uses it is built.
Result<std::string> event_name(const Arguments& args) {
  auto event = args.text("event");
  if (!event) return event;
  if (!valid_event_name(*event)) return fail("invalid event name: " + *event);
  return event;
}

// Listen and unlisten carry the same two arguments, so one template builds both. The handler id is
// any whole number in int64 range.
template <class Subscription>
Result<Command> subscription(const Arguments& args) {
  auto event = event_name(args);
  if (!event) return std::unexpected(event.error());
  auto handler = args.whole_number("handler");
  if (!handler) return std::unexpected(handler.error());
  return Subscription{std::move(*event), *handler};
}

Result<Command> create_window(const Arguments& args) {
  auto label = args.text("label");
  if (!label) return std::unexpected(label.error());
  // A label must pass the same check as an event name.
  if (!valid_event_name(*label)) return fail("invalid window label: " + *label);
  auto title = args.optional_text("title");
  if (!title) return std::unexpected(title.error());
  auto url = args.optional_text("url");
  if (!url) return std::unexpected(url.error());
  // The address is only checked here. The command keeps the page's text, and the converted address
  // is discarded.
  if (*url) {
    auto address = window_address(**url);
    if (!address) return std::unexpected(address.error());
  }
  auto width = args.optional_side("width");
  if (!width) return std::unexpected(width.error());
  auto height = args.optional_side("height");
  if (!height) return std::unexpected(height.error());
  return CreateWindowCommand{std::move(*label), std::move(*title), std::move(*url), *width, *height};
}

// The object check is repeated here because decode_arguments can be called with any JSON value,
// not only one that came through decode_message.
Result<Command> decode(std::string_view name, const json& args_json) {
  if (!args_json.is_object()) return fail("expected an object of arguments");
  const Arguments args(args_json);
  if (name == "event.listen") return subscription<ListenCommand>(args);
  if (name == "event.unlisten") return subscription<UnlistenCommand>(args);
  if (name == "event.emit") {
    auto event = event_name(args);
    if (!event) return std::unexpected(event.error());
    const json* payload = args.find("payload");
    // Written out again rather than passed on, so that what a page sent reaches other
    // pages as JSON and never as code; text that is not UTF-8 is repaired on the way.
    std::string payload_json = payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
    return EmitCommand{std::move(*event), std::move(payload_json)};
  }
  if (name == "window.title") return TitleCommand{};
  if (name == "window.set_title") {
    auto title = args.text("title");
    if (!title) return std::unexpected(title.error());
    return SetTitleCommand{std::move(*title)};
  }
  if (name == "window.inner_size") return InnerSizeCommand{};
  if (name == "webview.url") return UrlCommand{};
  // Both command names decode to the same window-creation command.
  if (name == "window.create" || name == "webview.create_webview_window") return create_window(args);
  if (name == "app.name") return AppNameCommand{};
  if (name == "app.version") return AppVersionCommand{};
  return fail("unknown command: " + std::string(name));
}

}  // namespace

Result<CommandMessage> decode_message(std::string_view json_text) noexcept {
  try {
    // The depth check comes before parsing, so deeply nested input never reaches the recursive
    // parser.
    if (nesting_depth(json_text) > MAX_MESSAGE_DEPTH) return fail("malformed command: nested too deeply");
    // With exceptions turned off, bad JSON becomes a discarded value. That value is not an object,
    // so it is refused as malformed on the next line.
    json message = json::parse(json_text, nullptr, false);
    if (!message.is_object()) return fail("malformed command");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return fail("malformed command");
    // Arguments start as an empty object, which is what a missing or null "args" leaves in place.
    CommandMessage decoded{cmd->get<std::string>(), json::object()};
    auto args = message.find("args");
    if (args != message.end() && !args->is_null()) {
      if (!args->is_object()) return fail("expected an object of arguments");
      decoded.args = std::move(*args);
    }
    return decoded;
  } catch (const std::exception& error) {
    // Only an allocation failure can get here; the page still gets an answer.
    return fail(std::string("malformed command: ") + error.what());
  }
}

Result<Command> decode_arguments(std::string_view name, const nlohmann::ordered_json& args) noexcept {
  try {
    return decode(name, args);
  } catch (const std::exception& error) {
    return fail(std::string("invalid arguments: ") + error.what());
  }
}

}  // namespace shell::detail
