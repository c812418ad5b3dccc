// The launcher's command line. The launcher is started from a menu or a dock, which pass
// it nothing, and it opens its window whatever it is given; only "--version" and
// "--help" are answered, on standard output, without opening anything.
#pragma once

#include <optional>
#include <span>

namespace tarnwick {

// The exit status when `arguments` (argv without the program's name) ask for the
// version or the help, after printing it; nothing otherwise. The first of the two that
// appears is answered; every other argument is ignored. Nothing of the window system is
// started, so both work without a display.
std::optional<int> answer_command_line(std::span<char* const> arguments);

}  // namespace tarnwick
