// A home folder of a test's own (data, cache, state and configuration under it), so that
// the launcher runs of one test share what a user's runs share, and nothing reaches the
// real user's folders or another test's. Removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "launcher_process.hpp"

namespace tarnwick::testing {

class TestHome {
 public:
  TestHome() {
    char pattern[] = "/tmp/tarnwick-home-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TestHome() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // The variables that put a launcher's folders in this home, with the fake backend
  // serving `page` (written to the home as page.html).
  Environment environment(const std::string& page) const {
    const std::filesystem::path page_file = path_ / "page.html";
    std::ofstream(page_file) << page;
    return {
        {"HOME", path_.string()},
        {"XDG_CONFIG_HOME", (path_ / ".config").string()},
        {"XDG_DATA_HOME", (path_ / ".local/share").string()},
        {"XDG_CACHE_HOME", (path_ / ".cache").string()},
        {"XDG_STATE_HOME", (path_ / ".local/state").string()},
        {"TNWK_FAKE_PAGE", page_file.string()},
    };
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
