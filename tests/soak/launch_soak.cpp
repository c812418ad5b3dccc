// Soak: the launcher binary, launched and closed again and again against the fake
// backend, half of the closes during the port hand-shake and half after the hand-over.
// Every run must end with status 0 and leave no backend, running or as a zombie.
// TNWK_SOAK_RUNS sets the number of launches (200 by default).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "launcher_process.hpp"
#include "proc_stat.hpp"

namespace tarnwick::testing {
namespace {

int soak_runs() {
  const char* runs = std::getenv("TNWK_SOAK_RUNS");
  return runs ? std::atoi(runs) : 200;
}

// This process's children, by pid, with their state and name. The harness makes this
// process a subreaper, so whatever a launcher leaves behind ends up here.
struct Child {
  pid_t pid;
  char state;
  std::string name;
};

std::vector<Child> children() {
  std::vector<Child> found;
  std::string self = std::to_string(::getpid());
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      std::string name = entry->d_name;
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = read_proc_stat("/proc/" + name + "/stat");
      if (!stat || stat->fields[1] != self) continue;
      found.push_back({std::stoi(name), stat->fields[0][0], stat->name});
    }
    ::closedir(proc);
  }
  return found;
}

TEST(Soak, LaunchAndCloseRepeatedly) {
  const int runs = soak_runs();
  int failures = 0;
  auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < runs && failures < 5; ++run) {
    bool during_handshake = run % 2 == 0;
    // During the hand-shake: the backend writes a line and then never announces.
    Environment environment;
    if (during_handshake) environment = {{"TNWK_FAKE_OUTPUT", "warming up\\n"}, {"TNWK_FAKE_LISTEN", "never"}};
    LauncherProcess launcher(Layout::Primary, environment);
    bool ready = during_handshake ? launcher.wait_for_record("pid ", 20s)
                                  : launcher.wait_for_record("request GET / ", 30s);
    auto backend = launcher.backend_pid();
    bool closed = ready && launcher.request_close();
    auto status = launcher.wait_for_exit(30s);
    bool clean = closed && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && backend &&
                 LauncherProcess::reaped_by_launcher(*backend);
    if (!clean) {
      ++failures;
      ADD_FAILURE() << "run " << run << (during_handshake ? " (during the hand-shake)" : " (after the hand-over)")
                    << ": ready=" << ready << " closed=" << closed << " status=" << (status ? *status : -1)
                    << "\nrecord:\n"
                    << launcher.record() << "\nstandard error:\n"
                    << launcher.standard_error();
    }
    EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << "run " << run;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Nothing of the launcher's is left: no backend or launcher as a zombie, and after a
  // grace period no child at all. The web engine's helpers may end a moment after the
  // launcher they belonged to; those zombies are reaped here and counted.
  int helpers_reaped = 0;
  bool none_left = wait_until(
      [&] {
        auto left = children();
        for (const auto& child : left) {
          if (child.state != 'Z') continue;
          EXPECT_NE(child.name, "tarnwick") << "an unreaped launcher or backend, pid " << child.pid;
          ::waitpid(child.pid, nullptr, WNOHANG);
          ++helpers_reaped;
        }
        return left.empty();
      },
      10s);
  EXPECT_TRUE(none_left);
  for (const auto& child : children()) ADD_FAILURE() << "left running: " << child.name << " (pid " << child.pid << ")";
  std::cout << "soak: web-engine helpers reaped after their launcher ended: " << helpers_reaped << "\n";
  std::cout << "soak: " << runs << " launches in " << elapsed.count() / 1000.0 << " s ("
            << elapsed.count() / std::max(runs, 1) << " ms each)\n";
}

}  // namespace
}  // namespace tarnwick::testing
