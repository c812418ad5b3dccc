#include "environment.hpp"

#include <mutex>

extern char** environ;

namespace tarnwick {
namespace {

std::once_flag captured;
std::vector<std::string> saved;

void save() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) saved.emplace_back(*entry);
}

}  // namespace

void capture_entry_environment() { std::call_once(captured, save); }

const std::vector<std::string>& entry_environment() {
  std::call_once(captured, save);
  return saved;
}

}  // namespace tarnwick
