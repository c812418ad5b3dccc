// A window manager (openbox) on the test's X server, for the tests that need what only a
// window manager does: maximising, full screen, frames.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "launcher_process.hpp"

extern char** environ;

namespace tarnwick::testing {

// A window manager on the test's X server, with one key binding of its own: Super+Up
// maximises the focused window, as desktops bind it.
class WindowManager {
 public:
  WindowManager() = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  void start() {
    char pattern[] = "/tmp/tnwk-openbox-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "rc.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard><keybind key="W-Up"><action name="Maximize"/></keybind></keyboard>
</openbox_config>
)";
    const std::string config = (dir_ / "rc.xml").string();
    const char* argv[] = {"openbox", "--sm-disable", "--config-file", config.c_str(), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    // It manages the screen once it has announced itself on the root window.
    ASSERT_TRUE(wait_until([] { return command_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                           10s));
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace tarnwick::testing
