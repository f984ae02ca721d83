// What a running case remembers for its failure report besides the failed check itself: a short
// summary of each of its tool runs, the standard error of its most recent one, and the home it
// works in. Kept per thread, for the case running on it.
//
// The home is listed when the case fails, in fail_case, before the CaseFailure is thrown: the
// TempHome that owns the home is released while that exception leaves the case body, so by the
// time the runner boundary catches it the home is gone. A passing case never lists anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/home_snapshot.hpp"
#include "tool/rerun_command.hpp"

namespace hook_chain {

// What a failed case's report shows of one tool run: a summary taken as the run ended, never a
// copy of its output.
struct ToolRunNote {
  std::string subcommand;
  std::string ending;  // "exit <code>", or how the run failed: "stopped at the time limit", ...
  std::chrono::milliseconds took{0};
  bool started = true;  // false: the run never started, so it had no streams
  // Nothing: the run failed and its standard output was not kept.
  std::optional<std::size_t> stdout_size;
  std::string stdout_head;  // its first run_stdout_head_bytes, cut back to a character boundary
  std::size_t stderr_size = 0;
};

// How much of the start of a run's standard output a report shows: as much as the home listing
// shows of a file.
inline constexpr std::size_t run_stdout_head_bytes = 80;

inline constexpr std::string_view tool_runs_header = "--- tool runs of the case ---";

// Leads the part of a report that names a kept home: "--- home kept: <path> ---".
inline constexpr std::string_view kept_home_header = "--- home kept: ";

class CaseNotes {
 public:
  // Makes this the notes of the case running on the calling thread, until it is released.
  CaseNotes();
  ~CaseNotes();
  CaseNotes(const CaseNotes&) = delete;
  CaseNotes& operator=(const CaseNotes&) = delete;

  // Separated excerpt for the report, or an empty text when the last run wrote no stderr or the
  // failed check's own message already carries all of it.
  std::string stderr_excerpt() const;

  // The case's tool runs, one line each in the order they ran, led by a blank line and
  // tool_runs_header; an empty text when the case ran the tool not once. A line reads
  // "<subcommand>  exit <code>  <n> ms  stdout <n> bytes[, first <k>]: <head>  stderr <n> bytes";
  // a failed run shows how it ended instead of its exit code, and "stdout not kept" (or no
  // streams at all when it never started). The head is shown as visible_on_one_line shows text.
  std::string tool_runs() const;

  // The listing of the home taken when the case failed, or an empty text when it had no home.
  const std::string& home_listing() const noexcept { return home_listing_; }

  // What the case's homes left behind when they were released, one line each ("cannot remove the
  // home ..."), or an empty text when every home went.
  const std::string& homes_left() const noexcept { return homes_left_; }
  // When the case's home was kept: a line "--- home kept: <path> ---"; when the case made a tool
  // call, where the copy of the home as that first call met it stays and the command that puts
  // the home back to it (reset_command); then the commands that make each of the case's tool
  // calls again against it, one line each (see rerun_command), and after them, marked as not
  // run, those of its planned calls it never got to. Otherwise an empty text.
  std::string kept_home() const;

  // The tool calls the case made, and those it planned (plan_tool_calls), as recorded while
  // failed homes are kept.
  const std::vector<ToolCallRecord>& tool_calls() const noexcept { return calls_; }
  const std::vector<ToolCallRecord>& planned_tool_calls() const noexcept { return planned_; }

 private:
  friend void note_tool_stderr(std::string_view subcommand, std::string_view stderr_text);
  friend void note_tool_run(ToolRunNote run);
  friend void note_captured_text(std::string_view captured);
  friend void note_home(const std::filesystem::path& home);
  friend void forget_home(const std::filesystem::path& home);
  friend void note_case_failure();
  friend void note_home_left(const std::filesystem::path& home, std::string_view remained) noexcept;
  friend void note_tool_call(ToolCallRecord call);
  friend void note_planned_tool_calls(std::vector<ToolCallRecord> calls);
  friend void keep_home_start(const std::filesystem::path& home);
  friend bool keep_failed_home(const std::filesystem::path& home);
  CaseNotes* previous_;
  const bool keep_failed_home_;
  const int exceptions_at_start_;
  std::vector<ToolCallRecord> calls_;
  std::vector<ToolCallRecord> planned_;
  HomeSnapshot home_start_;
  std::filesystem::path kept_home_;
  std::filesystem::path kept_home_start_;
  std::vector<ToolRunNote> runs_;
  std::string subcommand_;
  std::string stderr_;
  bool stderr_in_report_ = false;
  std::filesystem::path home_;
  std::string home_listing_;
  std::string homes_left_;
  bool failed_ = false;
};

// How much of the end of a tool's standard error a report shows.
inline constexpr std::size_t stderr_excerpt_limit = 4096;

// Records the standard error of a tool run for the case on this thread; no-op outside a case.
void note_tool_stderr(std::string_view subcommand, std::string_view stderr_text);

// Records the summary of a tool run for the case on this thread; no-op outside a case.
void note_tool_run(ToolRunNote run);

// Records the captured text of the check that is failing: when it is the last run's whole
// standard error, the report shows it already and the excerpt is left out.
void note_captured_text(std::string_view captured);

// Records the home of the case on this thread (the TempHome that owns it does), and forgets it
// when that home is released.
void note_home(const std::filesystem::path& home);
void forget_home(const std::filesystem::path& home);

// Records that the case's home `home` stayed after its release; `remained` names what stayed (as
// remove_tree reports it). No-op when it is empty or outside a case.
void note_home_left(const std::filesystem::path& home, std::string_view remained) noexcept;

// The case on this thread is failing: lists its home, while it is still there, once.
void note_case_failure();

// Whether the cases that start from now on keep their homes when they fail (the runner's
// --keep-failed-homes). Off unless set; set before the cases run.
void set_keep_failed_homes(bool keep);
bool keeps_failed_homes();

// Records a tool call of the case on this thread for the commands that rerun it; no-op outside a
// case and unless failed homes are kept.
void note_tool_call(ToolCallRecord call);

// Records the calls the case on this thread plans to make, in order, for the report to name those
// it never got to; no-op outside a case and unless failed homes are kept.
void note_planned_tool_calls(std::vector<ToolCallRecord> calls);

// Called before each tool run of the case on this thread, while failed homes are kept: before the
// first, copies `home` beside it (snapshot_home), so that a kept home can be put back to the state
// its first call met. No-op outside a case, unless failed homes are kept, and once the copy exists.
void keep_home_start(const std::filesystem::path& home);

// Asked by the owner of `home` as it releases it: true when failed homes are kept and the case on
// this thread has failed, or is being ended by an exception (any exception: a failed check, an
// interrupted run, a step that threw). The home is then left in place and named in the case's
// report, and so is its copy (keep_home_start); the caller must not remove it. Otherwise the copy
// is removed here, and what of it stays fails the case as a home that stayed does.
bool keep_failed_home(const std::filesystem::path& home);

// The last `limit` bytes of `text` (valid UTF-8), cut forward to a character boundary.
std::string_view utf8_tail(std::string_view text, std::size_t limit);

}  // namespace hook_chain
