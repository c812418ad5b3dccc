#pragma once

#include <expected>
#include <string>

namespace shell {

// An ordinary failure: carries the text that is shown to whoever reads it.
struct Error {
  std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// "<strerror text> (os error <errno>)", the display text of an operating-system error.
std::string os_error_text(int error_number);

}  // namespace shell
