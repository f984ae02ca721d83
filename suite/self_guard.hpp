// What keeps the tools the suite runs from acting on the suite's own process: they run as the
// same user, who may trace any process of that user, open its descriptors through /proc and change
// its resource limits. One interface; the platform's part lives in self_guard_<platform>.cpp.
#pragma once

#include <string>

namespace hook_chain {

// Closes the suite's process to the tools it runs, as the first thing it does: on Linux it is no
// longer dumpable, so a process of its user can neither trace it nor open its descriptors (its
// pipes, its terminal) through /proc. Elsewhere nothing (on Windows the suite's access lists do
// this, per thread, before each run).
void close_suite_to_tools() noexcept;

// Takes note of the suite's own resource limits, as the runs will find them; before the first
// run. Later calls change nothing.
void note_own_limits();

// Puts back any of the suite's own resource limits that changed since note_own_limits (a tool of
// the same user may lower them from outside, prlimit) and says what changed: "" when nothing did,
// else one text naming each change and whether it could be put back. Nothing on Windows, whose
// processes have no such limits. Any thread.
std::string put_back_own_limits();

}  // namespace hook_chain
