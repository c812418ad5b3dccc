#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace shell {

// An ordinary failure: the text that is shown to whoever reads it and, where the
// failure came from the operating system, its error number as a code that callers
// branch on (`error.code == std::errc::no_such_file_or_directory`), never the text.
struct Error {
  std::string text;
  std::error_code code{};
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// "<strerror text> (os error <errno>)", the display text of an operating-system error.
std::string os_error_text(int error_number);

// The failure for an operating-system error: its display text and its code.
inline std::unexpected<Error> fail_os(int error_number) {
  return std::unexpected(Error{os_error_text(error_number), std::error_code(error_number, std::generic_category())});
}

}  // namespace shell
