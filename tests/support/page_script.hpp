// Reading a window's page from a test thread while the event loop runs elsewhere.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/shell.hpp"

namespace tarnwick::testing {

// Runs a script in the window's page and waits for its result, as JSON text.
inline shell::Result<std::string> evaluate_sync(const shell::WindowHandle& window, std::string script,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto promise = std::make_shared<std::promise<shell::Result<std::string>>>();
  auto future = promise->get_future();
  auto started =
      window.evaluate(std::move(script), [promise](shell::Result<std::string> r) { promise->set_value(std::move(r)); });
  if (!started) return std::unexpected(started.error());
  if (future.wait_for(limit) != std::future_status::ready) return shell::fail("evaluation timed out");
  return future.get();
}

// Evaluates `script` every 50 ms until it yields `expected` (JSON text) or the time is
// up; returns the last value, so a failed comparison shows what the page had instead.
inline std::string wait_for_value(const shell::WindowHandle& window, const std::string& script,
                                  const std::string& expected,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = evaluate_sync(window, script);
    last = value ? *value : "error: " + value.error().text;
    if (last == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

}  // namespace tarnwick::testing
