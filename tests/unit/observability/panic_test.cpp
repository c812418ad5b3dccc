// The panic facility: hook registry, default hook, terminate routing, re-entrancy. Each
// panic ends its process, so every case runs in a forked child.
#include "observability/panic.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace observability {
namespace {

using observability_test::killed_by_abort;
using observability_test::run_in_child;

void say(const std::string& text) {
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

// Writes what the hook was given, on one line.
void recording_hook(const PanicInfo& info) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  say(std::string("hook on '") + name + "': " + (info.message ? "text '" + *info.message + "'" : "non-text") +
      (info.location ? " at line " + std::to_string(info.location->line) : " at no location") + "\n");
}

// Each case runs in its own child, once on the process's first thread and twice on a new thread,
// so the thread-name rules in the comment below are each seen in the default hook's output.
TEST(DefaultHook, NamesThreadLocationAndMessageThenAborts) {
  // The process's first thread is "main" whatever its system name; a thread that was
  // never named (it carries its creator's name) is "<unnamed>".
  struct Case {
    bool on_first_thread;
    const char* thread_name;  // nullptr: leave the inherited name
    const char* shown_name;
  };
  for (const Case c : {Case{true, nullptr, "main"}, Case{false, "supervisor", "supervisor"},
                       Case{false, nullptr, "<unnamed>"}}) {
    // The site is captured once in the parent and passed to panic explicitly, so the expected text
    // can be built from the same file, line and column that the child reports.
    const std::source_location site = std::source_location::current();
    auto outcome = run_in_child([&] {
      auto body = [&] {
        if (c.thread_name != nullptr) pthread_setname_np(pthread_self(), c.thread_name);
        panic("unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)", site);
      };
      if (c.on_first_thread) {
        body();
      } else {
        std::thread(body).join();
      }
    });
    // On failure the raw waitpid status is printed, which shows whether the child exited or died
    // by some other signal.
    EXPECT_TRUE(killed_by_abort(outcome)) << outcome.status;
    EXPECT_EQ(outcome.error_output, std::string("thread '") + c.shown_name + "' panicked at " + site.file_name() + ":" +
                                        std::to_string(site.line()) + ":" + std::to_string(site.column()) +
                                        ":\nunable to create thread with 8MiB stack: Resource temporarily "
                                        "unavailable (os error 11)\n");
  }
}

TEST(DefaultHook, UnknownLocationAndNonTextPayload) {
  // default_hook is called directly with neither a message nor a location, so both fallback texts
  // appear in one line.
  auto outcome = run_in_child([] {
    std::thread([] {
      pthread_setname_np(pthread_self(), "t");
      default_hook(PanicInfo{std::nullopt, std::nullopt});
    }).join();
  });
  EXPECT_EQ(outcome.error_output, "thread 't' panicked at an unknown location:\nnon-text panic payload\n");
}

TEST(PanicHook, RunsOnThePanickingThreadThenAborts) {
  auto outcome = run_in_child([] {
    // The hook is installed on the child's first thread before the worker starts, and the name in
    // its output shows that it still runs on the worker.
    set_hook(recording_hook);
    std::thread([] {
      pthread_setname_np(pthread_self(), "worker");
      panic("from a worker");
    }).join();
    // This line is never reached: the abort ends the whole child while join is still waiting, not
    // just the worker.
    say("survived\n");
  });
  EXPECT_TRUE(killed_by_abort(outcome));
  // rfind(..., 0) == 0 is a prefix test, which leaves the line number of the panic call open.
  EXPECT_EQ(outcome.error_output.rfind("hook on 'worker': text 'from a worker' at line ", 0), 0u)
      << outcome.error_output;
  EXPECT_EQ(outcome.error_output.find("survived"), std::string::npos);
}

TEST(PanicHook, TakeHookHandsOverTheHookAndLeavesTheDefault) {
  auto outcome = run_in_child([] {
    pthread_setname_np(pthread_self(), "t");
    set_hook(recording_hook);
    // take_hook returns recording_hook and reinstalls the default, so calling the result only
    // prints. The second take_hook then hands back the default itself, and set_hook puts it back
    // for the panic.
    PanicHook taken = take_hook();
    taken(PanicInfo{"called directly", std::nullopt});
    PanicHook default_again = take_hook();
    set_hook(default_again);
    panic("with the default");
  });
  EXPECT_TRUE(killed_by_abort(outcome));
  // A forked child runs on its own first thread, which panics report as "main".
  EXPECT_EQ(outcome.error_output.rfind("hook on 't': text 'called directly' at no location\n"
                                       "thread 'main' panicked at ",
                                       0),
            0u)
      << outcome.error_output;
  EXPECT_NE(outcome.error_output.find(":\nwith the default\n"), std::string::npos);
}

TEST(PanicHook, PanicInsideTheHookAbortsWithoutRecursing) {
  for (bool by_exception : {false, true}) {
    auto outcome = run_in_child([by_exception] {
      // For the throwing hook, the exception escapes into std::terminate, and this handler turns
      // it into a second panic during the first. Without it, that case would abort without the
      // "panicked while panicking" line.
      install_terminate_handler();
      set_hook([by_exception](const PanicInfo&) {
        say("hook\n");
        if (by_exception) throw std::runtime_error("thrown by the hook");
        panic("again");
      });
      panic("first");
    });
    EXPECT_TRUE(killed_by_abort(outcome));
    EXPECT_EQ(outcome.error_output.find("hook\n"), 0u) << outcome.error_output;
    // A second "hook" anywhere after offset 0 would mean the nested panic ran the hook again.
    EXPECT_EQ(outcome.error_output.find("hook\n", 1), std::string::npos) << outcome.error_output;
    EXPECT_NE(outcome.error_output.find("panicked while panicking; aborting\n"), std::string::npos);
  }
}

TEST(TerminateHandler, EscapingExceptionsBecomePanics) {
  struct Case {
    std::function<void()> escape;
    std::string expected;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("state must exist"); },
       "hook on 'escaper': text 'state must exist' at no location\n"},
      {[] { throw 42; }, "hook on 'escaper': non-text at no location\n"},
  };
  for (const auto& c : cases) {
    auto outcome = run_in_child([&] {
      // An exception leaving a std::thread's function calls std::terminate, so the handler
      // installed here is what routes both cases to the hook. A std::exception gives its what()
      // text and any other type gives no message; neither has a location.
      install_terminate_handler();
      set_hook(recording_hook);
      std::thread([&] {
        pthread_setname_np(pthread_self(), "escaper");
        c.escape();
      }).join();
    });
    EXPECT_TRUE(killed_by_abort(outcome));
    // Exact equality also shows that the default hook printed nothing, because recording_hook
    // replaced it.
    EXPECT_EQ(outcome.error_output, c.expected);
  }
}

}  // namespace
}  // namespace observability
