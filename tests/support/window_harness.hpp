// One application of the shell in a real window, driven from a second thread the way
// the launcher's supervisor drives it: the scenario starts once the setup hook has run
// (the configured windows exist), and the event loop ends when the scenario returns.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "page_script.hpp"
#include "shell/shell.hpp"

namespace tarnwick::testing {

using Scenario = std::function<void(const shell::AppHandle&)>;

// Builds the application from `builder` (its state and window hook already set) and
// `config`, runs `scenario` on a driver thread, and returns the loop's exit code, or -1
// when the build failed.
inline int run_window_app(shell::Builder builder, shell::Config config, const Scenario& scenario,
                          shell::RunEventHook run_hook = {}) {
  std::thread driver;
  builder.setup([&](const shell::AppHandle& app) -> shell::Result<> {
    driver = std::thread([app, scenario] {
      scenario(app);
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(std::move(config));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().text);
  if (!app) return -1;
  int code = app->run_return(run_hook ? std::move(run_hook) : [](const shell::AppHandle&, shell::RunEvent&) {});
  driver.join();
  return code;
}

// Like run_window_app, for a scenario about one window: it starts once the window
// `label` shows a page on which `ready` (a script) yields true.
inline int run_with_window(shell::Builder builder, shell::Config config, const std::string& label,
                           const std::string& ready,
                           const std::function<void(const shell::AppHandle&, const shell::WindowHandle&)>& scenario) {
  return run_window_app(std::move(builder), std::move(config), [&](const shell::AppHandle& app) {
    auto window = app.get_window(label);
    ASSERT_TRUE(window) << "no window '" << label << "'";
    // The view shows an empty document until the configured page has committed.
    ASSERT_EQ(wait_for_value(*window, "!!(" + ready + ")", "true"), "true") << ready;
    scenario(app, *window);
  });
}

}  // namespace tarnwick::testing
