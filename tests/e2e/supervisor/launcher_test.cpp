// The launcher binary, started from a scratch prefix under Xvfb, against the fake
// backend: how it finds and reaches the backend, what it reports, and that no backend
// outlives it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "clean_exit.hpp"
#include "launcher_process.hpp"
#include "preloaded_launcher.hpp"
#include "proc_stat.hpp"

namespace tarnwick::testing {
namespace {

const std::string MISSING = "No such file or directory (os error 2)";

std::string request_line(int port) { return "request GET / host=localhost:" + std::to_string(port) + "\n"; }

TEST(Launcher, FindsTheAnnouncedPortAndHandsTheWindowOver) {
  struct Case {
    const char* name;
    Environment environment;
  };
  const Case cases[] = {
      {"lines before, CRLF, white space, plus sign, leading zero",
       {{"TNWK_FAKE_OUTPUT", "starting\\r\\nTNWK_PORTS listed below\\ntnwk_port=1\\nTNWK_PORT= +0{port} \\r\\n"}}},
      {"last line without a line feed",
       {{"TNWK_FAKE_OUTPUT", "boot\\nTNWK_PORT={port}"}, {"TNWK_FAKE_THEN", "close-stdout"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherProcess launcher(Layout::Primary, c.environment);
    ASSERT_TRUE(launcher.wait_for_record("listening ", 20s)) << launcher.record();
    int port = *launcher.backend_port();
    EXPECT_TRUE(launcher.wait_for_record(request_line(port), 30s)) << launcher.record() << launcher.standard_error();
    // The launcher was given an inheritable descriptor of its own; the backend still
    // sees only its three standard ones, with standard error on the null device.
    EXPECT_NE(launcher.record().find("fds 0,1,2\n"), std::string::npos) << launcher.record();
    EXPECT_NE(launcher.record().find("stderr /dev/null\n"), std::string::npos);
    close_and_expect_clean_exit(launcher);
    EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
  }
}

TEST(Launcher, StartsTheFallbackProgramWhenThePrimaryPathIsEmpty) {
  LauncherProcess launcher(Layout::Fallback, {});
  ASSERT_TRUE(launcher.wait_for_record("listening ", 20s)) << launcher.record();
  EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 30s)) << launcher.record();
  close_and_expect_clean_exit(launcher);
}

TEST(Launcher, ReachesABackendThatStartsListeningLate) {
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_LISTEN", "5000"}});
  ASSERT_TRUE(launcher.wait_for_record("listening ", 20s)) << launcher.record();
  auto listening = std::chrono::steady_clock::now();
  EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 20s)) << launcher.record();
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listening);
  // Informational only: the probe runs every 300 ms, the page load comes on top.
  std::cout << "first request " << delay.count() << " ms after the backend listened\n";
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{});
}

// The backend starts beside the window's start, and may well be ready first: here the
// testing build holds the windows back while it starts. It is handed the window as
// soon as the window exists, with nothing reported on the way.
TEST(Launcher, ABackendReadyBeforeTheWindowExistsIsHandedItOnceItDoes) {
  StartOptions options;
  options.build = Build::Testing;
  LauncherProcess launcher(Layout::Primary, {{"TNWK_TEST_HOLD_WINDOWS_MS", "8000"}}, options);
  ASSERT_TRUE(launcher.wait_for_record("listening ", 4s))
      << "the backend did not start while the windows were held back: " << launcher.record();
  EXPECT_EQ(launcher.record().find("request "), std::string::npos) << "a request came before any window existed";
  EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 30s))
      << launcher.record() << launcher.standard_error();
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(count_of("\n" + launcher.record(), "\npid "), 1U) << launcher.record();
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
}

// Asks a fake backend started with TNWK_FAKE_EXIT_ON_REQUEST to end with `status`.
bool ask_backend_to_exit(int port, int status) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string request = "GET /exit/" + std::to_string(status) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  sent = sent && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  ::close(fd);
  return sent;
}

// A backend that was ready before the windows existed and ends before they do never had
// the window: it is reported as one that ended before its port opened, and the window,
// once it exists, is not sent to its address.
TEST(Launcher, ABackendThatEndsBeforeTheWindowExistsIsReportedAndNotShown) {
  StartOptions options;
  options.build = Build::Testing;
  LauncherProcess launcher(Layout::Primary, {{"TNWK_TEST_HOLD_WINDOWS_MS", "5000"}, {"TNWK_FAKE_EXIT_ON_REQUEST", "1"}},
                           options);
  ASSERT_TRUE(launcher.wait_for_record("listening ", 3s)) << launcher.record();
  // The supervisor probes at once and then waits for the windows.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ask_backend_to_exit(*launcher.backend_port(), 3));
  const std::string line = "[tnwk] backend exited before its port opened: exit status 3";
  EXPECT_TRUE(launcher.wait_for_standard_error(line, 20s)) << launcher.standard_error();
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{line});
  EXPECT_EQ(launcher.record().find("request GET / "), std::string::npos) << launcher.record();
}

// Either deadline, the hand-shake's (a backend that writes a line but never announces,
// as a server with buffered output does) or the readiness wait's: the timeout reaches
// only the page (see the page tests) and writes nothing here, and the backend keeps
// running. Killing it then is the fence: a supervisor still waiting would call its end
// an exit before the port opened; one past the deadline just reaps it.
TEST(Launcher, ABackendPastEitherDeadlineKeepsRunningAndIsReapedWhenItEnds) {
  struct Case {
    const char* name;
    Environment environment;
  };
  const Case cases[] = {
      {"never announces", {{"TNWK_FAKE_OUTPUT", "starting\n"}, {"TNWK_TEST_HANDSHAKE_MS", "500"}}},
      {"never listens", {{"TNWK_FAKE_LISTEN", "never"}, {"TNWK_TEST_READINESS_MS", "500"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    options.build = Build::Testing;
    LauncherProcess launcher(Layout::Primary, c.environment, options);
    ASSERT_TRUE(launcher.wait_for_record("pid ", 20s));
    // Well past the shortened deadline.
    std::this_thread::sleep_for(3s);
    auto backend = launcher.backend_pid();
    EXPECT_TRUE(process_running(*backend));
    EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
    ASSERT_EQ(::kill(*backend, SIGKILL), 0);
    EXPECT_TRUE(launcher.wait_for_standard_error("[tnwk] backend exited", 10s));
    EXPECT_EQ(tagged_lines(launcher.standard_error()),
              std::vector<std::string>{"[tnwk] backend exited: signal 9 (Killed)"});
    EXPECT_EQ(launcher.record().find("request "), std::string::npos);
    close_and_expect_clean_exit(launcher);
  }
}

// A socket that listens on a loopback address and never accepts: whatever connects to
// it stays in its queue, where the test can see it.
class Listener {
 public:
  Listener(int family, int port) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(static_cast<std::uint16_t>(port));
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(static_cast<std::uint16_t>(port));
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    }
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool listening() const { return listening_; }
  // True when a connection has come in.
  bool connected_to() const {
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }

 private:
  int fd_;
  bool listening_ = false;
};

// A backend that exits before its port opens ends the wait at once, says how it ended,
// and the window is not sent to port 8765, where a stranger listens.
TEST(Launcher, ABackendThatExitsEarlyIsReportedAndNoStrangerIsShown) {
  Listener stranger(AF_INET, 8765);
  ASSERT_TRUE(stranger.listening()) << "port 8765 is taken on this machine";
  struct Case {
    const char* name;
    std::string script;
    Environment environment;
    std::string how;
  };
  const Case cases[] = {
      {"exits with status 1", "#!/bin/sh\necho starting\nexit 1\n", {}, "exit status 1"},
      {"killed by a signal", "#!/bin/sh\nkill -KILL $$\n", {}, "signal 9 (Killed)"},
      {"exits with status 0 without announcing", "", {{"TNWK_FAKE_OUTPUT", "hello\n"}, {"TNWK_FAKE_THEN", "exit"}},
       "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    options.backend_script = c.script;
    LauncherProcess launcher(c.script.empty() ? Layout::Primary : Layout::Script, c.environment, options);
    // Well before the 30 s of either deadline.
    ASSERT_TRUE(launcher.wait_for_standard_error("[tnwk] backend exited", 10s)) << launcher.standard_error();
    close_and_expect_clean_exit(launcher);
    EXPECT_EQ(tagged_lines(launcher.standard_error()),
              std::vector<std::string>{"[tnwk] backend exited before its port opened: " + c.how});
    EXPECT_FALSE(stranger.connected_to());
  }
}

// The probe reaches the backend on 127.0.0.1, but another user's program listens on
// [::1] at the same port, where the window's localhost may well land: the window stays.
TEST(Launcher, AnotherUsersListenerOnTheSamePortIsNotShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as another user (nobody)";
  const int port = unused_port();
  // The impostor: a child that becomes nobody, listens on [::1]:port, says so through
  // one pipe and waits for the end of another. One pipe each way, so that neither side
  // can read back what it wrote itself.
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    Listener listener(AF_INET6, port);
    if (!listener.listening()) ::_exit(2);
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    ::close(ready[1]);
    // Ends when the test closes its end of the other pipe.
    (void)::read(done[0], &byte, 1);
    ::_exit(listener.connected_to() ? 3 : 0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!listening) {
    ::close(done[1]);
    ::waitpid(impostor, nullptr, 0);
    GTEST_SKIP() << "no IPv6 loopback here";
  }

  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PORT", std::to_string(port)}});
  std::string line = "[tnwk] backend port taken by another user: port " + std::to_string(port) +
                     " (IPv6) belongs to uid 65534";
  EXPECT_TRUE(launcher.wait_for_standard_error(line, 20s)) << launcher.standard_error();
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{line});
  EXPECT_EQ(launcher.record().find("request "), std::string::npos) << launcher.record();
  ::close(done[1]);
  int status = 0;
  ::waitpid(impostor, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the impostor was connected to: " << status;
}

// The backend listens on 127.0.0.1 only. Once the window shows it, a program of another
// user that tries to take [::1] at the same port, where the window's localhost goes
// first, must not get the window's requests: it cannot bind there, or whatever it binds
// is never reached. The page fetches from its origin every 200 ms all along.
TEST(Launcher, AnotherUserCannotTakeTheBackendsOriginAfterTheHandOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as another user (nobody)";
  const int port = unused_port();
  char pattern[] = "/tmp/tarnwick-fetching-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path scratch = pattern;
  std::filesystem::path page = scratch / "page.html";
  std::ofstream(page) << "<!DOCTYPE html><title>fetching</title><p>fetching</p>"
                         "<script>setInterval(() => fetch('/again').catch(() => {}), 200);</script>\n";
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PORT", std::to_string(port)}, {"TNWK_FAKE_PAGE", page}});
  ASSERT_TRUE(launcher.wait_for_record(request_line(port), 30s)) << launcher.record() << launcher.standard_error();
  ASSERT_TRUE(launcher.wait_for_record("request GET /again ", 10s)) << launcher.record();

  // The impostor, as in the test above, but after the hand-over; it says whether it
  // could listen and, at the end, whether anything connected to it.
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    Listener listener(AF_INET6, port);
    char byte = listener.listening() ? 'L' : 'N';
    (void)::write(ready[1], &byte, 1);
    ::close(ready[1]);
    (void)::read(done[0], &byte, 1);
    ::_exit(listener.connected_to() ? 3 : 0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  std::cout << "another user " << (byte == 'L' ? "could" : "could not") << " listen on [::1]:" << port << "\n";

  // Several fetches later, the backend still gets them and the impostor got none.
  auto fetches = [&] {
    std::string record = launcher.record();
    std::size_t count = 0;
    for (auto at = record.find("request GET /again "); at != std::string::npos;
         at = record.find("request GET /again ", at + 1)) {
      ++count;
    }
    return count;
  };
  std::size_t before = fetches();
  std::this_thread::sleep_for(3s);
  EXPECT_GE(fetches(), before + 5) << launcher.record();
  ::close(done[1]);
  int status = 0;
  ::waitpid(impostor, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the impostor was connected to: " << status;
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
  std::filesystem::remove_all(scratch);
}

// Where pidfd_open fails, the backend's end is learnt all the same: one that exits
// during the hand-shake is reported and reaped at once, not left as a zombie beside a
// window that says "Starting up…" for ever; one that ends after the hand-over too.
TEST(Launcher, WithoutPidfdABackendThatEndsIsReportedAndReaped) {
  struct Case {
    const char* name;
    std::string script;
    Environment environment;
    bool kill_after_hand_over;
    std::string line;
  };
  const Case cases[] = {
      {"exits with status 1 during the hand-shake",
       "#!/bin/sh\necho \"pid $$\" >> \"$TNWK_FAKE_RECORD\"\necho starting\nexit 1\n", {}, false,
       "[tnwk] backend exited before its port opened: exit status 1"},
      {"exits with status 0 without announcing", "", {{"TNWK_FAKE_OUTPUT", "hello\n"}, {"TNWK_FAKE_THEN", "exit"}},
       false, "[tnwk] backend exited before its port opened: exit status 0"},
      {"killed after the hand-over", "", {}, true, "[tnwk] backend exited: signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    options.backend_script = c.script;
    Environment environment = c.environment;
    environment.emplace_back("LD_PRELOAD", NO_PIDFD_SHIM_PATH);
    environment.emplace_back("ASAN_OPTIONS", asan_options_allowing_preload());
    LauncherProcess launcher(c.script.empty() ? Layout::Primary : Layout::Script, environment, options);
    ASSERT_TRUE(launcher.wait_for_record("pid ", 20s)) << launcher.standard_error();
    pid_t backend = *launcher.backend_pid();
    if (c.kill_after_hand_over) {
      // The backend is spawned beside the window's start, so its pid can be on record
      // before it listens: its port is known only from its "listening" line.
      ASSERT_TRUE(launcher.wait_for_record("listening ", 20s)) << launcher.record();
      ASSERT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 30s)) << launcher.record();
      ASSERT_EQ(::kill(backend, SIGKILL), 0);
    }
    EXPECT_TRUE(launcher.wait_for_standard_error(c.line, 10s)) << launcher.standard_error();
    // Reaped by the launcher while it runs: neither running nor a zombie.
    std::string proc = "/proc/" + std::to_string(backend);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(proc); }, 5s)) << read_text_file(proc + "/stat");
    close_and_expect_clean_exit(launcher);
    EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{c.line}) << launcher.standard_error();
  }
}

// Started from a terminal, the backend is in a background group of the terminal's
// session: were its standard input the terminal, its first read would stop it and its
// whole group with it. Before its announcement or after, it reads to the end of what it
// gets, and the window reaches its page.
TEST(Launcher, ABackendStartedFromATerminalThatReadsItsInputKeepsRunning) {
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    StartOptions options;
    options.terminal = true;
    LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_STDIN", when}}, options);
    ASSERT_TRUE(launcher.wait_for_record("pid ", 20s)) << launcher.standard_error();
    EXPECT_TRUE(launcher.wait_for_record("stdin 0 bytes\n", 10s)) << launcher.record();
    ASSERT_TRUE(launcher.wait_for_record("listening ", 10s)) << launcher.record();
    EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 30s)) << launcher.record();
    auto stat = read_proc_stat("/proc/" + std::to_string(*launcher.backend_pid()) + "/stat");
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->fields[0], "T") << "the backend was stopped";
    close_and_expect_clean_exit(launcher);
    EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
  }
}

TEST(Launcher, ReportsStartFailuresOnStandardError) {
  struct Case {
    const char* name;
    Layout layout;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing at either path", Layout::Nothing, {"[tnwk] failed to start backend: " + MISSING}},
      {"no resource directory",
       Layout::NoResourceDir,
       {"[tnwk] resource_dir unavailable: unknown path", "[tnwk] failed to start backend: " + MISSING}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherProcess launcher(c.layout, {});
    ASSERT_TRUE(launcher.wait_for_standard_error("[tnwk] failed to start backend", 20s)) << launcher.standard_error();
    // Let the window come up, so a stray later line would be seen too.
    ASSERT_TRUE(launcher.request_close());
    auto status = launcher.wait_for_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(tagged_lines(launcher.standard_error()), c.lines) << launcher.standard_error();
  }
}

// Without a usable announcement the launcher goes to port 8765 and says nothing. A
// second fake backend plays "another program" on 8765, so the hand-over shows.
TEST(Launcher, FallsBackToPort8765Quietly) {
  struct Case {
    const char* name;
    Environment environment;
  };
  const Case cases[] = {
      {"end of stream without an announcement (the backend lives on)",
       {{"TNWK_FAKE_OUTPUT", "hello\\n"}, {"TNWK_FAKE_THEN", "close-stdout"}, {"TNWK_FAKE_LISTEN", "never"}}},
      {"an announcement that does not parse", {{"TNWK_FAKE_OUTPUT", "TNWK_PORT=65536\\nTNWK_PORT={port}\\n"}}},
      {"a minus sign", {{"TNWK_FAKE_OUTPUT", "TNWK_PORT=-{port}\\n"}}},
      {"invalid UTF-8 before the announcement", {{"TNWK_FAKE_OUTPUT", "ok\\n\\xff\\nTNWK_PORT={port}\\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program on 8765 is a fake backend in its demo mode, run directly.
    char pattern[] = "/tmp/tarnwick-8765-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path scratch = pattern;
    std::string record = (scratch / "record").string();
    std::string record_variable = "TNWK_FAKE_RECORD=" + record;
    std::string port_variable = "TNWK_FAKE_PORT=8765";
    std::string path = FAKE_BACKEND_PATH;
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {record_variable.data(), port_variable.data(), nullptr};
    pid_t server;
    ASSERT_EQ(::posix_spawn(&server, path.c_str(), nullptr, nullptr, argv, envp), 0);
    ASSERT_TRUE(wait_until([&] { return read_text_file(record).find("listening 8765") != std::string::npos; }, 10s))
        << "port 8765 is taken on this machine";

    {
      LauncherProcess launcher(Layout::Primary, c.environment);
      EXPECT_TRUE(wait_until([&] { return read_text_file(record).find(request_line(8765)) != std::string::npos; }, 30s))
          << read_text_file(record);
      close_and_expect_clean_exit(launcher);
      EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(scratch);
  }
}

TEST(Launcher, ClosingDuringTheHandshakeLeavesNoBackend) {
  // The backend writes a line and then neither announces nor closes its output.
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_OUTPUT", "warming up\\n"}, {"TNWK_FAKE_LISTEN", "never"}});
  ASSERT_TRUE(launcher.wait_for_record("pid ", 20s));
  std::this_thread::sleep_for(1s);
  close_and_expect_clean_exit(launcher);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
}

TEST(Launcher, ABackendThatFloodsItsOutputKeepsRunning) {
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_FLOOD", std::to_string(32 << 20)}});
  ASSERT_TRUE(launcher.wait_for_record("listening ", 20s));
  EXPECT_TRUE(launcher.wait_for_record("flooded ", 60s)) << "the backend's output is not being read";
  // It goes on writing a line every 100 ms; a closed pipe would kill it by SIGPIPE.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(process_running(*launcher.backend_pid()));
  EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 30s));
  close_and_expect_clean_exit(launcher);
}

// A user's low limit on open descriptors (a shell's "ulimit -n 32") would leave the web
// engine without descriptors for its processes: the launcher takes its hard limit for
// itself, and the backend still gets the user's limit, as it gets the user's
// environment.
TEST(Launcher, ALowDescriptorLimitIsTheBackendsButNotTheWindows) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 128U) << "the hard limit here is too low for the launcher itself";
  StartOptions options;
  options.descriptor_limit = rlimit{32, own.rlim_max};
  LauncherProcess launcher(Layout::Primary, {}, options);
  ASSERT_TRUE(launcher.wait_for_record("listening ", 20s)) << launcher.record() << launcher.standard_error();
  EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 30s))
      << launcher.record() << launcher.standard_error();
  EXPECT_NE(launcher.record().find("nofile 32 " + std::to_string(own.rlim_max) + "\n"), std::string::npos)
      << launcher.record();
  close_and_expect_clean_exit(launcher, /*backend_expected=*/true);
  EXPECT_EQ(tagged_lines(launcher.standard_error()), std::vector<std::string>{}) << launcher.standard_error();
}

// Where even the hard limit is below what the launcher needs, it says so in one line
// and ends, rather than aborting somewhere in the toolkit.
TEST(Launcher, AHardDescriptorLimitTooLowEndsTheLauncherWithOneLine) {
  StartOptions options;
  options.descriptor_limit = rlimit{32, 32};
  LauncherProcess launcher(Layout::Primary, {}, options);
  auto status = launcher.wait_for_exit(20s);
  ASSERT_TRUE(status) << launcher.standard_error();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_EQ(tagged_lines(launcher.standard_error()),
            std::vector<std::string>{"[tnwk] descriptor limit too low: 32 open files allowed, 64 needed"})
      << launcher.standard_error();
  EXPECT_EQ(launcher.record(), "") << "a backend was started";
}

// What a backend writes before its announcement passes through a buffer of bounded
// size however it is broken into lines: 192 MiB on one line, or redrawn with carriage
// returns, cost the launcher no more memory than the same bytes in short lines. (The
// bound is four times the differences seen between runs of the same case, and a third
// of the output's size: a launcher that kept the line would need all of it.)
TEST(Launcher, OneLongLineBeforeTheAnnouncementIsNotKept) {
  constexpr long long PRELUDE_BYTES = 192LL << 20;
  constexpr long GROWTH_BOUND_KIB = 64 << 10;
  auto peak_kib = [&](const std::string& line_break) -> long {
    LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PRELUDE", std::to_string(PRELUDE_BYTES)},
                                               {"TNWK_FAKE_PRELUDE_BREAK", line_break},
                                               {"TNWK_FAKE_OUTPUT", "\\nTNWK_PORT={port}\\n"}});
    if (!launcher.wait_for_record("listening ", 20s)) {
      ADD_FAILURE() << "the backend did not start\n" << launcher.record();
      return -1;
    }
    EXPECT_TRUE(launcher.wait_for_record(request_line(*launcher.backend_port()), 60s))
        << launcher.record() << launcher.standard_error();
    long peak = launcher.peak_memory_kib().value_or(-1);
    close_and_expect_clean_exit(launcher);
    return peak;
  };
  long short_lines = peak_kib("\\n");
  ASSERT_GT(short_lines, 0);
  for (const char* line_break : {"", "\\r"}) {
    SCOPED_TRACE(std::string("break \"") + line_break + "\"");
    long peak = peak_kib(line_break);
    std::cout << "peak memory " << peak << " KiB, with short lines " << short_lines << " KiB\n";
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak - short_lines, GROWTH_BOUND_KIB);
  }
}

}  // namespace
}  // namespace tarnwick::testing
