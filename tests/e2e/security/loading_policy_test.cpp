// The loading page's policy against content that tries to get in, in a real window with
// the compiled-in configuration, and a failure text full of markup sent the way the
// supervisor sends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "launcher_process.hpp"
#include "window_harness.hpp"

namespace tarnwick::testing {
namespace {

using nlohmann::json;

json evaluate(const shell::WindowHandle& window, const std::string& script) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  auto posted = window.evaluate(script, [promise](shell::Result<std::string> value) {
    promise->set_value(value ? std::optional(*value) : std::nullopt);
  });
  if (!posted || result.wait_for(10s) != std::future_status::ready) return nullptr;
  auto text = result.get();
  return text ? json::parse(*text, nullptr, false) : json(nullptr);
}

void run_with_loading_page(const std::function<void(const shell::AppHandle&, const shell::WindowHandle&)>& scenario) {
  shell::Builder builder;
  builder.manage<BackendChild>();
  // The view shows an empty document until the loading page has committed.
  EXPECT_EQ(run_with_window(std::move(builder), generated_config(), "main",
                            "document.readyState === 'complete' && !!window.__SHELL__ && "
                            "!!document.getElementById('error')",
                            scenario),
            0);
}

// A loopback HTTP server that records the requests it gets: the fake backend itself.
class RecordingServer {
 public:
  RecordingServer() {
    char pattern[] = "/tmp/tarnwick-policy-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::string record = "TNWK_FAKE_RECORD=" + dir_ + "/record";
    std::string path = FAKE_BACKEND_PATH;
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {record.data(), nullptr};
    ::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp);
    wait_until([&] { return this->record().find("listening ") != std::string::npos; }, 10s);
    auto at = this->record().find("listening ");
    if (at != std::string::npos) port_ = std::stoi(this->record().substr(at + 10));
  }
  ~RecordingServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string record() const { return read_text_file(dir_ + "/record"); }
  int port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(LoadingPolicy, RefusesUnhashedScriptsUnnoncedStylesForeignConnectionsAndImages) {
  RecordingServer server;
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  run_with_loading_page([&](const shell::AppHandle&, const shell::WindowHandle& window) {
    // Scripts that the native side runs are not subject to the page's policy; what they
    // add to the page is.
    const std::string attack =
        "window.__violations = [];"
        "document.addEventListener('securitypolicyviolation', e => __violations.push(e.effectiveDirective));"
        "const s = document.createElement('script'); s.textContent = 'window.__inline_ran = true;';"
        "document.body.appendChild(s);"
        "const st = document.createElement('style'); st.textContent = '.logo { color: rgb(1, 2, 3) }';"
        "document.head.appendChild(st);"
        "window.__outcome = {};"
        "fetch('http://127.0.0.1:" + port + "/foreign', {mode: 'no-cors'}).then(() => __outcome.foreign = 'loaded',"
        "  () => __outcome.foreign = 'refused');"
        "fetch('http://localhost:" + port + "/allowed', {mode: 'no-cors'}).then(() => __outcome.allowed = 'loaded',"
        "  () => __outcome.allowed = 'refused');"
        "const img = new Image(); img.onload = () => __outcome.image = 'loaded';"
        "img.onerror = () => __outcome.image = 'refused'; img.src = 'http://localhost:" + port + "/pixel.png';"
        "document.body.appendChild(img); true";
    ASSERT_EQ(evaluate(window, attack), true);
    EXPECT_TRUE(wait_until([&] { return evaluate(window, "Object.keys(__outcome).length") == 3; }, 10s));
    json outcome = evaluate(window, "JSON.stringify(__outcome)");
    ASSERT_TRUE(outcome.is_string());
    // The connection that connect-src allows shows the server works; nothing else
    // reached it.
    EXPECT_EQ(json::parse(outcome.get<std::string>()),
              json({{"foreign", "refused"}, {"allowed", "loaded"}, {"image", "refused"}}));
    EXPECT_NE(server.record().find("request GET /allowed "), std::string::npos) << server.record();
    EXPECT_EQ(server.record().find("/foreign"), std::string::npos);
    EXPECT_EQ(server.record().find("/pixel.png"), std::string::npos);

    EXPECT_EQ(evaluate(window, "window.__inline_ran === undefined"), true);
    EXPECT_NE(evaluate(window, "getComputedStyle(document.querySelector('.logo')).color"), "rgb(1, 2, 3)");
    json violations = evaluate(window, "JSON.stringify([...new Set(__violations)].sort())");
    ASSERT_TRUE(violations.is_string());
    EXPECT_EQ(json::parse(violations.get<std::string>()),
              json({"connect-src", "img-src", "script-src-elem", "style-src-elem"}));
  });
}

TEST(LoadingPolicy, AFailureFullOfMarkupIsShownAsText) {
  const std::string hostile =
      "Cannot start backend: <img src=x onerror=\"window.__xss=1\"><script>window.__xss=2</script>"
      "<b>bold</b> &amp; <iframe src=\"javascript:parent.__xss=3\"></iframe>";
  run_with_loading_page([&](const shell::AppHandle& app, const shell::WindowHandle& window) {
    // A failure is kept for a listener that subscribes later, so the page needs no
    // time to get ready for it.
    ASSERT_TRUE(emit_backend_error(app, hostile));
    EXPECT_TRUE(wait_until([&] { return evaluate(window, "document.getElementById('error').textContent") == hostile; },
                           10s));
    // Markup that had been parsed would be elements now; with none, nothing of it can
    // run later either.
    EXPECT_EQ(evaluate(window, "document.getElementById('error').children.length"), 0);
    EXPECT_EQ(evaluate(window, "document.querySelectorAll('img, iframe').length"), 0);
    EXPECT_EQ(evaluate(window, "window.__xss === undefined"), true);
  });
}

}  // namespace
}  // namespace tarnwick::testing
