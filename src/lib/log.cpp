#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tarnwick {
namespace {

std::mutex stderr_mutex;

// The line goes out as whole writes under one lock, so lines from different threads
// never interleave. A closed standard error counts as written.
void write_all(const std::string& line) {
  std::lock_guard lock(stderr_mutex);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view description) {
  std::string line = "[tnwk] ";
  line += description;
  line += '\n';
  write_all(line);
}

void log_line(std::string_view description, std::string_view display_text) {
  std::string line = "[tnwk] ";
  line += description;
  line += ": ";
  line += display_text;
  line += '\n';
  write_all(line);
}

}  // namespace tarnwick
