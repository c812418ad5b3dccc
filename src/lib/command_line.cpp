#include "command_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "launcher.hpp"

namespace tarnwick {

std::optional<int> answer_command_line(std::span<char* const> arguments) {
  std::string_view asked;
  for (std::string_view argument : arguments) {
    if (argument == "--version" || argument == "--help") {
      asked = argument;
      break;
    }
  }
  if (asked.empty()) return std::nullopt;
  // The package's identity is the compiled-in configuration's, as the window and the
  // error reports have it.
  const shell::PackageInfo package = produce_config().package;
  std::string text;
  if (asked == "--version") {
    text = package.package_name + " " + package.version.to_string() + "\n";
  } else {
    text = "Usage: " + package.package_name + " [--help | --version]\n\n" + package.description + ".\nOpens the " +
           package.product_name +
           " window, starts the research backend and shows its pages in the window;\n"
           "closing the window stops the backend. Every other argument is ignored.\n\n"
           "  --help     show this help and exit\n"
           "  --version  show the version and exit\n";
  }
  // Whoever asked reads the answer: an answer that could not be written is a failure.
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  written = std::fflush(stdout) == 0 && written;
  return written ? 0 : 1;
}

}  // namespace tarnwick
