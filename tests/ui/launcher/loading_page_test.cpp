// The compiled-in configuration and loading page in a real window, with the launcher's
// own event sender driven from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <regex>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "page_script.hpp"
#include "window_harness.hpp"

namespace {

using tarnwick::testing::evaluate_sync;
using tarnwick::testing::wait_for_value;

// Runs the launcher's configuration in a real window, with `scenario` on a driver
// thread in place of the backend supervisor, once the loading page has loaded (the view
// shows an empty document of its own until then).
void run_with_loading_page(const std::function<void(const shell::AppHandle&, const shell::WindowHandle&)>& scenario) {
  shell::Builder builder;
  builder.manage<tarnwick::BackendChild>();
  EXPECT_EQ(tarnwick::testing::run_with_window(std::move(builder), tarnwick::generated_config(), "main",
                                               "document.readyState === 'complete' && !!document.getElementById('error')",
                                               scenario),
            0);
}

TEST(LoadingPage, ServedWithTheConfiguredPolicyItsHashAndAFreshNonce) {
  run_with_loading_page([](const shell::AppHandle&, const shell::WindowHandle& window) {
    EXPECT_EQ(window.url(), "app://localhost/loading/index.html");
    // The page asks for itself again under each path the start page may take.
    const std::string fetch_policy =
        "window.policies = {};"
        "for (const p of ['/loading/index.html', '/index.html', '/']) {"
        "  fetch(p).then(r => r.text().then(t => {"
        "    window.policies[p] = [r.headers.get('Content-Security-Policy'), t.includes('Starting up')];"
        "  }), e => { window.policies[p] = ['error ' + e, false]; });"
        "} true";
    ASSERT_TRUE(evaluate_sync(window, fetch_policy));
    EXPECT_EQ(wait_for_value(window, "Object.keys(window.policies).length", "3"), "3");
    std::regex expected(
        "default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; connect-src 'self' http://localhost:\\* "
        "https://errors\\.tarnwick\\.app https://objects\\.tarnwick\\.app; img-src 'self' data: blob:; "
        "style-src 'self' 'unsafe-inline' 'nonce-([A-Za-z0-9+/=]{24})'; font-src 'self' data:;");
    std::set<std::string> nonces;
    for (const char* path : {"/loading/index.html", "/index.html", "/"}) {
      auto policy = evaluate_sync(window, std::string("window.policies['") + path + "'][0]");
      auto is_page = evaluate_sync(window, std::string("window.policies['") + path + "'][1]");
      ASSERT_TRUE(policy && is_page);
      EXPECT_EQ(*is_page, "true") << path;
      std::string text = policy->substr(1, policy->size() - 2);
      std::smatch match;
      EXPECT_TRUE(std::regex_match(text, match, expected)) << text;
      if (match.size() > 1) nonces.insert(match[1]);
    }
    EXPECT_EQ(nonces.size(), 3u);
    // The nonce admitted the style sheet, and the page's background is the colour the
    // window shows before the page paints: one shade from the first frame on.
    const auto background = tarnwick::generated_config().windows[0].background;
    ASSERT_TRUE(background);
    EXPECT_EQ(*evaluate_sync(window, "getComputedStyle(document.body).backgroundColor"),
              "\"rgb(" + std::to_string(background->red) + ", " + std::to_string(background->green) + ", " +
                  std::to_string(background->blue) + ")\"");
  });
}

TEST(LoadingPage, ShowsTheStartingState) {
  run_with_loading_page([](const shell::AppHandle&, const shell::WindowHandle& window) {
    EXPECT_EQ(window.title(), "Tarnwick");
    EXPECT_EQ(*evaluate_sync(window, "document.querySelector('.logo').textContent"), "\"Tarnwick\"");
    EXPECT_EQ(*evaluate_sync(window, "document.querySelector('.status').textContent"), "\"Starting up\u2026\"");
    EXPECT_EQ(*evaluate_sync(window, "getComputedStyle(document.querySelector('.spinner')).animationName"), "\"spin\"");
    EXPECT_EQ(*evaluate_sync(window, "getComputedStyle(document.getElementById('error')).display"), "\"none\"");
    EXPECT_EQ(*evaluate_sync(window, "[innerWidth, innerHeight].join('x')"), "\"1440x900\"");
  });
}

TEST(LoadingPage, BackendErrorsTurnThePageToFailedAsText) {
  run_with_loading_page([](const shell::AppHandle& app, const shell::WindowHandle& window) {
    const std::string state =
        "JSON.stringify([getComputedStyle(document.querySelector('.spinner')).display,"
        " document.querySelector('.status').textContent,"
        " getComputedStyle(document.getElementById('error')).display,"
        " document.getElementById('error').textContent,"
        " document.getElementById('error').children.length])";
    auto expect_failed_with = [&](const std::string& message_json) {
      std::string expected = "[\"none\",\"Failed to start\",\"block\"," + message_json + ",0]";
      std::string quoted = nlohmann::json(expected).dump();
      EXPECT_EQ(wait_for_value(window, state, quoted), quoted);
    };
    // The supervisor sends from its own thread; so does this driver.
    ASSERT_TRUE(tarnwick::emit_backend_error(app, "Cannot start backend: <b>bold</b> \"quoted\" \\ back\nslash"));
    expect_failed_with("\"Cannot start backend: <b>bold</b> \\\"quoted\\\" \\\\ back\\nslash\"");
    ASSERT_TRUE(tarnwick::emit_backend_error(app, "Backend did not start in time."));
    expect_failed_with("\"Backend did not start in time.\"");
    ASSERT_TRUE(tarnwick::emit_backend_error(app, ""));
    expect_failed_with("\"\"");
  });
}

TEST(LoadingPage, AWrongArgumentIsAnsweredOnThePageAndTheLauncherCarriesOn) {
  // The reproduction from the field: this call from the loading page used to abort
  // the launcher. The loading page is granted window creation, so the arguments are
  // what is judged.
  run_with_loading_page([](const shell::AppHandle& app, const shell::WindowHandle& window) {
    ASSERT_TRUE(evaluate_sync(window,
                              "window.outcome = 'pending';"
                              "window.__SHELL__.window.create({label: 'x', width: 'big'})"
                              ".then(() => { window.outcome = 'created'; }, (e) => { window.outcome = e.message; });"
                              " true"));
    EXPECT_EQ(wait_for_value(window, "window.outcome", "\"window.create: expected a number for width\""),
              "\"window.create: expected a number for width\"");
    EXPECT_FALSE(app.get_window("x"));
    // Still running: a failure sent now still reaches the page.
    ASSERT_TRUE(tarnwick::emit_backend_error(app, "still here"));
    EXPECT_EQ(wait_for_value(window, "document.getElementById('error').textContent", "\"still here\""),
              "\"still here\"");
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
