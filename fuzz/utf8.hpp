// The fuzz targets' own UTF-8 check, independent of the code under test.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string_view>

// U+0000 is valid UTF-8; GLib's validator stops at it, so the text is checked piece by
// piece between NUL bytes.
inline bool is_utf8(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = text.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    start = nul + 1;
  }
}
