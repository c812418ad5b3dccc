// The process entry of the launcher.
#include <span>

#include "command_line.hpp"
#include "launcher.hpp"

int main(int argc, char** argv) {
  // Answered before anything else, so that asking for the version starts nothing.
  if (auto status = tarnwick::answer_command_line(
          std::span<char* const>(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0))) {
    return *status;
  }
  tarnwick::LauncherOptions options;
  options.developer_tools = TARNWICK_DEVELOPER_TOOLS;
  return tarnwick::launcher_main(options);
}
