// The shell in a real window with a real web view, driven from a second thread the way
// the launcher's supervisor drives it.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gtk/dispatch.hpp"
#include "page_script.hpp"
#include "shell/shell.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + encoded + "'";
  g_free(encoded);
  return source;
}

// Pages of the test application. Their compressed bytes must outlive the app.
struct Page {
  std::string key;
  std::string html;
  std::vector<std::string> hashed_scripts;
};

const char* const HASHED_SCRIPT = "window.hashed_ran = true;";
const char* const LISTENER_SCRIPT =
    "window.got = [];"
    "window.__SHELL__.event.listen('backend-error', (e) => window.got.push(e.payload))"
    ".then(() => { window.listening = true; });";

std::vector<Page> test_pages() {
  return {
      {"/index.html",
       std::string("<!DOCTYPE html><html><head><title>test index</title>"
                   "<style nonce=\"__SHELL_STYLE_NONCE__\">body{background:#0a0a0f}</style>"
                   "<style>p{color:rgb(1, 2, 3)}</style></head><body><p id=p>x</p>"
                   "<script>") + HASHED_SCRIPT + "</script><script>window.unhashed_ran = true;</script>"
                   "<script>" + LISTENER_SCRIPT + "</script></body></html>",
       {HASHED_SCRIPT, LISTENER_SCRIPT}},
      {"/plain.html", "<!DOCTYPE html><html><head><title>plain</title></head><body></body></html>", {}},
  };
}

shell::Config test_config(bool grant_create) {
  static std::vector<std::vector<std::uint8_t>> storage;
  shell::Config config;
  config.identifier = "app.tarnwick.shelltest";
  config.package = {"Shell Test", {1, 0, 0, "", ""}, {"tests"}, "shell test", "shelltest"};
  shell::WindowConfig window;
  window.label = "main";
  window.title = "Shell Test";
  window.url = "loading/index.html";
  window.inner_size = {1440, 900};
  window.min_inner_size = shell::Size{1024, 700};
  config.windows = {window};
  for (const auto& page : test_pages()) {
    storage.push_back(compress(page.html));
    shell::Asset asset{page.key, "text/html", storage.back(), {}};
    for (const auto& script : page.hashed_scripts) asset.script_hashes.push_back(sha256_source(script));
    config.assets.push_back(asset);
  }
  config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}};
  shell::Capability capability{"test", "", {"main"}, true, {"event:default", "window:default", "app:default"}};
  if (grant_create) capability.permissions.push_back("window:allow-create");
  config.capabilities = {capability};
  return config;
}

using tarnwick::testing::evaluate_sync;
using tarnwick::testing::wait_for_value;

// A loopback HTTP server that answers every request with one page, or, when asked to,
// answers a request for "/" with a redirect to "/landing". It keeps the path of every
// request it has seen.
class PageServer {
 public:
  explicit PageServer(std::string html, bool redirect_root = false)
      : html_(std::move(html)), redirect_root_(redirect_root) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    while (true) {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      ssize_t got = read(client, buffer, sizeof buffer);
      std::string request(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      // "GET <path> HTTP/1.1"
      std::size_t start = request.find(' ');
      std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
      std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      std::string response =
          redirect_root_ && path == "/"
              ? "HTTP/1.1 302 Found\r\nLocation: /landing\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
              : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(html_.size()) + "\r\n\r\n" + html_;
      (void)write(client, response.data(), response.size());
      close(client);
    }
  }
  std::string html_;
  bool redirect_root_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Builds the test application, runs `scenario` on a driver thread once the setup hook
// has run, and ends the loop when the scenario returns.
int run_app(std::function<void(shell::AppHandle)> scenario, bool grant_create = false,
            shell::WindowEventHook window_hook = {}, shell::RunEventHook run_hook = {}) {
  std::thread driver;
  shell::Builder builder;
  builder.setup([&](const shell::AppHandle& app) -> shell::Result<> {
    driver = std::thread([app, scenario] {
      scenario(app);
      app.exit(0);
    });
    return {};
  });
  if (window_hook) builder.on_window_event(window_hook);
  auto app = builder.build(test_config(grant_create));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().text);
  if (!app) return -1;
  int code = app->run_return(run_hook ? run_hook : [](const shell::AppHandle&, shell::RunEvent&) {});
  driver.join();
  return code;
}

TEST(ShellUi, WindowFromConfiguration) {
  run_app([](shell::AppHandle app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    EXPECT_FALSE(app.get_window("other"));
    EXPECT_EQ(window->title(), "Shell Test");
    // "loading/index.html" is not an asset key; it resolves to the index page.
    EXPECT_EQ(wait_for_value(*window, "document.title", "\"test index\""), "\"test index\"");
    EXPECT_EQ(wait_for_value(*window, "[window.innerWidth, window.innerHeight].join('x')", "\"1440x900\""), "\"1440x900\"");
    EXPECT_EQ(window->url(), "app://localhost/loading/index.html");
  });
}

TEST(ShellUi, WorkPostedFromOtherThreadsRunsOnTheEventLoop) {
  // Every window request from another thread goes through this; once in a while the
  // loop is between two iterations, and the work must wait for it all the same.
  std::atomic<int> ran = 0;
  std::atomic<int> elsewhere = 0;
  const std::thread::id loop_thread = std::this_thread::get_id();
  constexpr int POSTS = 20000;
  run_app([&](shell::AppHandle) {
    // Keep the loop turning, as it does while a page loads, so that it often sits
    // between two iterations.
    std::atomic<bool> spinning = true;
    shell::detail::post([&] {
      g_idle_add([](gpointer flag) -> gboolean {
        return static_cast<std::atomic<bool>*>(flag)->load() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }, &spinning);
    });
    for (int i = 0; i < POSTS; ++i) {
      shell::detail::post([&] {
        if (std::this_thread::get_id() != loop_thread) ++elsewhere;
        ++ran;
      });
      if (i % 64 == 0) std::this_thread::yield();
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ran < POSTS && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    spinning = false;
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(ran, POSTS);
  EXPECT_EQ(elsewhere, 0);
}

TEST(ShellUi, PolicyAdmitsHashedScriptAndNoncedStyleOnly) {
  run_app([](shell::AppHandle app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(wait_for_value(*window, "window.hashed_ran === true", "true"), "true");
    EXPECT_EQ(*evaluate_sync(*window, "window.unhashed_ran === undefined"), "true");
    // The nonced style applies; the style without the nonce is refused although the
    // policy lists 'unsafe-inline', because a nonce is present.
    EXPECT_EQ(*evaluate_sync(*window, "getComputedStyle(document.body).backgroundColor"), "\"rgb(10, 10, 15)\"");
    EXPECT_NE(*evaluate_sync(*window, "getComputedStyle(document.getElementById('p')).color"), "\"rgb(1, 2, 3)\"");
  });
}

TEST(ShellUi, EventsReachListeningLocalPagesFromAnyThread) {
  run_app([](shell::AppHandle app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
    EXPECT_FALSE(app.emit("bad name", "\"x\""));
    EXPECT_FALSE(app.emit("backend-error", "not json"));
    ASSERT_TRUE(app.emit("backend-error", "\"<b>a\\\"b\\\\c\\nd</b>\""));
    ASSERT_TRUE(app.emit("backend-error", "\"\""));
    ASSERT_TRUE(app.emit("other-event", "1"));  // nobody listens: nothing happens
    EXPECT_EQ(wait_for_value(*window, "JSON.stringify(window.got)", "\"[\\\"<b>a\\\\\\\"b\\\\\\\\c\\\\nd</b>\\\",\\\"\\\"]\""),
              "\"[\\\"<b>a\\\\\\\"b\\\\\\\\c\\\\nd</b>\\\",\\\"\\\"]\"");

    // After a navigation the old page's listeners are gone: the new page gets nothing.
    ASSERT_TRUE(window->navigate(*shell::Url::parse("app://localhost/plain.html")));
    ASSERT_EQ(wait_for_value(*window, "document.title", "\"plain\""), "\"plain\"");
    ASSERT_TRUE(evaluate_sync(*window, "window.got = 'untouched'; true"));
    ASSERT_TRUE(app.emit("backend-error", "\"late\""));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(*evaluate_sync(*window, "window.got"), "\"untouched\"");
  });
}

TEST(ShellUi, RetainedEventsReachListenersThatSubscribeLater) {
  run_app([](shell::AppHandle app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    // Sent before the page has loaded, let alone subscribed.
    ASSERT_TRUE(app.emit_retained("backend-error", "\"first\""));
    ASSERT_TRUE(app.emit_retained("backend-error", "\"second\""));
    ASSERT_TRUE(app.emit("backend-error", "\"not kept\""));
    EXPECT_EQ(wait_for_value(*window, "JSON.stringify(window.got)", "\"[\\\"first\\\",\\\"second\\\"]\""),
              "\"[\\\"first\\\",\\\"second\\\"]\"");
    // A second listener gets the kept events too; the first is not given them again.
    ASSERT_TRUE(evaluate_sync(*window,
                     "window.got2 = []; window.__SHELL__.event.listen('backend-error', e => window.got2.push(e.payload));"
                     " true"));
    EXPECT_EQ(wait_for_value(*window, "JSON.stringify(window.got2)", "\"[\\\"first\\\",\\\"second\\\"]\""),
              "\"[\\\"first\\\",\\\"second\\\"]\"");
    ASSERT_TRUE(app.emit_retained("backend-error", "\"third\""));
    EXPECT_EQ(wait_for_value(*window, "JSON.stringify([window.got, window.got2])",
                       "\"[[\\\"first\\\",\\\"second\\\",\\\"third\\\"],[\\\"first\\\",\\\"second\\\",\\\"third\\\"]]\""),
              "\"[[\\\"first\\\",\\\"second\\\",\\\"third\\\"],[\\\"first\\\",\\\"second\\\",\\\"third\\\"]]\"");
  });
}

TEST(ShellUi, NavigationRequestedDuringTheFirstLoadLandsOnce) {
  struct Case {
    bool redirect_root;
    std::vector<std::string> paths;
  };
  // A redirected navigation commits under another address than the one asked for; it
  // is still the navigation and must not be taken for a lost one and issued again.
  for (const Case& c : {Case{false, {"/"}}, Case{true, {"/", "/landing"}}}) {
    SCOPED_TRACE(c.redirect_root ? "redirected" : "direct");
    PageServer server("<!DOCTYPE html><html><head><title>backend</title></head><body></body></html>",
                      c.redirect_root);
    run_app([&](shell::AppHandle app) {
      auto window = app.get_window("main");
      ASSERT_TRUE(window);
      // Right away, as the supervisor does with a backend that is already listening:
      // the window's own first page has not even committed yet.
      ASSERT_TRUE(window->navigate(*shell::Url::parse(server.url())));
      EXPECT_EQ(wait_for_value(*window, "document.title", "\"backend\""), "\"backend\"");
      EXPECT_EQ(window->url(), c.redirect_root ? server.url() + "landing" : server.url());
      // Time for a repeated navigation to reach the server.
      std::this_thread::sleep_for(500ms);
    });
    EXPECT_EQ(server.paths(), c.paths);
  }
}

TEST(ShellUi, RemotePagesAreGrantedNothing) {
  // The remote page defines its own __SHELL__ so that a delivered event would show.
  PageServer server(
      "<!DOCTYPE html><html><head><title>remote</title><script>"
      "window.injected = typeof window.__SHELL__;"
      "window.got = 'none';"
      "window.__SHELL__ = { __dispatch: (e, p) => { window.got = p; } };"
      "window.outcomes = {};"
      "const post = (name, msg) => window.webkit.messageHandlers.shell.postMessage(msg)"
      "  .then(() => { window.outcomes[name] = 'ran'; }, (e) => { window.outcomes[name] = 'refused: ' + e.message; });"
      "post('listen', {cmd: 'event.listen', args: {event: 'backend-error', handler: 1}});"
      "post('create', {cmd: 'window.create', args: {label: 'evil', url: 'index.html'}});"
      "</script></head><body></body></html>");
  run_app(
      [&](shell::AppHandle app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        ASSERT_TRUE(window->navigate(*shell::Url::parse(server.url())));
        ASSERT_EQ(wait_for_value(*window, "document.title", "\"remote\""), "\"remote\"");
        EXPECT_EQ(*evaluate_sync(*window, "window.injected"), "\"undefined\"");
        EXPECT_EQ(wait_for_value(*window, "Object.keys(window.outcomes).length", "2"), "2");
        EXPECT_EQ(*evaluate_sync(*window, "window.outcomes.listen.startsWith('refused')"), "true");
        EXPECT_EQ(*evaluate_sync(*window, "window.outcomes.create.startsWith('refused')"), "true");
        EXPECT_FALSE(app.get_window("evil"));
        ASSERT_TRUE(app.emit("backend-error", "\"leak\""));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(*evaluate_sync(*window, "window.got"), "\"none\"");
      },
      /*grant_create=*/true);
}

void create_window_from_page(bool granted) {
  const std::string create =
      "window.created = 'pending';"
      "window.__SHELL__.window.create({label: 'second', url: 'plain.html'})"
      ".then(() => { window.created = 'ok'; }, (e) => { window.created = 'refused'; }); true";
  run_app(
      [&](shell::AppHandle app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        ASSERT_TRUE(evaluate_sync(*window, create));
        std::string expected = granted ? "\"ok\"" : "\"refused\"";
        EXPECT_EQ(wait_for_value(*window, "window.created", expected), expected);
        EXPECT_EQ(app.get_window("second").has_value(), granted);
        if (granted) {
          EXPECT_EQ(wait_for_value(*app.get_window("second"), "document.title", "\"plain\""), "\"plain\"");
        }
      },
      granted);
}

TEST(ShellUi, LocalPageCreatesWindowWhenGranted) { create_window_from_page(true); }

TEST(ShellUi, LocalPageCannotCreateWindowWithoutGrant) { create_window_from_page(false); }

TEST(ShellUi, CloseRequestRunsHooksInOrder) {
  Recorded recorded;
  int code = run_app(
      [&](shell::AppHandle app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->close());
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (app.get_window("main") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(app.get_window("main"));
        EXPECT_FALSE(window->navigate(*shell::Url::parse("app://localhost/")));
      },
      false,
      [&](const shell::WindowHandle& window, shell::WindowEvent& event) {
        if (event.kind() == shell::WindowEventKind::CloseRequested) recorded.add("close-requested:" + window.label());
        if (event.kind() == shell::WindowEventKind::Destroyed) recorded.add("destroyed:" + window.label());
      },
      [&](const shell::AppHandle&, shell::RunEvent& event) {
        if (event.kind() == shell::RunEventKind::Ready) recorded.add("ready");
        if (event.kind() == shell::RunEventKind::ExitRequested) recorded.add("exit-requested");
        if (event.kind() == shell::RunEventKind::Exit) recorded.add("exit");
      });
  EXPECT_EQ(code, 0);
  // The scenario's own exit request may come before or after the window's; the first
  // one ends the loop.
  ASSERT_GE(recorded.events.size(), 4u);
  EXPECT_EQ(recorded.events[0], "ready");
  EXPECT_EQ(recorded.events[1], "close-requested:main");
  EXPECT_EQ(recorded.events[2], "destroyed:main");
  EXPECT_EQ(recorded.events[3], "exit-requested");
  EXPECT_EQ(recorded.events.back(), "exit");
}

TEST(ShellUi, PreventedCloseKeepsTheWindow) {
  std::atomic<int> close_requests = 0;
  run_app(
      [&](shell::AppHandle app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->close());
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (close_requests == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(close_requests, 1);
        EXPECT_TRUE(app.get_window("main"));
      },
      false, [&](const shell::WindowHandle&, shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::CloseRequested) return;
        ++close_requests;
        event.prevent_close();
      });
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
