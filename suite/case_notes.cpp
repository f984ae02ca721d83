/*
 * Collects what a test case does on its thread and turns it into text for a failure report.
 * Constructing a CaseNotes makes it the thread's current notes, and the free note functions write
 * to that object or do nothing when there is none. While the case runs, they record tool calls,
 * run summaries, standard error and the home. On failure, note_case_failure must come before the
 * home is released, and keep_failed_home then decides whether the home stays. The const members
 * only format what was recorded.
 */
#include "case_notes.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>

#include "fixtures/home_listing.hpp"
#include "text.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

thread_local CaseNotes* current_notes = nullptr;

// Relaxed order is enough because the flag publishes no other data. Each CaseNotes copies it at
// construction, so a later change does not affect a case already running.
std::atomic<bool> failed_homes_kept{false};

std::string run_line(const ToolRunNote& run) {
  std::string line =
      run.subcommand + "  " + run.ending + "  " + std::to_string(run.took.count()) + " ms";
  if (!run.started) return line;
  if (!run.stdout_size) {
    line += "  stdout not kept";
  } else {
    line += "  stdout " + count_of(*run.stdout_size, "byte");
    if (!run.stdout_head.empty()) {
      // A 200-byte output with an 80-byte head reads ", first 80: ..."; when the head holds the
      // whole output, the count is left out.
      if (run.stdout_head.size() < *run.stdout_size) {
        line += ", first " + std::to_string(run.stdout_head.size());
      }
      line += ": " + visible_on_one_line(decode_utf8_lossy(run.stdout_head));
    }
  }
  return line + "  stderr " + count_of(run.stderr_size, "byte");
}

}  // namespace

// The earlier notes are remembered so that nested cases restore them on release, which requires
// releasing in reverse order on the same thread. The exception count is the baseline
// keep_failed_home compares with.
CaseNotes::CaseNotes()
    : previous_(current_notes),
      keep_failed_home_(failed_homes_kept.load(std::memory_order_relaxed)),
      exceptions_at_start_(std::uncaught_exceptions()) {
  current_notes = this;
}

CaseNotes::~CaseNotes() { current_notes = previous_; }

std::string CaseNotes::stderr_excerpt() const {
  if (stderr_.empty() || stderr_in_report_) return {};
  const std::string_view tail = utf8_tail(stderr_, stderr_excerpt_limit);
  std::string excerpt = "\n\n--- standard error of the last tool run (" + subcommand_;
  excerpt += tail.size() < stderr_.size() ? ", last 4 KiB" : "";
  excerpt += ") ---\n";
  excerpt += tail;
  return excerpt;
}

std::string CaseNotes::tool_runs() const {
  if (runs_.empty()) return {};
  std::string lines = "\n\n" + std::string(tool_runs_header);
  for (const ToolRunNote& run : runs_) lines += "\n" + run_line(run);
  return lines;
}

std::string CaseNotes::kept_home() const {
  if (kept_home_.empty()) return {};
  const std::string shell(rerun_shell_name());
  std::string text = std::string(kept_home_header) + path_utf8(kept_home_) + " ---\n";
  if (!kept_home_start_.empty()) {
    text += "As the case's first tool call met it, the home is kept in " +
            path_utf8(kept_home_start_) + "; to put it back (" + shell + "):\n" +
            reset_command(path_utf8(kept_home_), path_utf8(kept_home_start_)) + "\n";
  }
  // The calls planned after those made, when those made are where the plan starts.
  const bool on_plan = planned_.size() >= calls_.size() &&
                       std::equal(calls_.begin(), calls_.end(), planned_.begin());
  // With three calls planned and one made that equals the first, two are reported as not run. If
  // any call made differs from the plan, or more were made than planned, the count is 0, since the
  // plan no longer tells what was left.
  const std::size_t not_run = on_plan ? planned_.size() - calls_.size() : 0;
  if (calls_.empty()) {
    text += "The case made no tool call.\n";
  } else {
    text +=
        "The case's tool calls, to make again by hand against it (" + shell + ", one line each):\n";
    for (const ToolCallRecord& call : calls_) text += rerun_command(call) + "\n";
  }
  if (not_run > 0) {
    text += "Not run, as the case ended before them (" + shell + ", one line each):\n";
    for (auto call = planned_.end() - static_cast<std::ptrdiff_t>(not_run); call != planned_.end();
         ++call) {
      text += rerun_command(*call) + "\n";
    }
  }
  return text;
}

void set_keep_failed_homes(bool keep) { failed_homes_kept.store(keep, std::memory_order_relaxed); }

bool keeps_failed_homes() { return failed_homes_kept.load(std::memory_order_relaxed); }

void note_tool_call(ToolCallRecord call) {
  if (current_notes != nullptr && current_notes->keep_failed_home_) {
    current_notes->calls_.push_back(std::move(call));
  }
}

void note_planned_tool_calls(std::vector<ToolCallRecord> calls) {
  if (current_notes != nullptr && current_notes->keep_failed_home_) {
    current_notes->planned_ = std::move(calls);
  }
}

void keep_home_start(const std::filesystem::path& home) {
  CaseNotes* const notes = current_notes;
  // A copy that already exists is left alone, so it shows the home before the first call and not
  // before the latest one.
  if (notes == nullptr || !notes->keep_failed_home_ || !notes->home_start_.path().empty()) return;
  notes->home_start_ = snapshot_home(home);
}

// The copy of the starting state is settled first, and only if it was taken from this home:
// removed when the case passes, kept and named when it fails. The return value then tells the
// owner whether to leave the home in place.
bool keep_failed_home(const std::filesystem::path& home) {
  CaseNotes* const notes = current_notes;
  if (notes == nullptr || !notes->keep_failed_home_) return false;
  // A thrown failure may still be unwinding without having set failed_. Comparing with the
  // starting count ignores exceptions already in flight when the case began.
  const bool failing = notes->failed_ || std::uncaught_exceptions() > notes->exceptions_at_start_;
  HomeSnapshot& start = notes->home_start_;
  if (start.home() == home && !start.path().empty()) {
    if (!failing) {
      // Copied before remove() runs, so the note can name the path whatever remove() does to
      // start.
      const std::filesystem::path copy = start.path();
      note_home_left(copy, start.remove());
      return false;
    }
    notes->kept_home_start_ = start.path();
    start.keep();
  }
  if (!failing) return false;
  notes->kept_home_ = home;
  return true;
}

void note_tool_run(ToolRunNote run) {
  if (current_notes != nullptr) current_notes->runs_.push_back(std::move(run));
}

void note_tool_stderr(std::string_view subcommand, std::string_view stderr_text) {
  if (current_notes == nullptr) return;
  current_notes->subcommand_ = subcommand;
  current_notes->stderr_ = stderr_text;
  // A new run's output has not been compared with any failed check yet, so the mark from an
  // earlier run must not suppress it.
  current_notes->stderr_in_report_ = false;
}

void note_captured_text(std::string_view captured) {
  if (current_notes == nullptr) return;
  // Empty text never counts as a match, and only equality with the whole standard error does; a
  // check that captured part of it leaves the excerpt in.
  current_notes->stderr_in_report_ = !captured.empty() && captured == current_notes->stderr_;
}

void note_home(const std::filesystem::path& home) {
  if (current_notes != nullptr) current_notes->home_ = home;
}

void forget_home(const std::filesystem::path& home) {
  // The comparison keeps the release of one home from clearing a different one noted later.
  if (current_notes != nullptr && current_notes->home_ == home) current_notes->home_.clear();
}

// Being noexcept, it must swallow a failed allocation here, as an escaping exception would end the
// process.
void note_home_left(const std::filesystem::path& home, std::string_view remained) noexcept {
  if (current_notes == nullptr || remained.empty()) return;
  try {
    std::string& left = current_notes->homes_left_;
    left += left.empty() ? "" : "\n";
    left += "cannot remove the home " + path_utf8(home) + ": " + std::string(remained);
  } catch (...) {
    // Out of memory: the report goes without it.
  }
}

void note_case_failure() {
  if (current_notes == nullptr || current_notes->failed_) return;
  // Set before the listing, so a repeated call returns early and the first listing stands. If
  // listing throws, the case still counts as failed.
  current_notes->failed_ = true;
  if (!current_notes->home_.empty()) {
    current_notes->home_listing_ = hook_chain::home_listing(current_notes->home_);
  }
}

// The result may be shorter than limit. For the five bytes of "abéc" and a limit of 2, start is 3,
// the second byte of "é"; it moves on to 4 and the result is "c".
std::string_view utf8_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace hook_chain
