// The notes a tool run earns besides its verdict: what it cost the caller that waits for it, and
// what it left running. A note never fails a case; it shows under the case, in the run's summary
// of notes and in the report files, so that a tool author hears of a pass that still goes wrong
// for every agent that runs the hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tool/process.hpp"

namespace hook_chain {

// A run's output that stays open this long after the tool exited earns a note: whoever runs the
// hook waits for the end of its output, not for the tool's exit, so a helper that keeps it open
// holds up every call. Shorter holds are what a busy machine's scheduling adds to a helper's own
// exit, and nobody waits them out noticeably.
inline constexpr std::chrono::milliseconds held_output_worth_a_note{100};

// A run that the tool ended itself and that took this long earns a note: an agent waits that
// long at each of its turns. The reference tool takes a few tens of milliseconds, and well under
// a second under a sanitizer or Wine on a loaded two-core machine.
inline constexpr std::chrono::milliseconds slow_run_worth_a_note{2000};

// How many of the processes a note names it names; the rest are counted.
inline constexpr std::size_t named_processes_in_a_note = 5;

// The notes on one run of `subcommand`, which took `took` and ended as `end`, each a line of its
// own that names the subcommand: "hook-check: its output stayed open 2004 ms after the tool
// exited, held by 4242 (sleep)", "hook-check: the suite ended 1 process the tool left running:
// 4242 (sleep)", "hook-check: took 2400 ms". Names of processes are shown as the reports show
// what a tool wrote, on one line and with their control characters visible.
std::vector<std::string> run_notes(std::string_view subcommand, RunEnd end,
                                   std::chrono::milliseconds took, const Aftermath& aftermath);

}  // namespace hook_chain
