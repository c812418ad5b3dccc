// A close of the window asks its page first, as a browser does: a page that keeps work
// the user has not saved says so in its "beforeunload" handler, and the engine asks the
// user whether to leave. Only when the page agrees (or the user chooses to leave) does
// the close go on, and only then does the window-event hook hear of it, so a close that
// the user takes back ends nothing.
#pragma once

#include <memory>

#include "state.hpp"

namespace shell::detail {

// How long a page may take to answer a close before the window closes without it: a
// page whose script is stuck must not keep the window open for ever. The engine has a
// shorter limit of its own for a page that does not begin to answer (it closes a page
// whose process hangs within a moment); this one covers whatever the engine leaves
// open, such as the answer after the user chose to leave. The engine's question, once
// shown, waits for the user however long that takes.
constexpr guint PAGE_CLOSE_ANSWER_MS = 5000;

// Connects what the question needs to the window's view. Event-loop thread, once,
// before the window's other script-dialog handlers.
void watch_close_questions(const std::shared_ptr<WindowCore>& window);

// For the window's close request: true when the close may go on now. Otherwise the page
// is asked (once for as long as the question is open) and the window closes again by
// itself once it may. Event-loop thread.
bool close_may_go_on(const std::shared_ptr<WindowCore>& window);

// The user's answer to the engine's "Leave this page?" question, shown over `window`.
// Event-loop thread.
void leave_question_answered(GtkWindow* window, bool leave);

}  // namespace shell::detail
