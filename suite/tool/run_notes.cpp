/*
 * Turns what was measured about one finished run into at most two lines of text, held output
 * first, then ended processes or slowness, because a held output rules out the slowness note.
 */
#include "tool/run_notes.hpp"

#include <algorithm>

#include "text.hpp"

namespace hook_chain {
namespace {

// "4242 (sleep), 4243 (sleep)", the first few of them, and how many more.
std::string named(const std::vector<std::string>& processes) {
  std::string text;
  const std::size_t shown = std::min(processes.size(), named_processes_in_a_note);
  for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + processes[i];
  if (shown < processes.size()) {
    // With seven processes and a limit of five, the text names five and ends in " and 2 more"; an
    // empty list gives an empty string.
    text += " and " + std::to_string(processes.size() - shown) + " more";
  }
  return text;
}

// Process names can hold any bytes, so the note is decoded before its control characters are made
// visible; the subcommand goes in as given.
std::string shown_as_one_line(std::string_view subcommand, const std::string& note) {
  return std::string(subcommand) + ": " + visible_on_one_line(decode_utf8_lossy(note));
}

}  // namespace

std::vector<std::string> run_notes(std::string_view subcommand, RunEnd end,
                                   std::chrono::milliseconds took, const Aftermath& aftermath) {
  std::vector<std::string> notes;
  const bool held = aftermath.output_held >= held_output_worth_a_note;
  if (held) {
    // With no known holder, named() would leave the sentence ending at "held by", hence the
    // general wording.
    notes.push_back(shown_as_one_line(
        subcommand, "its output stayed open " + std::to_string(aftermath.output_held.count()) +
                        " ms after the tool exited, held by " +
                        (aftermath.output_holders.empty() ? std::string("a process it started")
                                                          : named(aftermath.output_holders))));
  }
  if (!aftermath.ended.empty()) {
    notes.push_back(shown_as_one_line(
        subcommand, "the suite ended " + std::to_string(aftermath.ended.size()) +
                        (aftermath.ended.size() == 1 ? " process" : " processes") +
                        " the tool left running: " + named(aftermath.ended)));
  }
  // A run the suite stopped failed for it already, and one whose output was held took long for
  // that reason, which its note gives.
  const bool tool_ended = end == RunEnd::exited || end == RunEnd::signalled;
  if (tool_ended && !held && took >= slow_run_worth_a_note) {
    // Only digits and fixed text follow the subcommand, so this note skips shown_as_one_line.
    notes.push_back(std::string(subcommand) + ": took " + std::to_string(took.count()) + " ms");
  }
  return notes;
}

}  // namespace hook_chain
