// The supervisor inside a shell assembled as the launcher assembles it (the real
// hooks, the generated configuration and its loading page), under Xvfb: what the
// loading page shows, and what the shutdown hooks leave behind.
//
// The supervisor is started once the loading page listens for "backend-error", so
// that the page's side of every report can be checked; an event sent before that
// reaches no page (only standard error), which the launcher tests cover.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "captured_stderr.hpp"
#include "launcher_process.hpp"
#include "page_script.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string MISSING = "No such file or directory (os error 2)";

// What the page offers with every failure it shows.
const std::vector<std::string> OFFERED = {"Start again", "Quit"};

// Runs `script` in the page and returns its value as JSON, or null on any failure.
json evaluate(const shell::WindowHandle& window, std::string script) {
  auto text = evaluate_sync(window, std::move(script));
  return text ? json::parse(*text, nullptr, false) : json(nullptr);
}

// What the page shows and what it received.
struct PageState {
  std::vector<std::string> events;
  std::string status, error;
  bool spinner_hidden = false;
  std::vector<std::string> buttons;  // the answers the page offers, as shown
};

PageState read_page(const shell::WindowHandle& window) {
  json state = evaluate(window,
                        "JSON.stringify({events: window.__events || [],"
                        " status: document.querySelector('.status').textContent,"
                        " error: document.getElementById('error').textContent,"
                        " spinnerHidden: document.querySelector('.spinner').style.display === 'none',"
                        " buttons: getComputedStyle(document.getElementById('actions')).display === 'none' ? [] :"
                        " [...document.querySelectorAll('#actions button')].map((b) => b.textContent)})");
  PageState page;
  if (!state.is_string()) return page;
  json fields = json::parse(state.get<std::string>(), nullptr, false);
  if (fields.is_discarded()) return page;
  page.events = fields.value("events", std::vector<std::string>{});
  page.status = fields.value("status", "");
  page.error = fields.value("error", "");
  page.spinner_hidden = fields.value("spinnerHidden", false);
  page.buttons = fields.value("buttons", std::vector<std::string>{});
  return page;
}

// Sets a variable for the backends that the test's supervisor spawns.
struct ScopedEnvironment {
  explicit ScopedEnvironment(const Environment& variables) : variables_(variables) {
    for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : variables_) ::unsetenv(name.c_str());
  }
  Environment variables_;
};

struct Outcome {
  int exit_code = -1;
  std::string standard_error;
  bool slot_empty_after_close_request = false;
  bool slot_empty_at_exit = false;
  std::optional<pid_t> backend;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick-page-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    resources_ = scratch_ / "lib" / "tarnwick";
    record_ = scratch_ / "record";
  }
  void TearDown() override { fs::remove_all(scratch_); }

  void install_backend() {
    fs::create_directories(resources_ / "binaries" / "tarnwick");
    fs::copy_file(FAKE_BACKEND_PATH, resources_ / "binaries" / "tarnwick" / "tarnwick");
  }

  // Builds and runs the shell as the launcher does. Once the loading page listens,
  // starts the supervisor and runs `scenario` on a thread of its own; then closes the
  // window, which ends the event loop.
  Outcome run(const Environment& environment,
              const std::function<void(const shell::AppHandle&, const shell::WindowHandle&)>& scenario,
              const SupervisorTimings& timings = {}) {
    Environment variables = environment;
    variables.emplace_back("TNWK_FAKE_RECORD", record_.string());
    ScopedEnvironment scoped(variables);
    CapturedStandardError captured(scratch_ / "stderr");
    Outcome outcome;

    auto slot_empty = [](const shell::AppHandle& app) {
      BackendChild& state = backend_child(app);
      std::lock_guard lock(state.mutex);
      return !state.child.has_value();
    };

    std::thread driver, supervisor;
    shell::Builder builder;
    builder.manage<BackendChild>();
    builder.manage<SupervisorTimings>(timings);
    builder.resource_dir(resources_);
    builder.on_window_event([&](const shell::WindowHandle& window, shell::WindowEvent& event) {
      window_event_hook(window, event);
      if (event.kind() == shell::WindowEventKind::CloseRequested) {
        outcome.slot_empty_after_close_request = slot_empty(window.app());
      }
    });
    builder.setup([&](const shell::AppHandle& app) -> shell::Result<> {
      driver = std::thread([&, app] {
        auto window = app.get_window("main");
        if (!window) return;
        bool listening = wait_until(
            [&] { return evaluate(*window, "!!(window.__SHELL__ && document.getElementById('error'))") == true; }, 20s);
        if (listening) {
          // A listener of our own, registered after the page's: once its registration
          // has been confirmed, the page's is in place too. It keeps every payload.
          evaluate(*window,
                   "window.__events = []; window.__fences = 0;"
                   " Promise.all([window.__SHELL__.event.listen('backend-error', (e) => window.__events.push(e.payload)),"
                   " window.__SHELL__.event.listen('test-fence', () => { window.__fences++; })])"
                   ".then(() => { window.__ready = true; }); null");
          listening = wait_until([&] { return evaluate(*window, "window.__ready === true") == true; }, 20s);
        }
        if (listening) {
          std::promise<void> done;
          supervisor_done_ = done.get_future().share();
          supervisor = std::thread([app, done = std::move(done)]() mutable {
            supervise_backend(app);
            done.set_value();
          });
          scenario(app, *window);
        } else {
          ADD_FAILURE() << "the loading page never listened for backend-error";
        }
        {
          BackendChild& state = backend_child(app);
          std::lock_guard lock(state.mutex);
          if (state.child) outcome.backend = state.child->pid();
        }
        (void)window->close();
      });
      // As in the launcher: the supervisor learns that the windows exist.
      return setup_hook(app);
    });
    auto app = builder.build(generated_config());
    if (!app) {
      ADD_FAILURE() << app.error().text;
      return outcome;
    }
    outcome.exit_code = app->run_return([&](const shell::AppHandle& handle, shell::RunEvent& event) {
      if (event.kind() == shell::RunEventKind::Exit) outcome.slot_empty_at_exit = slot_empty(handle);
      run_event_hook(handle, event);
    });
    if (driver.joinable()) driver.join();
    if (supervisor.joinable()) supervisor.join();
    outcome.standard_error = captured.restore();
    return outcome;
  }

  // Waits until the supervisor has ended (after a failure it has nothing left to do),
  // then sends an event of the test's own and waits until the page has it. Events are
  // delivered in the order they are sent, so every event the supervisor sent is on the
  // page by then, and a missing one was never sent.
  void fence_after_supervisor(const shell::AppHandle& app, const shell::WindowHandle& window) {
    EXPECT_EQ(supervisor_done_.wait_for(30s), std::future_status::ready) << "the supervisor did not end";
    fence(app, window);
  }

  static void fence(const shell::AppHandle& app, const shell::WindowHandle& window) {
    json before = evaluate(window, "window.__fences");
    ASSERT_TRUE(app.emit("test-fence", "null"));
    EXPECT_TRUE(wait_until([&] { return evaluate(window, "window.__fences") != before; }, 20s));
  }

  fs::path scratch_, resources_, record_;
  std::shared_future<void> supervisor_done_;
};

// Waits until the page has received `count` events.
void wait_for_events(const shell::WindowHandle& window, std::size_t count, std::chrono::milliseconds timeout) {
  wait_until([&] { return read_page(window).events.size() >= count; }, timeout);
}

TEST_F(PageTest, NothingAtEitherPathShowsCannotStartBackend) {
  fs::create_directories(resources_);
  PageState page;
  Outcome outcome = run({}, [&](const shell::AppHandle& app, const shell::WindowHandle& window) {
    fence_after_supervisor(app, window);
    page = read_page(window);
  });
  EXPECT_EQ(page.events, std::vector<std::string>{"Cannot start backend: " + MISSING});
  EXPECT_EQ(page.status, "Failed to start");
  EXPECT_EQ(page.error, "Cannot start backend: " + MISSING);
  EXPECT_TRUE(page.spinner_hidden);
  EXPECT_EQ(page.buttons, OFFERED);
  EXPECT_EQ(tagged_lines(outcome.standard_error),
            std::vector<std::string>{"[tnwk] failed to start backend: " + MISSING});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.backend);
}

TEST_F(PageTest, NoResourceDirectoryShowsBothReportsInOrder) {
  // resources_ is never created, so the resource directory cannot be resolved.
  PageState page;
  Outcome outcome = run({}, [&](const shell::AppHandle& app, const shell::WindowHandle& window) {
    fence_after_supervisor(app, window);
    page = read_page(window);
  });
  EXPECT_EQ(page.events, (std::vector<std::string>{"Cannot resolve resource dir: unknown path",
                                                   "Cannot start backend: " + MISSING}));
  EXPECT_EQ(page.status, "Failed to start");
  EXPECT_EQ(page.error, "Cannot start backend: " + MISSING);
  EXPECT_EQ(tagged_lines(outcome.standard_error),
            (std::vector<std::string>{"[tnwk] resource_dir unavailable: unknown path",
                                      "[tnwk] failed to start backend: " + MISSING}));
}

// A backend that misses a deadline: its port never accepts a connection on 127.0.0.1,
// or it never announces one (like a server whose output sits in its buffer). At the
// deadline the page says so, standard error stays silent, and the backend runs on
// until shutdown. The deadlines are shortened to a second; the launcher's own are 30 s.
class TimeoutTest : public PageTest {
 protected:
  void expect_timeout(const Environment& environment) {
    install_backend();
    PageState page;
    bool running_after_timeout = false;
    std::string url;
    SupervisorTimings timings;
    timings.handshake = 1s;
    timings.readiness = 1s;
    auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds waited{};
    Outcome outcome = run(
        environment,
        [&](const shell::AppHandle& app, const shell::WindowHandle& window) {
          wait_for_events(window, 1, 60s);
          waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
          fence(app, window);
          page = read_page(window);
          url = window.url();
          BackendChild& state = backend_child(app);
          std::lock_guard lock(state.mutex);
          running_after_timeout = state.child && process_running(state.child->pid());
        },
        timings);
    EXPECT_EQ(page.events, std::vector<std::string>{"Backend did not start in time."});
    EXPECT_EQ(page.error, "Backend did not start in time.");
    EXPECT_EQ(page.status, "Failed to start");
    EXPECT_EQ(page.buttons, OFFERED);
    EXPECT_GE(waited, 1s);
    // Far from the minute and more of a connect that nothing bounds.
    EXPECT_LT(waited, 30s);
    EXPECT_FALSE(url.starts_with("http://")) << url;
    EXPECT_TRUE(running_after_timeout);
    EXPECT_EQ(tagged_lines(outcome.standard_error), std::vector<std::string>{}) << outcome.standard_error;
    ASSERT_TRUE(outcome.backend);
    EXPECT_TRUE(outcome.slot_empty_after_close_request);
    EXPECT_EQ(::waitpid(*outcome.backend, nullptr, WNOHANG), -1);
    EXPECT_EQ(::kill(*outcome.backend, 0), -1);
  }
};

TEST_F(TimeoutTest, BackendThatNeverListens) { expect_timeout({{"TNWK_FAKE_LISTEN", "never"}}); }

TEST_F(TimeoutTest, AnnouncedPortZero) { expect_timeout({{"TNWK_FAKE_OUTPUT", "TNWK_PORT=0\\n"}}); }

TEST_F(TimeoutTest, BackendOnIpv6LoopbackOnly) { expect_timeout({{"TNWK_FAKE_LISTEN", "ipv6"}}); }

TEST_F(TimeoutTest, BackendThatNeverAnnounces) { expect_timeout({{"TNWK_FAKE_OUTPUT", "starting\\n"}}); }

// The announced port belongs to a listener whose queue is full: the system drops the
// probe's connection request and would retry it for a minute and more. The probe is
// bounded by the deadline all the same.
TEST_F(TimeoutTest, PortWithAFullListenQueue) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Connections that are never accepted fill the queue.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << "errno " << errno;
    queued.push_back(client);
  }
  expect_timeout({{"TNWK_FAKE_OUTPUT", "TNWK_PORT=" + std::to_string(ntohs(address.sin_port)) + "\\n"}});
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// A backend that exits before its port opens: the page shows how it ended at once, in
// words that read well inside the sentence's parentheses, and offers both answers.
struct EarlyEnd {
  const char* name;
  const char* script;  // the backend
  const char* shown;   // on the page
  const char* line;    // on standard error
};

class EarlyEndTest : public PageTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(EarlyEndTest, ABackendThatExitsEarlyShowsHowItEnded) {
  const EarlyEnd& c = GetParam();
  fs::create_directories(resources_ / "binaries" / "tarnwick");
  fs::path script = resources_ / "binaries" / "tarnwick" / "tarnwick";
  std::ofstream(script) << c.script;
  fs::permissions(script, fs::perms::owner_all);
  PageState page;
  Outcome outcome = run({}, [&](const shell::AppHandle& app, const shell::WindowHandle& window) {
    fence_after_supervisor(app, window);
    page = read_page(window);
  });
  EXPECT_EQ(page.events, std::vector<std::string>{c.shown});
  EXPECT_EQ(page.status, "Failed to start");
  EXPECT_EQ(page.error, c.shown);
  EXPECT_TRUE(page.spinner_hidden);
  EXPECT_EQ(page.buttons, OFFERED);
  EXPECT_EQ(tagged_lines(outcome.standard_error), std::vector<std::string>{c.line});
  EXPECT_EQ(outcome.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyEndTest,
    ::testing::Values(EarlyEnd{"ExitStatus", "#!/bin/sh\nexit 3\n",
                               "Backend exited before its port opened (exit status 3).",
                               "[tnwk] backend exited before its port opened: exit status 3"},
                      EarlyEnd{"Killed", "#!/bin/sh\nkill -KILL $$\n",
                               "Backend exited before its port opened (signal 9: Killed).",
                               "[tnwk] backend exited before its port opened: signal 9 (Killed)"}),
    [](const ::testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

TEST_F(PageTest, HandsTheWindowOverAndTheShutdownHooksReapTheBackend) {
  install_backend();
  std::string url, banner;
  std::optional<int> port;
  Outcome outcome = run({}, [&](const shell::AppHandle&, const shell::WindowHandle& window) {
    wait_until([&] { return window.url().starts_with("http://localhost:"); }, 30s);
    url = window.url();
    std::string record = read_text_file(record_);
    if (auto at = record.find("listening "); at != std::string::npos) port = std::stoi(record.substr(at + 10));
    wait_until(
        [&] {
          json text = evaluate(
              window, "document.getElementById('banner') ? document.getElementById('banner').textContent : null");
          if (text.is_string()) banner = text.get<std::string>();
          return !banner.empty();
        },
        20s);
  });
  ASSERT_TRUE(port);
  EXPECT_EQ(url, "http://localhost:" + std::to_string(*port) + "/");
  EXPECT_EQ(banner, "Tarnwick demo backend \xE2\x80\x94 running on port " + std::to_string(*port));
  EXPECT_NE(read_text_file(record_).find("request GET / host=localhost:" + std::to_string(*port)), std::string::npos);
  EXPECT_EQ(outcome.exit_code, 0);
  // The close request took the backend out; the application-exit event found nothing.
  EXPECT_TRUE(outcome.slot_empty_after_close_request);
  EXPECT_TRUE(outcome.slot_empty_at_exit);
  ASSERT_TRUE(outcome.backend);
  EXPECT_EQ(::waitpid(*outcome.backend, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(*outcome.backend, 0), -1);
  EXPECT_EQ(tagged_lines(outcome.standard_error), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::testing
