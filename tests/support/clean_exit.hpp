// Closing the launcher's window the way a window manager does, and what must follow.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "launcher_process.hpp"

namespace tarnwick::testing {

// Sends the close request and expects exit status 0 and, when the launcher started a
// backend, that the launcher itself reaped it. With `backend_expected`, a launcher
// that started none fails the test too. Use under ASSERT_NO_FATAL_FAILURE where the
// caller must stop after a failure.
inline void close_and_expect_clean_exit(LauncherProcess& launcher, bool backend_expected = false) {
  auto backend = launcher.backend_pid();
  ASSERT_TRUE(launcher.request_close()) << "no window to close";
  auto status = launcher.wait_for_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the launcher did not end after the close request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  if (backend_expected) {
    ASSERT_TRUE(backend) << "no backend was started";
  }
  if (backend) {
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend)) << "backend " << *backend;
  }
}

}  // namespace tarnwick::testing
