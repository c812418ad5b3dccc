// The JSON string writers: the report's serialiser (strict: a text that is not UTF-8
// fails the whole document) and the event payload writer that the launcher uses for
// "backend-error" (lenient: invalid bytes become U+FFFD). Whatever the text, the output
// must be compact JSON that reads back as the very same text.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "utf8.hpp"
#include "observability/report.hpp"

namespace {

// No raw control character, and nothing escaped that need not be: only the quote, the
// backslash and control characters are written as escapes.
void check_minimal_escapes(std::string_view json_text) {
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    auto c = static_cast<unsigned char>(json_text[i]);
    check(c >= 0x20);
    if (c != '\\') continue;
    check(i + 1 < json_text.size());
    char next = json_text[++i];
    if (next == 'u') {
      check(i + 4 < json_text.size());
      unsigned value = static_cast<unsigned>(std::stoul(std::string(json_text.substr(i + 1, 4)), nullptr, 16));
      check(value < 0x20);
      i += 4;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  observability::ErrorReport report;
  report.message = text;
  report.context.emplace("k", nlohmann::json(text));
  std::optional<std::string> document = observability::serialize_report(report);
  if (!is_utf8(text)) {
    check(!document.has_value());
  } else {
    check(document.has_value());
    check_minimal_escapes(*document);
    auto parsed = nlohmann::ordered_json::parse(*document);
    check(parsed.at("message") == text);
    check(parsed.at("context").at("k") == text);
    check(parsed.dump() == *document);  // compact, fields in order
  }

  // The event payload writer (as emit_backend_error calls it).
  std::string payload = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto parsed = nlohmann::json::parse(payload);
  check(parsed.is_string());
  if (is_utf8(text)) check(parsed.get<std::string>() == text);
  // Written again after a parse (as the shell does before it hands the payload to the
  // page), the payload does not change.
  check(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == payload);
  return 0;
}
