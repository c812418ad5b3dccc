// Soak of the supervisor path in one process: spawn, hand-shake, drain, readiness
// probe, hand-over and termination, again and again. The process's open descriptors
// must come back to the same count and its live heap must not grow.
// TNWK_SOAK_RUNS sets the number of rounds (200 by default).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "launcher_process.hpp"
#include "proc_stat.hpp"

namespace {

// Live bytes allocated through operator new, in every thread and arena alike.
std::atomic<long long> live_bytes{0};

}  // namespace

// Counting allocation: each block carries its size in front of it.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  live_bytes += static_cast<long long>(size);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
// This operator delete is the pair of the operator new above, which took the block from
// malloc; GCC cannot see that and takes the free() for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
  live_bytes -= static_cast<long long>(*block);
  std::free(block);
}
#pragma GCC diagnostic pop
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// This process's children that lead a process group of their own, as the launcher
// starts its backend, running or ended but not reaped. A backend that a round left
// behind stays one of them: nothing here but the launcher's own code reaps it. (The web
// engine's processes are children too, but in this process's group.)
int backends_running() {
  const std::string self = std::to_string(::getpid());
  int count = 0;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    std::string pid = entry->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_proc_stat(entry->path() / "stat");
    if (stat && stat->fields.size() > 2 && stat->fields[1] == self && stat->fields[2] == pid) ++count;
  }
  return count;
}

int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

TEST(Soak, SupervisorPathKeepsDescriptorsAndMemoryFlat) {
  const char* runs_text = std::getenv("TNWK_SOAK_RUNS");
  const int rounds = runs_text ? std::atoi(runs_text) : 200;
  const int warm_up = std::min(20, rounds / 2);

  char pattern[] = "/tmp/tarnwick-soak-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path resources = fs::path(pattern) / "lib" / "tarnwick";
  fs::create_directories(resources / "binaries" / "tarnwick");
  fs::copy_file(FAKE_BACKEND_PATH, resources / "binaries" / "tarnwick" / "tarnwick");

  // The compiled-in configuration without its window: the hand-over then finds no
  // window to navigate, so the web engine's own memory stays out of the count.
  shell::Config config = generated_config();
  config.windows.clear();
  // Each round's backend records when it listens. Set while this process has one
  // thread; the backends get it with the rest of the environment.
  const fs::path record = fs::path(pattern) / "record";
  ASSERT_EQ(::setenv("TNWK_FAKE_RECORD", record.c_str(), 1), 0);
  auto listening_backends = [&] {
    std::ifstream in(record);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with("listening ") ? 1 : 0;
    return count;
  };

  int fds_after_warm_up = 0, fds_at_end = 0;
  long long heap_after_warm_up = 0, heap_at_end = 0;
  int backends_left = 0;
  std::thread driver;
  shell::Builder builder;
  builder.manage<BackendChild>();
  builder.resource_dir(resources);
  builder.setup([&](const shell::AppHandle& app) -> shell::Result<> {
    driver = std::thread([&, app] {
      BackendChild& state = backend_child(app);
      int baseline = -1;
      for (int round = 0; round < rounds; ++round) {
        {
          std::lock_guard lock(state.mutex);
          state.closed = false;
          // The last round's shutdown notice is taken back, as a new launcher has none.
          std::uint64_t notices = 0;
          (void)::read(state.wake.get(), &notices, sizeof notices);
        }
        // As in the launcher, the supervisor has a thread of its own and stays with the
        // backend after the hand-over until the shutdown ends it.
        std::thread supervisor([app] { supervise_backend(app); });
        // Into the hand-over: the backend listens, and the next probe reaches it.
        EXPECT_TRUE(wait_until([&] { return listening_backends() > round; }, 10s)) << "round " << round;
        std::this_thread::sleep_for(400ms);
        terminate_backend(app);
        supervisor.join();
        backends_left += backends_running();
        // The supervisor, joined above, closed the backend's pipe and its exit notifier
        // as it ended; anything else of the round's gets a moment to let go of its own.
        if (baseline >= 0) wait_until([&] { return open_descriptors() <= baseline; }, 5s);
        if (round + 1 == warm_up) {
          std::this_thread::sleep_for(300ms);
          baseline = open_descriptors();
          fds_after_warm_up = baseline;
          std::this_thread::sleep_for(100ms);
          heap_after_warm_up = live_bytes.load();
        }
      }
      std::this_thread::sleep_for(100ms);
      fds_at_end = open_descriptors();
      heap_at_end = live_bytes.load();
      app.exit(0);
    });
    // As in the launcher: the supervisors learn that the windows exist.
    return setup_hook(app);
  });
  auto app = builder.build(std::move(config));
  ASSERT_TRUE(app) << app.error().text;
  app->run_return([](const shell::AppHandle&, shell::RunEvent&) {});
  driver.join();
  fs::remove_all(pattern);

  std::cout << "supervisor soak: " << rounds << " rounds; descriptors " << fds_after_warm_up << " -> " << fds_at_end
            << "; live heap " << heap_after_warm_up << " -> " << heap_at_end << " bytes\n";
  EXPECT_EQ(backends_left, 0);
  EXPECT_EQ(fds_at_end, fds_after_warm_up);
  // Allow for a little noise (a container's capacity settling); a leak of one handle,
  // path or buffer per round would be many kilobytes over the rounds.
  EXPECT_LT(heap_at_end - heap_after_warm_up, 2048) << "live heap grew";
}

}  // namespace
}  // namespace tarnwick::testing
