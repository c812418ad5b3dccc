// What a person did in a window. A page can click its own links, submit its own forms
// and start downloads by script, and the engine reports those as it reports a person's
// clicks; only the toolkit sees a person's presses, and it sees them before the page
// does. So the window keeps the latest press that nothing has answered yet, and what
// only a person may start (another application opening an address, a file saved
// without asking) answers it: once per press, and only soon after it.
#pragma once

#include <chrono>
#include <memory>

#include "state.hpp"

namespace shell::detail {

// How long after a press an action still counts as its answer. A link's navigation or a
// download link's download reaches the shell within milliseconds of the click; the
// margin is for a machine under heavy load.
constexpr std::chrono::milliseconds USER_INPUT_ANSWER_TIME{5000};

// Watches the window's web view for presses of keys and mouse buttons, and for the
// frame of the page that each press reaches. Event-loop thread, once, when the view
// exists.
void watch_user_input(const std::shared_ptr<WindowCore>& window);

// Whether the latest press reached a frame inside the page rather than the page itself.
// A click there belongs to that frame, as in a browser: a link in it navigates the frame.
bool user_input_in_frame(const WindowCore& window);

// True, once, when the window has a press that nothing has answered yet and that is at
// most USER_INPUT_ANSWER_TIME old; that press is then answered. Event-loop thread.
bool take_user_input(WindowCore& window);

}  // namespace shell::detail
