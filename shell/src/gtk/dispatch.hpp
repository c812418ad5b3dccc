// Getting work onto the event-loop thread, which alone may touch GTK and WebKit.
#pragma once

#include <functional>
#include <thread>

namespace shell::detail {

// The thread that runs the event loop: the one that built the application.
extern std::thread::id event_loop_thread;

// Runs `work` on the event-loop thread: at once when called there, otherwise at the
// loop's next turn. Any thread.
void post(std::function<void()> work);

// Runs `work` on the event-loop thread at the loop's next turn, even when called there:
// for work that must not run inside the caller, such as a toolkit's signal. Any thread.
void post_later(std::function<void()> work);

}  // namespace shell::detail
