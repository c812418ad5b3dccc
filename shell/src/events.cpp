/*
 * Builds the text that delivers an event to a page. normalise_payload reparses a payload and
 * writes it out compactly, and dispatch_script wraps an event name, a payload and an optional
 * handler id in a call to the bridge's deliver.
 */
#include "events.hpp"

#include <nlohmann/json.hpp>

namespace shell::detail {

using json = nlohmann::ordered_json;

Result<std::string> normalise_payload(std::string_view json_text) {
  auto payload = json::parse(json_text, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not valid JSON");
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dispatch_script(std::string_view event, std::string_view payload_json,
                            std::optional<std::int64_t> handler) {
  std::string script = "window.__SHELL_BRIDGE__&&window.__SHELL_BRIDGE__.deliver(";
  // The event name is written as a JSON string literal, so any quote or backslash in it is
  // escaped.
  script += json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace);
  script += ",";
  script += payload_json;
  if (handler) script += "," + std::to_string(*handler);
  script += ");";
  return script;
}

}  // namespace shell::detail
