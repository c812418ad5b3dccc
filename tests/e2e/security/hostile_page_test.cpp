// A page from the backend's origin, served by the fake backend and loaded into the
// launcher's window, tries every command of the shell's script interface, through the
// interface (injected into it too, like into every page of the window) and straight
// through WebKit's message handler, should it find one; nothing may run. The page
// reports what it saw back to the backend, whose record the test reads.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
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
const attempts = Object.entries(handler ? messages : {})
  .map(([name, message]) => [name, () => handler.postMessage(message)])
  .concat(Object.entries(calls));
Promise.all(attempts.map(([name, attempt]) => {
  return attempt().then(
    (value) => { outcome.results[name] = "ran: " + JSON.stringify(value); },
    (error) => { outcome.results[name] = "refused: " + error.message; });
})).then(() => report("result", outcome));
</script></body></html>
)html";

// Goes to a path of its own that the backend answers with a redirect to the shell's own
// scheme, and goes on asking for windows, which the main window's local pages are
// granted, while that load runs: a message judged by the page that is coming instead
// of this one opens a window titled "pwned". It asks through WebKit's handler, where
// the page can reach it, and through the injected interface.
const char* const RACE_PAGE = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>race</title></head><body><script>
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
const api = window.__SHELL__;
let next = 0;
const ask = () => {
  const args = () => ({label: "evil" + next++, url: "index.html", title: "pwned"});
  if (handler) handler.postMessage({cmd: "window.create", args: args()}).catch(() => {});
  if (api) api.invoke("window.create", args()).catch(() => {});
};
fetch("/started").then(() => {
  ask();
  location.href = "/to-the-shell";
  for (let i = 0; i < 200; ++i) ask();
  const until = Date.now() + 1500;
  const again = () => { ask(); if (Date.now() < until) setTimeout(again, 1); };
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
// The windows on screen, a line each as xwininfo gives them. Windows that are never
// shown (the client leader that GTK 3 makes, named after the application) are left out.
std::string window_titles() {
  std::string titles;
  std::istringstream tree(command_output("xwininfo -root -tree 2>/dev/null"));
  const std::regex id_re(R"(^\s*(0x[0-9a-f]+) )");
  for (std::string line; std::getline(tree, line);) {
    std::smatch id;
    if (std::regex_search(line, id, id_re) &&
        command_output("xwininfo -id " + id[1].str()).find("Map State: IsViewable") != std::string::npos) {
      titles += line + "\n";
    }
  }
  return titles;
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
  // nothing. The message handler lives in a script world that this page cannot see.
  EXPECT_EQ(outcome["global"], "object");
  EXPECT_EQ(outcome["handler"], "undefined");
  ASSERT_EQ(outcome["results"].size(), 3u) << outcome.dump();
  for (const auto& [name, result] : outcome["results"].items()) {
    EXPECT_EQ(result, "refused: command refused: not a local page") << name;
  }
  // Nothing the commands asked for happened: one window, still with its own title.
  std::string titles = window_titles();
  EXPECT_EQ(count_of(titles, "\"pwned\""), 0u) << titles;
  EXPECT_EQ(count_of(titles, "\"Tarnwick\": (\"tarnwick\""), 1u) << titles;
  EXPECT_NO_FATAL_FAILURE(close_and_expect_clean_exit(launcher)) << window_titles();
  EXPECT_EQ(std::remove(page.c_str()), 0);
}

TEST(HostilePage, MessagesSentWhileRedirectedToALocalPageAreRefused) {
  std::string page = write_page(RACE_PAGE);
  LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PAGE", page},
                                             {"TNWK_FAKE_REDIRECT", "/to-the-shell app://localhost/index.html"}});
  ASSERT_TRUE(launcher.wait_for_record("request GET /started", 40s)) << launcher.record();
  ASSERT_TRUE(launcher.wait_for_record("request GET /to-the-shell", 20s)) << launcher.record();
  // The page goes on asking for 1.5 s from a web process that is being replaced;
  // nothing the launcher does marks the end of that process's messages, so the test
  // waits out the attacker's own clock, and the time a window takes to map, before it
  // looks.
  std::this_thread::sleep_for(5s);
  std::string titles = window_titles();
  EXPECT_EQ(count_of(titles, "\"pwned\""), 0u) << titles;
  EXPECT_EQ(count_of(titles, "\"Tarnwick\": (\"tarnwick\""), 1u) << titles;
  EXPECT_NO_FATAL_FAILURE(close_and_expect_clean_exit(launcher)) << window_titles();
  EXPECT_EQ(std::remove(page.c_str()), 0);
}

// A backend page that sends the window to the shell's own notice of a stopped backend,
// with a text of its own, in each way a page can. The window must stay on the page: it
// asks the backend for /still-here 3 s later, which a page that was replaced never does.
TEST(HostilePage, NoBackendPageShowsTheShellsOwnPages) {
  const char* const ways[] = {
      "location.href = notice",
      "location.replace(notice)",
      "const link = document.createElement('a'); link.href = notice; document.body.append(link); link.click()",
  };
  for (const char* way : ways) {
    std::string page = write_page(std::string(R"html(<!DOCTYPE html><html><body><script>
const notice = "app://localhost/loading/index.html?ended=" + encodeURIComponent("spoofed");
fetch("/started").then(() => {
  setTimeout(() => fetch("/still-here"), 3000);
  )html") + way + R"html(;
});
</script></body></html>)html");
    LauncherProcess launcher(Layout::Primary, {{"TNWK_FAKE_PAGE", page}});
    ASSERT_TRUE(launcher.wait_for_record("request GET /started", 40s)) << launcher.record();
    EXPECT_TRUE(launcher.wait_for_record("request GET /still-here", 20s)) << way << "\n" << launcher.record();
    EXPECT_NO_FATAL_FAILURE(close_and_expect_clean_exit(launcher)) << way;
    EXPECT_EQ(std::remove(page.c_str()), 0);
  }
}

}  // namespace
}  // namespace tarnwick::testing
