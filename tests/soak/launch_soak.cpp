// Soak: the launcher binary, launched and ended again and again against the fake
// backend, in four kinds of run taken in turn: closed during the port hand-shake, closed
// after the hand-over, a bootloader backend (a script that runs the server as its child)
// closed after the hand-over, and a bootloader backend whose launcher is killed with
// SIGKILL after the hand-over. A closed launcher must end with status 0 having reaped
// its backend; after a killed one, nothing of the backend may be left running.
// TNWK_SOAK_RUNS sets the number of launches (200 by default).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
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
  const char* kinds[] = {"closed during the hand-shake", "closed after the hand-over",
                         "bootloader, closed after the hand-over", "bootloader, launcher killed"};
  for (int run = 0; run < runs && failures < 5; ++run) {
    const int kind = run % 4;
    bool during_handshake = kind == 0;
    bool killed = kind == 3;
    Layout layout = kind >= 2 ? Layout::Bootloader : Layout::Primary;
    // During the hand-shake: the backend writes a line and then never announces.
    Environment environment;
    if (during_handshake) environment = {{"TNWK_FAKE_OUTPUT", "warming up\\n"}, {"TNWK_FAKE_LISTEN", "never"}};
    LauncherProcess launcher(layout, environment);
    bool ready = during_handshake ? launcher.wait_for_record("pid ", 20s)
                                  : launcher.wait_for_record("request GET / ", 30s);
    auto backend = launcher.backend_pid();
    auto parent = launcher.backend_parent_pid();
    bool clean = false, ended = false;
    std::optional<int> status;
    if (killed) {
      ended = ready && ::kill(launcher.pid(), SIGKILL) == 0;
      status = launcher.wait_for_exit(30s);
      // The watcher ends the group; the survivors would come back to this process.
      clean = ended && status && backend && parent && wait_until(
          [&] { return !process_running(*backend) && !process_running(*parent); }, 2s);
    } else {
      ended = ready && launcher.request_close();
      status = launcher.wait_for_exit(30s);
      clean = ended && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && backend &&
              LauncherProcess::reaped_by_launcher(layout == Layout::Bootloader && parent ? *parent : *backend);
      if (layout == Layout::Bootloader && backend) clean = clean && !process_running(*backend);
    }
    if (!clean) {
      ++failures;
      ADD_FAILURE() << "run " << run << " (" << kinds[kind] << "): ready=" << ready << " ended=" << ended
                    << " status=" << (status ? *status : -1) << "\nrecord:\n"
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
  std::cout << "soak: " << runs << " launches in " << static_cast<double>(elapsed.count()) / 1000.0 << " s ("
            << elapsed.count() / std::max(runs, 1) << " ms each)\n";
}

}  // namespace
}  // namespace tarnwick::testing
