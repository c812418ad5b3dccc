// The backend's process group ends with the launcher, however the launcher ends.
//
// The launcher's own orderly paths kill the group and reap the backend. What they cannot
// cover is the launcher's own death: SIGKILL, the OOM killer, a crash signal. For that a
// tiny watcher process is forked at process entry, before any thread exists. It holds the
// read end of a pipe whose only write end is the launcher's; the kernel closes that end
// however the launcher ends, and the watcher then kills every group it was told about.
// The spawned child tells it about its own group before the exec ("arm"), and the
// launcher withdraws the group before its leader is reaped ("disarm"), so the watcher
// never signals a group whose id may have been given to somebody else.
//
// A panic is the one death the launcher sees coming: its hook kills the armed group
// before the report is sent and the process aborts, without taking any lock.
#pragma once

#include <sys/types.h>

#include "shell/result.hpp"

namespace tarnwick::lifeline {

// Forks the watcher. Must be called while the process has a single thread (at process
// entry): the child runs only plain system calls, but a fork beside other threads could
// still copy a lock held by one of them. Returns once the watcher is at its work; fails
// with the display text of the operating-system error, or when the watcher ended before
// it was ready. The launcher then runs without the watcher (and arm and disarm reach
// the panic path only).
shell::Result<> start_watcher();

// The watcher's end for a child that arms its own group (arm_in_child), -1 when there is
// no watcher. Read before the spawn: the child must not touch the launcher's state.
int watcher_fd();

// In a spawned child between the spawn and its exec, where the child leads its own
// group: puts that group in the watcher's care before the program runs, so that no
// moment is left in which the program runs unarmed. System calls only: the child shares
// the launcher's memory.
void arm_in_child(int fd) noexcept;

// Records for the panic path the group (a process-group id whose leader has not been
// reaped) that a child armed itself with arm_in_child. Any thread.
void adopt(pid_t group);

// Withdraws `group` before its leader is reaped. Returns false when a panic is already
// under way and may be about to signal the group: the caller must then leave the leader
// unreaped (the process is about to abort anyway), so the group's id stays its own.
// Any thread.
bool disarm(pid_t group);

// Kills the armed group, if any. For the panic hook: takes no lock and allocates
// nothing. Any thread.
void kill_armed_group() noexcept;

}  // namespace tarnwick::lifeline
