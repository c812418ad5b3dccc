// The process's panic facility: a fatal internal failure runs the installed panic
// hook on the panicking thread and then aborts. Nothing unwinds.
//
// Threads: every function here may be called from any thread. The hook registry is
// guarded by its own lock, which is never held while a hook runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace observability {

// Where a panic was raised.
struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What a panic hook is given. A panic raised with a message carries it as text; an
// escaping exception that is not a std::exception carries no text at all.
struct PanicInfo {
  std::optional<std::string> message;     // absent for a non-text payload
  std::optional<PanicLocation> location;  // absent when the site is unknown
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Runs the installed hook with `message` and the caller's location on the calling
// thread, then aborts. A panic raised while the same thread is already panicking
// aborts at once, without running the hook again.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Returns the installed hook (the default hook when none was set) and leaves the
// default hook installed.
PanicHook take_hook();

// Installs `hook`; an empty function installs the default hook.
void set_hook(PanicHook hook);

// The hook that is installed until someone sets another one. It writes
//   thread '<name>' panicked at <file>:<line>:<column>:
//   <message>
// to standard error in a single write.
void default_hook(const PanicInfo& info);

// Routes std::terminate (an exception that escapes a thread, a noexcept boundary, or
// an explicit call) into the panic path: the hook runs on that thread, then the process
// aborts. A std::exception's what() becomes the panic's text; any other exception is a
// non-text payload. Idempotent; install_error_hook calls it as well.
void install_terminate_handler();

}  // namespace observability
