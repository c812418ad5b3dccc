// The tests' fake backend run beside a shell window test, as the launcher would run it:
// started with the environment given, its port read from its announcement, killed and
// reaped when the test is done with it.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

namespace tarnwick::testing {

class FakeBackendProcess {
 public:
  // `environment`: variables set for the backend beside this process's own.
  explicit FakeBackendProcess(const std::map<std::string, std::string>& environment = {}) {
    const char* argv[] = {FAKE_BACKEND_PATH, nullptr};
    gchar** variables = g_get_environ();
    for (const auto& [name, value] : environment) variables = g_environ_setenv(variables, name.c_str(), value.c_str(), TRUE);
    int out = -1;
    GError* error = nullptr;
    gboolean spawned = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), variables,
                                                G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr, &out,
                                                nullptr, &error);
    g_strfreev(variables);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    g_clear_error(&error);
    if (!spawned) return;
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.starts_with("TNWK_PORT=")) port_ = std::stoi(line.substr(10));
  }
  ~FakeBackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeBackendProcess(const FakeBackendProcess&) = delete;
  FakeBackendProcess& operator=(const FakeBackendProcess&) = delete;
  int port() const { return port_; }

 private:
  GPid pid_ = 0;
  int port_ = 0;
};

}  // namespace tarnwick::testing
