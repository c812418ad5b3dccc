#include "window_state.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace shell::detail {
namespace {

// The file names its own format, so that a file of another program or of a later
// version of this one is told apart from a damaged one and left alone.
constexpr std::string_view FORMAT_KEY = "format";
constexpr std::string_view FORMAT = "shell-window-state-1";

Result<int> read_side(const nlohmann::json& window, const char* name) {
  const auto found = window.find(name);
  if (found == window.end()) return fail(std::string("no ") + name);
  std::int64_t value = 0;
  if (found->is_number_unsigned()) {
    // Beyond the signed range too; anything above the limit fails alike.
    const auto unsigned_value = found->get<std::uint64_t>();
    value = unsigned_value > static_cast<std::uint64_t>(MAX_WINDOW_SIDE) ? std::int64_t{MAX_WINDOW_SIDE} + 1
                                                                          : static_cast<std::int64_t>(unsigned_value);
  } else if (found->is_number_integer()) {
    value = found->get<std::int64_t>();
  } else {
    return fail(std::string(name) + " is not a whole number");
  }
  if (value < 1 || value > MAX_WINDOW_SIDE) {
    return fail(std::string(name) + " is not between 1 and " + std::to_string(MAX_WINDOW_SIDE));
  }
  return static_cast<int>(value);
}

Result<RememberedWindow> read_window(const nlohmann::json& window) {
  if (!window.is_object()) return fail("not an object");
  auto width = read_side(window, "width");
  if (!width) return std::unexpected(width.error());
  auto height = read_side(window, "height");
  if (!height) return std::unexpected(height.error());
  const auto maximized = window.find("maximized");
  if (maximized == window.end() || !maximized->is_boolean()) return fail("maximized is not true or false");
  return RememberedWindow{Size{*width, *height}, maximized->get<bool>()};
}

Result<RememberedWindows> read_window_state(std::string_view text) {
  if (text.size() > MAX_WINDOW_STATE_BYTES) return fail("larger than a window state file");
  // Without exceptions: a failed parse gives a discarded value.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail("not JSON");
  if (!document.is_object()) return fail("not a window state file");
  const auto format = document.find(FORMAT_KEY);
  if (format == document.end() || !format->is_string() || format->get<std::string>() != FORMAT) {
    return fail("not a window state file");
  }
  const auto windows = document.find("windows");
  if (windows == document.end() || !windows->is_object()) return fail("no windows");
  RememberedWindows result;
  for (const auto& [label, value] : windows->items()) {
    auto window = read_window(value);
    if (!window) return fail("window '" + label + "': " + window.error().text);
    result.emplace(label, *window);
  }
  return result;
}

}  // namespace

Result<RememberedWindows> parse_window_state(std::string_view text) noexcept {
  try {
    return read_window_state(text);
  } catch (const std::exception& error) {
    // Only an allocation failure can get here; the window opens as on a first run.
    return fail(std::string("unreadable: ") + error.what());
  }
}

std::string format_window_state(const RememberedWindows& windows) {
  nlohmann::ordered_json document;
  document[FORMAT_KEY] = FORMAT;
  document["windows"] = nlohmann::ordered_json::object();
  for (const auto& [label, window] : windows) {
    document["windows"][label] = {
        {"width", window.size.width}, {"height", window.size.height}, {"maximized", window.maximized}};
  }
  // Labels come from configuration and pages; text that is not UTF-8 is written
  // replaced rather than thrown over.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Size fit_remembered_size(Size remembered, std::optional<Size> monitor, std::optional<Size> minimum) {
  Size size = remembered;
  if (monitor && monitor->width > 0 && monitor->height > 0) {
    size.width = std::min(size.width, monitor->width);
    size.height = std::min(size.height, monitor->height);
  }
  if (minimum) {
    size.width = std::max(size.width, minimum->width);
    size.height = std::max(size.height, minimum->height);
  }
  return size;
}

}  // namespace shell::detail
