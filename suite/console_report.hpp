// The console's report of a run. GoogleTest's own result printer prints every line it always
// prints ("[ RUN      ]", "[       OK ]", "[  FAILED  ]", the summary, the times, in the colours it
// chooses), except a failure's: GoogleTest leads that with the suite's own source position and a
// "Failure" line, which tell a tool author nothing, so the report of a failed case is printed
// here from its first line, the check's message. Under each case come its notes ("note: ..."),
// and after GoogleTest's summary a summary of the notes of the whole run.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// A case with notes, as the summary of the notes shows it.
struct NotedCase {
  std::string test;  // "hook_chain.<case>"
  std::vector<std::string> notes;
};

// What follows GoogleTest's summary when cases have notes: a blank line, "Notes on <n> case(s),
// which change no verdict:", then each case's full name and, indented below it, its notes. An
// empty text when no case has any.
std::string notes_summary(const std::vector<NotedCase>& noted);

// How a note shows under its case.
inline constexpr std::string_view note_lead = "note: ";

class ConsoleReport : public testing::TestEventListener {
 public:
  // `printer` is GoogleTest's result printer, taken out of its listeners; `silent` is asked as
  // the program starts whether the run prints nothing at all (a selection of no case, which the
  // runner reports itself).
  ConsoleReport(std::unique_ptr<testing::TestEventListener> printer, std::function<bool()> silent);

  void OnTestProgramStart(const testing::UnitTest& unit_test) override;
  void OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) override;
  void OnEnvironmentsSetUpStart(const testing::UnitTest& unit_test) override;
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit_test) override;
  void OnTestSuiteStart(const testing::TestSuite& test_suite) override;
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  // GoogleTest tells its listeners of a suite's start and end twice, by both names, and its own
  // printer listens to the older one.
  void OnTestCaseStart(const testing::TestCase& test_case) override;
  void OnTestCaseEnd(const testing::TestCase& test_case) override;
#endif
  void OnTestStart(const testing::TestInfo& test_info) override;
  void OnTestDisabled(const testing::TestInfo& test_info) override;
  void OnTestPartResult(const testing::TestPartResult& result) override;
  void OnTestEnd(const testing::TestInfo& test_info) override;
  void OnTestSuiteEnd(const testing::TestSuite& test_suite) override;
  void OnEnvironmentsTearDownStart(const testing::UnitTest& unit_test) override;
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit_test) override;
  void OnTestIterationEnd(const testing::UnitTest& unit_test, int iteration) override;
  void OnTestProgramEnd(const testing::UnitTest& unit_test) override;

 private:
  std::unique_ptr<testing::TestEventListener> printer_;
  std::function<bool()> silent_when_;
  bool silent_ = false;
  std::vector<NotedCase> noted_;  // this iteration's cases with notes, in report order
};

}  // namespace hook_chain
