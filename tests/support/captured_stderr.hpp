// Standard error of the test process sent to a file for a while: the launcher's hooks
// run in the test's own process there, and their [tnwk] lines are what the test reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "launcher_process.hpp"

namespace tarnwick::testing {

class CapturedStandardError {
 public:
  explicit CapturedStandardError(const std::filesystem::path& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStandardError() { restore(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  // Puts standard error back and returns what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return read_text_file(file_);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace tarnwick::testing
