// A launcher started with one of the tests' libraries preloaded (a shim that makes a
// system call fail).
#pragma once

#include <cstdlib>
#include <string>

// The value of ASAN_OPTIONS for such a launcher: one built with AddressSanitizer refuses
// to start when another library is loaded ahead of the sanitizer's runtime, and the
// shims intercept nothing the sanitizer needs. Keeps the options the test runs with.
inline std::string asan_options_allowing_preload() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
  return options + "verify_asan_link_order=0";
}
