// Downloads that the application's pages start: where they go and what the user is told.
#pragma once

#include <string>

#include "state.hpp"

namespace shell::detail {

// Takes charge of every download of the application's network session. Event-loop
// thread, once, when the session exists.
void watch_downloads(AppCore& app);

// Cancels every download that has not ended and removes what it wrote, before the
// application lets go of its network session: a download that does not finish leaves
// nothing in the user's folders. Event-loop thread, once the windows are gone.
void end_downloads(AppCore& app);

// Asks before a close of `live`'s window ends downloads that are still running: true
// when the close must wait, because the window now asks "A download is still running.
// Quit anyway?" (or already asks). Quit closes the window again, and that close goes
// on without asking; Cancel leaves everything running. False, and nothing shown, when
// no download runs, the user has already said Quit, or other windows stay open, as a
// download lives as long as the application. The close request's handler asks this
// before anything of the close happens. Event-loop thread.
bool close_waits_for_download_answer(const LiveWindow& live);

// The name a download is saved under when `name` is taken `attempt` times over:
// "data.csv", "data (1).csv", "data (2).csv", ... The extension stays last so that the
// file still opens with the right program; a name without one, or with only a leading
// dot, is numbered at its end.
std::string numbered_file_name(const std::string& name, unsigned attempt);

// A file name for what the server suggested: its last path component, valid UTF-8,
// without control characters, never "", "." or "..", and not hidden.
std::string safe_file_name(const std::string& suggested);

// `name` (valid UTF-8) made at most `max_bytes` long: the end of its stem is cut, never
// inside a character, and its extension is kept so that the file still opens with the
// right program.
std::string fitted_file_name(const std::string& name, std::size_t max_bytes);

}  // namespace shell::detail
