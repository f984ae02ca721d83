// The vocabulary every case uses to judge the tool: equality checks, condition checks, required
// steps and the existence test. A failure throws CaseFailure, which unwinds the case (releasing
// everything it holds by scope) and is turned into a verdict only at the runner boundary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace hook_chain {

// What ended a case, for the reports that name the kind of a failure apart from its text.
enum class FailureKind {
  equality_check,   // an equality check on what the tool produced
  condition_check,  // a condition check on what the tool printed or left below the home
  step,             // a required step of the suite's own failed (a fixture, a file it reads)
  tool_start,       // the tool could not be started
  tool_run,         // the suite could not feed, read or follow a tool run to its end
  time_limit,       // a tool run took longer than its time limit
  output_limit,     // a tool run wrote more than its output limit
  outlived,         // processes a tool run started may outlive it
  interrupted,      // an interrupt ended the run of the suite
  suite_changed,    // something changed the suite's own process (its resource limits)
};

// The one exception type that ends a case. Its report is every byte of the case's report; what()
// gives the same text as a C string, which ends early when the report holds a NUL.
class CaseFailure : public std::runtime_error {
 public:
  explicit CaseFailure(const std::string& report, FailureKind kind = FailureKind::step)
      : std::runtime_error(report), report_(report), kind_(kind) {}
  const std::string& report() const noexcept { return report_; }
  FailureKind kind() const noexcept { return kind_; }

 private:
  std::string report_;
  FailureKind kind_;
};

// Ends the case with `report`. The case's home is listed for the report first, while it is still
// there (see CaseNotes).
[[noreturn]] void fail_case(const std::string& report, FailureKind kind = FailureKind::step);

// Ends the case with the report of a failed check whose message is followed by `captured`.
[[noreturn]] void fail_check(const std::string& report, std::string_view captured,
                             FailureKind kind);

// A check's message: a fixed text, followed directly by a captured text (the tool's output or a
// file's content, untrimmed) when the message ends in "got: " or the like. Reports are put
// together only when a check fails, so a large capture costs nothing on the passing path.
//
// Builds the report of a failed equality check: the message (when there is one), then the
// produced value and the expected constant, in that order.
std::string equality_report(std::string_view message, std::string_view captured,
                            const std::string& produced, const std::string& expected);

// Equality check of a produced integer against a constant. An empty message means the check has
// no message of its own.
template <typename Produced, typename Expected>
void check_eq(const Produced& produced, const Expected& expected, std::string_view message = {},
              std::string_view captured = {}) {
  static_assert(std::is_integral_v<Produced> && std::is_integral_v<Expected>);
  if (!std::cmp_equal(produced, expected)) {
    fail_check(
        equality_report(message, captured, std::to_string(produced), std::to_string(expected)),
        captured, FailureKind::equality_check);
  }
}

// Condition check: fails the case with the message, and the captured text after it, when the
// condition is false.
void check(bool condition, std::string_view message, std::string_view captured = {});

// The stored default texts of the condition checks that carry no message of their own.
inline constexpr std::string_view idle_ready_exists_default =
    "assertion failed: perch.join(\".idle-ready\").exists()";
inline constexpr std::string_view idle_ready_absent_default =
    "assertion failed: !perch.join(\".idle-ready\").exists()";
inline constexpr std::string_view has_messages_absent_default =
    "assertion failed: !perch.join(\".has-messages\").exists()";

// Existence test: a path exists when its metadata can be read, following symbolic links. Any
// error, a denied access included, counts as absent.
bool path_exists(const std::filesystem::path& path) noexcept;

// Required step: the suite's own resource limits are those it started its runs with. A process of
// its user may have changed them; they are put back, as far as that goes, and the case fails
// naming the change.
void require_own_limits();

// Required steps report the failed operation's own error text. These turn the usual error
// carriers into a CaseFailure.
[[noreturn]] void fail_step(std::string_view what, const std::error_code& error);
[[noreturn]] void fail_step(std::string_view what, const std::filesystem::path& path,
                            const std::error_code& error);

}  // namespace hook_chain
