// Reading /proc/<pid>/stat, whose second field, the command name in parentheses, may
// itself hold spaces and parentheses.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

struct ProcStat {
  std::string name;                 // the command name, without its parentheses
  std::vector<std::string> fields;  // what follows it: the file's field 3 (state) is fields[0]
};

// The whole of a file under /proc, or nothing when it cannot be read. A process that
// ends between the open and the read makes the read fail (ESRCH for its memory maps);
// the library's streams turn that failure into an exception that nothing catches, so
// these files are read with the system's calls instead.
inline std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// Nothing when the process has gone or the file cannot be understood.
inline std::optional<ProcStat> read_proc_stat(const std::string& path) {
  auto read = read_proc_file(path);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) stat.fields.push_back(field);
  if (stat.fields.size() < 2) return std::nullopt;
  return stat;
}
