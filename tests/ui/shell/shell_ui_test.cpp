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

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include "drag_files.hpp"
#include "toolkit_probe.hpp"
#include "page_script.hpp"
#include "window_harness.hpp"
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

shell::Config test_config(std::vector<std::string> extra_grants = {}) {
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
  for (auto& grant : extra_grants) capability.permissions.push_back(std::move(grant));
  config.capabilities = {capability};
  return config;
}

using tarnwick::testing::evaluate_sync;
using tarnwick::testing::wait_for_value;
using tarnwick::testing::on_loop;
using tarnwick::testing::toplevel_titled;
using tarnwick::testing::web_view_in;

// Polls `condition` every 20 ms for up to 15 s.
template <class Condition>
bool wait_until(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A loopback HTTP server that answers every request with one page, or, when asked to,
// answers a request for "/" with a redirect to "/landing", or never answers the first
// request it gets. It keeps the path of every request it has seen. Each connection is
// served on its own thread: the web engine may open a connection ahead of need and send
// nothing on it for a long time, which must not hold up the request the page is waiting
// for.
class PageServer {
 public:
  enum class Mode { Answer, RedirectRoot, HoldFirst };
  explicit PageServer(std::string html, Mode mode = Mode::Answer) : html_(std::move(html)), mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "errno " << errno;
    EXPECT_EQ(listen(fd_, 8), 0) << "errno " << errno;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    {
      // Wakes the connections still waiting for a request.
      std::lock_guard lock(mutex_);
      for (int client : clients_) shutdown(client, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string localhost_url() const { return "http://localhost:" + std::to_string(port_) + "/"; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void accept_loop() {
    while (true) {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(client);
      connections_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    char buffer[4096];
    ssize_t got = read(client, buffer, sizeof buffer);
    if (got > 0) {
      std::string request(buffer, static_cast<std::size_t>(got));
      // "GET <path> HTTP/1.1"
      std::size_t start = request.find(' ');
      std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
      std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
      bool hold = false;
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        hold = mode_ == Mode::HoldFirst && paths_.size() == 1;
      }
      // Held until the client gives up or the server goes.
      if (hold) (void)read(client, buffer, sizeof buffer);
      std::string response =
          mode_ == Mode::RedirectRoot && path == "/"
              ? "HTTP/1.1 302 Found\r\nLocation: /landing\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
              : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(html_.size()) + "\r\n\r\n" + html_;
      if (!hold) (void)write(client, response.data(), response.size());
    }
    // Closed under the lock so that the destructor never shuts down a reused descriptor.
    std::lock_guard lock(mutex_);
    std::erase(clients_, client);
    close(client);
  }
  std::string html_;
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<int> clients_;
  std::vector<std::thread> connections_;
};

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Runs the test application with `scenario` on a driver thread; see window_harness.hpp.
int run_app(std::function<void(shell::AppHandle)> scenario, std::vector<std::string> extra_grants = {},
            shell::WindowEventHook window_hook = {}, shell::RunEventHook run_hook = {}) {
  shell::Builder builder;
  if (window_hook) builder.on_window_event(std::move(window_hook));
  return tarnwick::testing::run_window_app(
      std::move(builder), test_config(std::move(extra_grants)), [&](const shell::AppHandle& app) { scenario(app); },
      std::move(run_hook));
}

TEST(ShellUi, WindowFromConfiguration) {
  run_app([](const shell::AppHandle& app) {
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
  std::atomic<bool> spinning = true;
  run_app([&](const shell::AppHandle&) {
    // Keep the loop turning, as it does while a page loads, so that it often sits
    // between two iterations.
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
  });
  // The spinning source sees the flag once more and removes itself, so that it never
  // turns in another loop of this process.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, POSTS);
  EXPECT_EQ(elsewhere, 0);
}

TEST(ShellUi, PolicyAdmitsHashedScriptAndNoncedStyleOnly) {
  run_app([](const shell::AppHandle& app) {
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
  run_app([](const shell::AppHandle& app) {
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
    // The fence is an event the new page does listen for, sent after the one it must
    // not get; events reach a page in the order they were sent.
    ASSERT_TRUE(window->navigate(*shell::Url::parse("app://localhost/plain.html")));
    ASSERT_EQ(wait_for_value(*window, "document.title", "\"plain\""), "\"plain\"");
    ASSERT_TRUE(evaluate_sync(*window,
                              "window.got = 'untouched';"
                              "window.__SHELL__.event.listen('fence', () => { window.fenced = true; })"
                              ".then(() => { window.fence_ready = true; }); true"));
    ASSERT_EQ(wait_for_value(*window, "window.fence_ready === true", "true"), "true");
    ASSERT_TRUE(app.emit("backend-error", "\"late\""));
    ASSERT_TRUE(app.emit("fence", "null"));
    ASSERT_EQ(wait_for_value(*window, "window.fenced === true", "true"), "true");
    EXPECT_EQ(*evaluate_sync(*window, "window.got"), "\"untouched\"");
  });
}

TEST(ShellUi, RetainedEventsReachListenersThatSubscribeLater) {
  run_app([](const shell::AppHandle& app) {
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
                      c.redirect_root ? PageServer::Mode::RedirectRoot : PageServer::Mode::Answer);
    run_app([&](const shell::AppHandle& app) {
      auto window = app.get_window("main");
      ASSERT_TRUE(window);
      // Right away, as the supervisor does with a backend that is already listening:
      // the window's own first page has not even committed yet.
      ASSERT_TRUE(window->navigate(*shell::Url::parse(server.url())));
      EXPECT_EQ(wait_for_value(*window, "document.title", "\"backend\""), "\"backend\"");
      EXPECT_EQ(window->url(), c.redirect_root ? server.url() + "landing" : server.url());
      // The fence: a repeat is issued on the loop's turn after the first commit, which
      // lies behind this evaluation; a navigation issued now starts after any repeat.
      ASSERT_TRUE(evaluate_sync(*window, "true"));
      ASSERT_TRUE(window->navigate(*shell::Url::parse(server.url() + "fence")));
      EXPECT_TRUE(wait_until([&] { return !server.paths().empty() && server.paths().back() == "/fence"; }));
    });
    auto expected = c.paths;
    expected.push_back("/fence");
    EXPECT_EQ(server.paths(), expected);
  }
}

// A navigation issued before the first commit that goes nowhere (the engine has been
// seen to drop one under load; here the server never answers it) is issued again, and
// the window does not stay on its first page.
TEST(ShellUi, AFirstNavigationThatGoesNowhereIsIssuedAgain) {
  PageServer server("<!DOCTYPE html><html><head><title>backend</title></head><body></body></html>",
                    PageServer::Mode::HoldFirst);
  run_app([&](const shell::AppHandle& app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->navigate(*shell::Url::parse(server.url())));
    EXPECT_EQ(wait_for_value(*window, "document.title", "\"backend\""), "\"backend\"");
  });
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/", "/"}));
}

TEST(ShellUi, BackendPagesSeeTheInterfaceAndAreGrantedNothing) {
  // Every event handed to a page goes through the interface's table of handlers, a
  // Map; counting the page's Map iterations shows a delivered event even when no
  // listener of the page was accepted.
  PageServer server(
      "<!DOCTYPE html><html><head><title>remote</title><script>"
      "window.injected = typeof window.__SHELL__;"
      "window.dispatches = 0; window.got = 'none';"
      "const iterate = Map.prototype[Symbol.iterator];"
      "Map.prototype[Symbol.iterator] = function () { window.dispatches++; return iterate.call(this); };"
      "window.outcomes = {};"
      "const settle = (name, promise) => promise"
      "  .then(() => { window.outcomes[name] = 'ran'; }, (e) => { window.outcomes[name] = 'refused: ' + e.message; });"
      "const api = window.__SHELL__;"
      "settle('listen', api.event.listen('backend-error', (e) => { window.got = e.payload; }));"
      "settle('create', api.window.create({label: 'evil', url: 'index.html'}));"
      "settle('name', api.app.getName());"
      "window.handler = typeof (window.webkit && window.webkit.messageHandlers"
      "  && window.webkit.messageHandlers.shell);"
      "</script></head><body></body></html>");
  run_app(
      [&](const shell::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        // The backend's address, as the launcher hands the window over to it.
        ASSERT_TRUE(window->navigate(*shell::Url::parse(server.localhost_url())));
        ASSERT_EQ(wait_for_value(*window, "document.title", "\"remote\""), "\"remote\"");
        EXPECT_EQ(*evaluate_sync(*window, "window.injected"), "\"object\"");
        // The message handler is in a script world of the shell's, which no script of
        // this page can reach.
        EXPECT_EQ(*evaluate_sync(*window, "window.handler"), "\"undefined\"");
        EXPECT_EQ(wait_for_value(*window, "Object.keys(window.outcomes).length", "3"), "3");
        const std::string outcomes = "JSON.stringify(Object.keys(window.outcomes).sort().reduce("
                                     "(o, k) => { o[k] = window.outcomes[k]; return o; }, {}))";
        EXPECT_EQ(*evaluate_sync(*window, outcomes),
                  nlohmann::json(nlohmann::json({{"listen", "refused: command refused: not a local page"},
                                                 {"create", "refused: command refused: not a local page"},
                                                 {"name", "refused: command refused: not a local page"}})
                                     .dump())
                      .dump());
        EXPECT_FALSE(app.get_window("evil"));
        ASSERT_TRUE(app.emit("backend-error", "\"leak\""));
        ASSERT_TRUE(app.emit_retained("backend-error", "\"kept\""));
        // An event handed to the page would be run before this later script.
        EXPECT_EQ(*evaluate_sync(*window, "JSON.stringify([window.got, window.dispatches])"), "\"[\\\"none\\\",0]\"");
      },
      {"window:allow-create"});
}

void create_window_from_page(bool granted) {
  std::vector<std::string> grants;
  if (granted) grants.push_back("window:allow-create");
  const std::string create =
      "window.created = 'pending';"
      "window.__SHELL__.window.create({label: 'second', url: 'plain.html'})"
      ".then(() => { window.created = 'ok'; }, (e) => { window.created = 'refused'; }); true";
  run_app(
      [&](const shell::AppHandle& app) {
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
      grants);
}

TEST(ShellUi, LocalPageCreatesWindowWhenGranted) { create_window_from_page(true); }

TEST(ShellUi, LocalPageCannotCreateWindowWithoutGrant) { create_window_from_page(false); }

// Runs `body` (an async function of the page, given the interface as `api`) and
// waits for what it returns, as JSON text, or for the error it throws, as
// {"error": message}.
std::string run_in_page_async(const shell::WindowHandle& window, const std::string& body) {
  const std::string script =
      "window.__done = undefined; (async (api) => {" + body +
      "})(window.__SHELL__).then((v) => { window.__done = JSON.stringify(v === undefined ? null : v); },"
      " (e) => { window.__done = JSON.stringify({error: String(e && e.message)}); }); true";
  if (!evaluate_sync(window, script)) return "script failed";
  std::string done = wait_for_value(window, "window.__done !== undefined", "true");
  if (done != "true") return "no answer: " + done;
  auto value = evaluate_sync(window, "window.__done");
  return value ? *value : value.error().text;
}

TEST(ShellUi, EveryPageCommandAnswersWithItsResult) {
  run_app(
      [](const shell::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        auto json_text = [](const std::string& value) { return nlohmann::json(value).dump(); };

        EXPECT_EQ(run_in_page_async(*window, "return api.window.title();"), json_text("\"Shell Test\""));
        EXPECT_EQ(run_in_page_async(*window, "return api.window.setTitle('Renamed \u2014 by the page');"), "\"null\"");
        EXPECT_EQ(window->title(), "Renamed \u2014 by the page");
        EXPECT_EQ(run_in_page_async(*window, "return api.window.title();"), json_text("\"Renamed \u2014 by the page\""));
        // The order of an object's keys does not survive the way to the page in every
        // run, so the size is compared as an object.
        auto size = nlohmann::json::parse(run_in_page_async(*window, "return api.window.innerSize();"));
        ASSERT_TRUE(size.is_string()) << size;
        EXPECT_EQ(nlohmann::json::parse(size.get<std::string>()), (nlohmann::json{{"width", 1440}, {"height", 900}}));
        EXPECT_EQ(run_in_page_async(*window, "return api.webview.url();"),
                  json_text("\"app://localhost/loading/index.html\""));
        EXPECT_EQ(run_in_page_async(*window, "return api.app.getName();"), json_text("\"Shell Test\""));
        EXPECT_EQ(run_in_page_async(*window, "return api.app.getVersion();"), json_text("\"1.0.0\""));

        // A page's own event reaches its listeners, payload and all; after unlisten the
        // listener gets nothing more. The fence is a second event that a listener still
        // subscribed does get, sent after the one that must not arrive.
        EXPECT_EQ(run_in_page_async(*window,
                                    "window.pings = []; window.fences = 0;"
                                    "window.stop = await api.event.listen('ping', (e) => pings.push(e.payload));"
                                    "await api.event.listen('fence', () => { fences++; });"
                                    "await api.event.emit('ping', {n: 1, text: '</script>', list: [true, null]});"
                                    "return true;"),
                  "\"true\"");
        const std::string ping = "JSON.stringify(window.pings.map((p) => [p.n, p.text, p.list]))";
        EXPECT_EQ(wait_for_value(*window, ping, json_text("[[1,\"</script>\",[true,null]]]")),
                  json_text("[[1,\"</script>\",[true,null]]]"));
        EXPECT_EQ(run_in_page_async(*window,
                                    "await window.stop(); await api.event.emit('ping', 2);"
                                    "await api.event.emit('fence', null); return true;"),
                  "\"true\"");
        EXPECT_EQ(wait_for_value(*window, "window.fences", "1"), "1");
        EXPECT_EQ(*evaluate_sync(*window, "window.pings.length"), "1");
      },
      {"window:allow-set-title", "webview:default"});
}

TEST(ShellUi, WrongArgumentsAreAnsweredWithAnErrorAndNothingRuns) {
  run_app(
      [](const shell::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        struct Case {
          const char* call;
          const char* error;
        };
        const Case cases[] = {
            // The reproduction from the field, which used to abort the whole program.
            {"api.window.create({label: 'x', width: 'big'})", "window.create: expected a number for width"},
            {"api.window.create({label: 'x', height: 1e9})", "window.create: height must be between 1 and 16384"},
            {"api.window.create({label: 'x', width: 0.5})", "window.create: expected a whole number for width"},
            {"api.window.create({label: 'x', title: {}})", "window.create: expected text for title"},
            {"api.window.create({label: 'x', url: 'file:///etc/passwd'})",
             "window.create: unsupported window URL scheme: file"},
            {"api.window.create({})", "window.create: missing argument 'label'"},
            {"api.invoke('window.set_title', {title: 42})", "window.set_title: expected text for title"},
            {"api.invoke('event.listen', {event: 'e', handler: 'one'})", "event.listen: expected a number for handler"},
            {"api.invoke('event.emit', {event: ['e']})", "event.emit: expected text for event"},
            {"api.invoke('window.title', 'not an object')", "expected an object of arguments"},
            {"api.invoke('window.create', {label: 'main'})", "a window labelled 'main' already exists"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.call);
          EXPECT_EQ(run_in_page_async(*window, std::string("return await ") + c.call + ";"),
                    nlohmann::json(nlohmann::json({{"error", c.error}}).dump()).dump());
        }
        EXPECT_FALSE(app.get_window("x"));
        EXPECT_EQ(window->title(), "Shell Test");
        // The page and the shell carry on.
        EXPECT_EQ(run_in_page_async(*window, "return api.app.getName();"), "\"\\\"Shell Test\\\"\"");
      },
      {"window:allow-create", "window:allow-set-title"});
}

#if defined(TARNWICK_GTK4)
// The drop target the shell put on the window for files, if any.
GtkDropTarget* file_drop_target(GtkWindow* window) {
  GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window));
  GtkDropTarget* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(controllers) && found == nullptr; ++i) {
    auto* controller = GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i));
    if (GTK_IS_DROP_TARGET(controller) &&
        gtk_event_controller_get_propagation_phase(controller) == GTK_PHASE_CAPTURE) {
      const GType* types = nullptr;
      gsize count = 0;
      types = gdk_content_formats_get_gtypes(gtk_drop_target_get_formats(GTK_DROP_TARGET(controller)), &count);
      if (count == 1 && types[0] == GDK_TYPE_FILE_LIST) found = GTK_DROP_TARGET(controller);
    }
    g_object_unref(controller);
  }
  g_object_unref(controllers);
  return found;
}

TEST(ShellUi, DroppedFilesAreTheShellsAndThePageStays) {
  Recorded recorded;
  run_app(
      [&](const shell::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        ASSERT_TRUE(evaluate_sync(*window, "window.same_document = true; true"));
        // A real file list, as the toolkit hands a drop of two files to the window's
        // drop target; one name has a space and a non-ASCII letter.
        bool handled = on_loop([] {
          GtkWindow* toplevel = toplevel_titled("Shell Test");
          GtkDropTarget* target = toplevel ? file_drop_target(toplevel) : nullptr;
          if (target == nullptr) return false;
          GSList* files = nullptr;
          files = g_slist_append(files, g_file_new_for_path("/tmp/report.csv"));
          files = g_slist_append(files, g_file_new_for_path("/tmp/qu\xC3\xA4rterly data.html"));
          GValue value = G_VALUE_INIT;
          g_value_init(&value, GDK_TYPE_FILE_LIST);
          g_value_take_boxed(&value, gdk_file_list_new_from_list(files));
          g_slist_free_full(files, g_object_unref);
          gboolean drop_handled = FALSE;
          g_signal_emit_by_name(target, "drop", &value, 10.0, 10.0, &drop_handled);
          g_value_unset(&value);
          return drop_handled == TRUE;
        });
        EXPECT_TRUE(handled);
        // The window event came from inside the drop; the page is the same document.
        EXPECT_EQ(*evaluate_sync(*window, "window.same_document === true && document.title"), "\"test index\"");
        EXPECT_EQ(window->url(), "app://localhost/loading/index.html");
      },
      {},
      [&](const shell::WindowHandle& window, shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::DragDrop) return;
        std::string line = "drop:" + window.label();
        for (const auto& path : event.paths) line += "|" + path.string();
        recorded.add(line);
      });
  EXPECT_EQ(recorded.events, std::vector<std::string>{"drop:main|/tmp/report.csv|/tmp/qu\xC3\xA4rterly data.html"});
}

#endif  // GTK 4's drop target; a real drag below goes through either toolkit.

TEST(ShellUi, AFileDraggedOntoTheShellsOwnPageIsTheShellsAndNotThePages) {
  char file[] = "/tmp/tarnwick-dragged-XXXXXX.csv";
  int fd = ::mkstemps(file, 4);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Recorded recorded;
  run_app(
      [&](const shell::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
        // The page would take any drop it were given.
        ASSERT_TRUE(evaluate_sync(*window, "window.same_document = true; window.page_drops = 0;"
                                           "addEventListener('dragover', (event) => event.preventDefault(), true);"
                                           "addEventListener('drop', () => window.page_drops++, true); true"));
        // Dragged from another program's window, as from a file manager.
        tarnwick::testing::DragSource source({file});
        ASSERT_TRUE(source.place());
        ASSERT_TRUE(source.drag_onto("^Shell Test$", 300, 300));
        EXPECT_TRUE(wait_until([&] {
          std::lock_guard lock(recorded.mutex);
          return !recorded.events.empty();
        }));
        // Time for a drop the page might have been given after all.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(*evaluate_sync(*window, "window.same_document === true && window.page_drops"), "0");
        EXPECT_EQ(window->url(), "app://localhost/loading/index.html");
      },
      {},
      [&](const shell::WindowHandle& window, shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::DragDrop) return;
        std::string line = "drop:" + window.label();
        for (const auto& path : event.paths) line += "|" + path.string();
        recorded.add(line);
      });
  EXPECT_EQ(recorded.events, std::vector<std::string>{std::string("drop:main|") + file});
  EXPECT_EQ(std::remove(file), 0);
}

TEST(ShellUi, AFileTheEngineWouldOpenByItselfIsRefused) {
  char file[] = "/tmp/tarnwick-dropped-XXXXXX.html";
  int fd = ::mkstemps(file, 5);
  ASSERT_GE(fd, 0);
  const std::string html = "<!DOCTYPE html><title>dropped</title>";
  ASSERT_EQ(::write(fd, html.data(), html.size()), static_cast<ssize_t>(html.size()));
  ::close(fd);
  const std::string file_uri = std::string("file://") + file;
  run_app([&](const shell::AppHandle& app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
    ASSERT_TRUE(evaluate_sync(*window, "window.same_document = true; true"));
    // What the web view does with a file dropped on it: it loads the file in place of
    // the page, a navigation that no link click started. The engine shows the address
    // asked for at once, and goes back to the page's own once the navigation has been
    // refused; allowed, it would go on to show the file ("dropped").
    auto view_state = [] {
      return on_loop([] {
        auto* view = web_view_in(GTK_WIDGET(toplevel_titled("Shell Test")));
        const char* uri = webkit_web_view_get_uri(view);
        return std::string(uri ? uri : "") + (webkit_web_view_is_loading(view) ? " loading" : "");
      });
    };
    EXPECT_EQ(on_loop([&] {
                auto* view = web_view_in(GTK_WIDGET(toplevel_titled("Shell Test")));
                webkit_web_view_load_uri(view, file_uri.c_str());
                const char* uri = webkit_web_view_get_uri(view);
                return std::string(uri ? uri : "");
              }),
              file_uri);
    EXPECT_TRUE(wait_until([&] { return view_state() != file_uri + " loading" && view_state() != file_uri; }))
        << view_state();
    EXPECT_EQ(view_state(), "app://localhost/loading/index.html");
    EXPECT_EQ(*evaluate_sync(*window, "window.same_document === true && document.title"), "\"test index\"");
  });
  EXPECT_EQ(std::remove(file), 0);
}

// Weak references to the toolkit objects behind an application's window, taken on the
// event loop; after the loop has ended every one of them must read null.
struct NativeObjects {
  GWeakRef refs[5];
  NativeObjects() {
    for (auto& ref : refs) g_weak_ref_init(&ref, nullptr);
  }
  ~NativeObjects() {
    for (auto& ref : refs) g_weak_ref_clear(&ref);
  }
  void watch(GtkWindow* window) {
    auto* view = web_view_in(GTK_WIDGET(window));
    GObject* objects[] = {G_OBJECT(gtk_window_get_application(window)), G_OBJECT(webkit_web_view_get_context(view)),
                          G_OBJECT(shell::detail::session_of(view)), G_OBJECT(view), G_OBJECT(window)};
    for (std::size_t i = 0; i < std::size(objects); ++i) g_weak_ref_set(&refs[i], objects[i]);
  }
  std::vector<std::string> alive() {
    const char* names[] = {"application", "web context", "network session", "web view", "window"};
    std::vector<std::string> living;
    for (std::size_t i = 0; i < std::size(refs); ++i) {
      if (GObject* object = static_cast<GObject*>(g_weak_ref_get(&refs[i]))) {
        living.push_back(names[i]);
        g_object_unref(object);
      }
    }
    return living;
  }
  // What is still alive once the loop has run the work an ended application left on it.
  // The engine lets go of a view from callbacks of its own, some of them timed, which a
  // loaded machine can hold back; a leaked object stays alive through the whole wait.
  std::vector<std::string> alive_after_the_loop() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!alive().empty() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    }
    return alive();
  }
};

TEST(ShellUi, TwoAppsInOneProcessReleaseTheirObjectsAndKeepApart) {
  NativeObjects first;
  NativeObjects second;
  int code = run_app([&](const shell::AppHandle& app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    ASSERT_EQ(wait_for_value(*window, "window.listening === true", "true"), "true");
    EXPECT_TRUE(on_loop([&] {
      first.watch(toplevel_titled("Shell Test"));
      return true;
    }));
    ASSERT_TRUE(app.emit_retained("backend-error", "\"first app only\""));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first.alive_after_the_loop(), std::vector<std::string>{});

  code = run_app([&](const shell::AppHandle& app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window);
    // The kept event of the first application does not reach the second one's page;
    // the second's own does, after it.
    ASSERT_TRUE(app.emit_retained("backend-error", "\"second app\""));
    EXPECT_EQ(wait_for_value(*window, "JSON.stringify(window.got)", "\"[\\\"second app\\\"]\""),
              "\"[\\\"second app\\\"]\"");
    EXPECT_TRUE(on_loop([&] {
      second.watch(toplevel_titled("Shell Test"));
      return true;
    }));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(second.alive_after_the_loop(), std::vector<std::string>{});
}

TEST(ShellUi, CloseRequestRunsHooksInOrder) {
  Recorded recorded;
  int code = run_app(
      [&](shell::AppHandle app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->close());
        EXPECT_TRUE(wait_until([&] { return !app.get_window("main"); }));
        EXPECT_FALSE(window->navigate(*shell::Url::parse("app://localhost/")));
      },
      {},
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
      [&](const shell::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->close());
        // The fence: this script is run after the close request has been handled, and
        // a window that was going to close would be gone by then.
        EXPECT_TRUE(evaluate_sync(*window, "true"));
        EXPECT_EQ(close_requests, 1);
        EXPECT_TRUE(app.get_window("main"));
      },
      {}, [&](const shell::WindowHandle&, shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::CloseRequested) return;
        ++close_requests;
        event.prevent_close();
      });
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // As the launcher does at its entry, before any thread: the windows are drawn the way
  // the launcher draws them on this machine.
  shell::prepare_process();
  return RUN_ALL_TESTS();
}
