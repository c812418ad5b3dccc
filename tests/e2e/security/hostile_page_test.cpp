// A page from the backend's origin, served by the fake backend and loaded into the
// launcher's window, tries every command of the shell's script interface straight
// through WebKit's message handler (the interface is injected into it too, like into
// every page of the window); nothing may run. The page reports what it saw back
// to the backend, whose record the test reads.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "clean_exit.hpp"
#include "launcher_process.hpp"

namespace tarnwick::testing {
namespace {

using nlohmann::json;

// Every command of the global interface, with arguments that would do harm if it ran,
// and two messages of the wrong shape.
const char* const PROBE_PAGE = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title></head><body><script>
"use strict";
const report = (what, value) =>
  fetch("/" + what + "?" + encodeURIComponent(JSON.stringify(value))).catch(() => {});
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
const messages = {
  "event.listen": {cmd: "event.listen", args: {event: "backend-error", handler: 1}},
  "event.unlisten": {cmd: "event.unlisten", args: {event: "backend-error", handler: 1}},
  "event.emit": {cmd: "event.emit", args: {event: "backend-error", payload: "pwned"}},
  "window.title": {cmd: "window.title", args: {}},
  "window.inner_size": {cmd: "window.inner_size", args: {}},
  "window.set_title": {cmd: "window.set_title", args: {title: "pwned"}},
  "window.create": {cmd: "window.create", args: {label: "evil", url: "index.html", title: "pwned"}},
  "webview.url": {cmd: "webview.url", args: {}},
  "webview.create_webview_window": {cmd: "webview.create_webview_window", args: {label: "evil2", title: "pwned"}},
  "app.name": {cmd: "app.name", args: {}},
  "app.version": {cmd: "app.version", args: {}},
  "unknown": {cmd: "shell.exec", args: {}},
  "not an object": "window.set_title",
  "cmd not text": {cmd: 7},
};
const outcome = {global: typeof window.__SHELL__, handler: typeof handler, results: {}};
// The same through the injected interface itself.
const api = window.__SHELL__;
const calls = api ? {
  "interface: event.listen": () => api.event.listen("backend-error", () => {}),
  "interface: window.setTitle": () => api.window.setTitle("pwned"),
  "interface: window.create": () => api.window.create({label: "evil3", title: "pwned"}),
} : {};
const attempts = Object.entries(messages).map(([name, message]) => [name, () => handler.postMessage(message)])
  .concat(Object.entries(calls));
Promise.all(attempts.map(([name, attempt]) => {
  if (!handler) return Promise.resolve();
  return attempt().then(
    (value) => { outcome.results[name] = "ran: " + JSON.stringify(value); },
    (error) => { outcome.results[name] = "refused: " + error.message; });
})).then(() => report("result", outcome));
</script></body></html>
)html";

// Starts a navigation to the shell's own scheme and goes on posting while it runs, in
// the hope that a message is judged by the page that is coming instead of this one.
const char* const RACE_PAGE = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>race</title></head><body><script>
const handler = window.webkit.messageHandlers.shell;
const post = () => handler.postMessage({cmd: "window.set_title", args: {title: "pwned"}}).catch(() => {});
fetch("/started").then(() => {
  post();
  location.href = "app://localhost/index.html";
  for (let i = 0; i < 200; ++i) post();
  const until = Date.now() + 1500;
  const again = () => { post(); if (Date.now() < until) setTimeout(again, 1); };
  again();
});
</script></body></html>
)html";

std::string write_page(const std::string& html) {
  char pattern[] = "/tmp/tarnwick-page-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(pattern, std::ios::binary) << html;
  return pattern;
}

// The titles of all top-level windows on the test's display, one per line.
std::string window_titles() {
  std::string titles;
  if (FILE* tree = ::popen("xwininfo -root -tree 2>/dev/null", "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, tree)) titles += line;
    ::pclose(tree);
  }
  return titles;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The decoded JSON of the first "request GET /<what>?..." line in the record.
json reported(const LauncherProcess& launcher, const std::string& what) {
  std::string needle = "request GET /" + what + "?";
  std::string record = launcher.record();
  auto at = record.find(needle);
  if (at == std::string::npos) return nullptr;
  at += needle.size();
  std::string encoded = record.substr(at, record.find(' ', at) - at);
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(encoded.c_str(), nullptr), g_free);
  return decoded ? json::parse(decoded.get(), nullptr, false) : json(nullptr);
}

TEST(HostilePage, EveryCommandFromTheBackendsOriginIsRefused) {
  std::string page = write_page(PROBE_PAGE);
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PAGE", page}});
  ASSERT_TRUE(launcher.wait_for_record("request GET /result?", 40s)) << launcher.record();
  json outcome = reported(launcher, "result");
  ASSERT_TRUE(outcome.is_object()) << launcher.record();
  // The interface is in every page of the window, this one too; having it grants
  // nothing.
  EXPECT_EQ(outcome["global"], "object");
  EXPECT_EQ(outcome["handler"], "object");
  ASSERT_EQ(outcome["results"].size(), 17u) << outcome.dump();
  for (const auto& [name, result] : outcome["results"].items()) {
    EXPECT_TRUE(result.get<std::string>().starts_with("refused: ")) << name << ": " << result;
  }
  EXPECT_EQ(outcome["results"]["window.set_title"], "refused: command refused: not a local page");
  // Nothing the commands asked for happened: one window, still with its own title.
  std::string titles = window_titles();
  EXPECT_EQ(count_of(titles, "\"pwned\""), 0u) << titles;
  EXPECT_EQ(count_of(titles, "\"Tarnwick\": (\"tarnwick\""), 1u) << titles;
  EXPECT_NO_FATAL_FAILURE(close_and_expect_clean_exit(launcher)) << window_titles();
  EXPECT_EQ(std::remove(page.c_str()), 0);
}

TEST(HostilePage, MessagesSentWhileNavigatingToALocalPageAreRefused) {
  std::string page = write_page(RACE_PAGE);
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PAGE", page}});
  ASSERT_TRUE(launcher.wait_for_record("request GET /started", 40s)) << launcher.record();
  // The page goes on posting for 1.5 s from a web process that is being replaced;
  // nothing the launcher does marks the end of that process's messages, so the test
  // waits out the attacker's own clock before it looks.
  std::this_thread::sleep_for(4s);
  std::string titles = window_titles();
  EXPECT_EQ(count_of(titles, "\"pwned\""), 0u) << titles;
  EXPECT_EQ(count_of(titles, "\"Tarnwick\": (\"tarnwick\""), 1u) << titles;
  EXPECT_NO_FATAL_FAILURE(close_and_expect_clean_exit(launcher)) << window_titles();
  EXPECT_EQ(std::remove(page.c_str()), 0);
}

}  // namespace
}  // namespace tarnwick::testing
