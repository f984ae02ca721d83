// The case registry and the runner boundary: the table of cases handed to GoogleTest, and the one
// place where a CaseFailure becomes a verdict.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

using CaseBody = void (*)();

struct CaseEntry {
  std::string_view name;
  // Where the case stands in the source, which GoogleTest records with each of its results; the
  // console and the report files never show it (see console_report.hpp, report_files.hpp).
  const char* unit;
  int line;
  CaseBody body;
};

// Name under which every case is registered with GoogleTest (`--gtest_filter=hook_chain.*`).
inline constexpr const char* suite_name = "hook_chain";

// The seven cases, sorted by name.
std::vector<CaseEntry> hook_chain_cases();

// Registers each entry as a GoogleTest test of `suite_name`.
void register_cases(const std::vector<CaseEntry>& cases);

// The registered case GoogleTest knows as `suite`.`name`, or null.
const CaseEntry* registered_case(std::string_view suite, std::string_view name);

// How a case ended, kept until the test that stands for it reports it.
struct CaseOutcome {
  // The case failed: its report, followed by an excerpt of the last tool run's standard error
  // when there was any and by the listing of the case's home as it stood when the case failed,
  // all shown by visible_controls.
  std::optional<std::string> failure;
  // The kind of that failure, as the reports name it (see report_records.hpp).
  std::string failure_type;
  // The body threw something other than a CaseFailure.
  std::exception_ptr exception;
  // The case was not run, for this reason.
  std::optional<std::string> skipped;
  // The notes the case's tool runs earned, whatever the verdict (see run_notes).
  std::vector<std::string> notes;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::duration took{};

  bool failed() const noexcept { return failure.has_value() || exception != nullptr; }
};

// Runs a case body on the calling thread, any thread, and says how it ended. Calls nothing of
// GoogleTest.
CaseOutcome judge_case(const CaseEntry& entry);

// Reports an outcome as the current GoogleTest test's, on the thread that runs that test: a
// failure at the case's own place whose message is the case's report as it stands, an exception
// rethrown for GoogleTest to report, a case not run as skipped; and records the failure's kind
// and the case's notes for the console and the report files (report_records.hpp).
void report_outcome(const CaseEntry& entry, const CaseOutcome& outcome);

// judge_case, then report_outcome, on the current GoogleTest test's thread.
void run_case(const CaseEntry& entry);

}  // namespace hook_chain

// Defines a case function and records the line it starts on, for its registry entry:
//   HOOK_CHAIN_CASE(some_case) { ...steps... }
#define HOOK_CHAIN_CASE(name)           \
  void name();                          \
  constexpr int name##_line = __LINE__; \
  void name()

// The registry entry of a case defined with HOOK_CHAIN_CASE in the same unit.
#define HOOK_CHAIN_ENTRY(name) \
  ::hook_chain::CaseEntry { #name, __FILE__, name##_line, &name }
