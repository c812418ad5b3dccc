// Reading /proc/<pid>/stat, whose second field, the command name in parentheses, may
// itself hold spaces and parentheses.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

struct ProcStat {
  std::string name;                 // the command name, without its parentheses
  std::vector<std::string> fields;  // what follows it: the file's field 3 (state) is fields[0]
};

// Nothing when the process has gone or the file cannot be understood.
inline std::optional<ProcStat> read_proc_stat(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) stat.fields.push_back(field);
  if (stat.fields.size() < 2) return std::nullopt;
  return stat;
}
