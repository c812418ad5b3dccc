/*
 * Keeps a copy of the environment and the descriptor limit the launcher started with, so that the
 * backend can be spawned with them after the launcher has changed its own.
 */
#include "environment.hpp"

#include <mutex>

extern char** environ;

namespace tarnwick {
namespace {

std::once_flag captured;
std::vector<std::string> saved;
// Written only at process entry, before any other thread exists.
std::optional<rlimit> saved_descriptor_limit;

void save() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) saved.emplace_back(*entry);
}

}  // namespace

void capture_entry_environment() { std::call_once(captured, save); }

const std::vector<std::string>& entry_environment() {
  std::call_once(captured, save);
  return saved;
}

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  // Already at the hard limit, so nothing is raised or saved, and entry_descriptor_limit stays
  // empty.
  if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  saved_descriptor_limit = limit;
  return raised.rlim_cur;
}

std::optional<rlimit> entry_descriptor_limit() { return saved_descriptor_limit; }

}  // namespace tarnwick
