#include "observability/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace observability {
namespace {

std::mutex hook_mutex;
// Null means the default hook. Shared so that a panicking thread can keep running the
// hook it found even if another thread replaces it meanwhile.
std::shared_ptr<const PanicHook> installed_hook;

thread_local bool thread_is_panicking = false;

// Writes all of `text` to standard error, as one write whenever the kernel takes it
// whole, so that lines of concurrent panics do not interleave.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The process's first thread is "main". On Linux its name is also the process's name
// in ps, top and the desktop's system monitor, so it keeps the program's name there and
// is called "main" here instead. Any other thread that nobody named carries the name
// it inherited from its creator, which says nothing about it: it is "<unnamed>".
std::string current_thread_name() {
  if (gettid() == getpid()) return "main";
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  std::string_view inherited(program_invocation_short_name);
  if (inherited.substr(0, sizeof name - 1) == name) return "<unnamed>";
  return name;
}

std::shared_ptr<const PanicHook> current_hook() {
  std::lock_guard lock(hook_mutex);
  return installed_hook;
}

// The common road of every panic. noexcept: a hook that throws ends in std::terminate,
// whose handler finds this thread already panicking and aborts.
[[noreturn]] void run_panic(const PanicInfo& info) noexcept {
  if (thread_is_panicking) {
    write_stderr("thread '" + current_thread_name() + "' panicked while panicking; aborting\n");
    std::abort();
  }
  thread_is_panicking = true;
  if (auto hook = current_hook()) {
    (*hook)(info);
  } else {
    default_hook(info);
  }
  std::abort();
}

[[noreturn]] void terminate_handler() noexcept {
  PanicInfo info;
  if (std::exception_ptr escaping = std::current_exception()) {
    try {
      std::rethrow_exception(escaping);
    } catch (const std::exception& error) {
      info.message = error.what();
    } catch (...) {
      // Not a std::exception: there is no text to report.
      info.message = std::nullopt;
    }
  } else {
    info.message = "std::terminate was called with no exception in flight";
  }
  run_panic(info);
}

}  // namespace

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), PanicLocation{where.file_name(), where.line(), where.column()}};
  run_panic(info);
}

PanicHook take_hook() {
  std::shared_ptr<const PanicHook> taken;
  {
    std::lock_guard lock(hook_mutex);
    taken = std::exchange(installed_hook, nullptr);
  }
  if (!taken) return PanicHook(default_hook);
  return *taken;
}

void set_hook(PanicHook hook) {
  auto replacement = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::shared_ptr<const PanicHook> replaced;
  {
    std::lock_guard lock(hook_mutex);
    replaced = std::exchange(installed_hook, std::move(replacement));
  }
  // The replaced hook is destroyed here, outside the lock, in case its captures do
  // something heavy when they go.
}

void default_hook(const PanicInfo& info) {
  std::string text = "thread '" + current_thread_name() + "' panicked at ";
  if (info.location) {
    text +=
        info.location->file + ':' + std::to_string(info.location->line) + ':' + std::to_string(info.location->column);
  } else {
    text += "an unknown location";
  }
  text += ":\n";
  text += info.message ? *info.message : std::string("non-text panic payload");
  text += '\n';
  write_stderr(text);
}

void install_terminate_handler() { std::set_terminate(terminate_handler); }

}  // namespace observability
