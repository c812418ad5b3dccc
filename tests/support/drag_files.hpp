// Drags files onto a window as a person drags them from a file manager: a small program
// of the tests' (drag_source.cpp) offers the files, and the mouse (xdotool, XTEST)
// carries them from its window onto the other one, so that the drop goes through the
// display's own drag-and-drop protocol. X11 only; there is no window manager, so the
// source's window is put beside the target's by hand.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::testing {

// The window that drags `files`, running until the object goes.
class DragSource {
 public:
  static constexpr const char* TITLE = "Tarnwick Test Files";

  explicit DragSource(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> arguments = {DRAG_SOURCE_PATH, TITLE};
    for (const auto& file : files) arguments.push_back(file.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, DRAG_SOURCE_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~DragSource() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Waits for its window and puts it at the right of a 1920 pixels wide screen, beside
  // a window of up to 1440 pixels at the left.
  bool place() const {
    if (pid_ <= 0) return false;
    const std::string command =
        std::string("xdotool search --sync --onlyvisible --name '^") + TITLE + "$' windowmove --sync %1 1700 100";
    return std::system(command.c_str()) == 0;
  }

  // Presses the mouse on the source's window, carries the files onto the window named
  // `target_name` (an anchored pattern) to (x, y) in small steps, as a hand does, so
  // that each side of the protocol has its turn, and lets go.
  bool drag_onto(const std::string& target_name, int x, int y) const {
    const std::string source = std::string("xdotool search --onlyvisible --name '^") + TITLE + "$' ";
    const std::string target = "xdotool search --onlyvisible --name '" + target_name + "' ";
    auto at = [](int a, int b) { return std::to_string(a) + " " + std::to_string(b); };
    const std::string commands[] = {
        source + "mousemove --sync --window %1 80 80 mousedown 1",
        // Past the toolkit's drag threshold, still over the source.
        source + "mousemove --sync --window %1 90 90 sleep 0.2 mousemove --sync --window %1 110 110 sleep 0.3",
        target + "mousemove --window %1 " + at(x - 20, y - 20) + " sleep 0.5",
        target + "mousemove --window %1 " + at(x - 10, y - 10) + " sleep 0.5",
        target + "mousemove --window %1 " + at(x, y) + " sleep 0.5",
        "xdotool mouseup 1",
    };
    for (const auto& command : commands) {
      if (std::system(command.c_str()) != 0) return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarnwick::testing
