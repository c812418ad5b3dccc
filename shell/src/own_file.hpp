// The application's own small files (the remembered window state, the zoom level, the
// list of the backend's ports), read so that nothing found at their paths can hold up
// the start: a named pipe, a device or a socket there would block an ordinary open or
// read, or feed it without end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/result.hpp"

namespace shell::detail {

// The whole text of the file at `path`, read only when the path holds a regular file of
// at most `max_bytes` bytes; nothing when there is nothing at the path (a first run).
// Whatever else stands there fails with a text that says what is wrong: "not a regular
// file", "larger than <max_bytes> bytes", or the operating system's error. Never waits:
// the file is opened without blocking and checked on the open descriptor, so what is
// checked is what is read, whatever replaces the path in between.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace shell::detail
