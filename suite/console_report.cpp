/*
 * Forwards GoogleTest's events to its own printer, but prints failure messages and notes itself.
 * Whether the run is silent is settled once, at program start, and then holds back both the
 * forwarding and the printing. Part results never reach the printer, which would add the source
 * position. Notes gather in noted_ as cases end; the start of an iteration empties it and the end
 * turns it into the summary.
 */
#include "console_report.hpp"

#include <cstdio>
#include <utility>

#include "report_records.hpp"

namespace hook_chain {
namespace {

void print(const std::string& text) {
  // Writes by length, so a NUL inside the text does not cut it short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string notes_summary(const std::vector<NotedCase>& noted) {
  if (noted.empty()) return {};
  // One noted case gives "Notes on 1 case, which change no verdict:", two give "Notes on 2 cases,
  // ...".
  std::string text = "\nNotes on " + std::to_string(noted.size()) +
                     (noted.size() == 1 ? " case" : " cases") + ", which change no verdict:\n";
  for (const NotedCase& noted_case : noted) {
    text += "  " + noted_case.test + "\n";
    for (const std::string& note : noted_case.notes) text += "    " + note + "\n";
  }
  return text;
}

ConsoleReport::ConsoleReport(std::unique_ptr<testing::TestEventListener> printer,
                             std::function<bool()> silent)
    : printer_(std::move(printer)), silent_when_(std::move(silent)) {}

void ConsoleReport::OnTestProgramStart(const testing::UnitTest& unit_test) {
  // The first operand guards against an empty function, whose call would throw; without a function
  // the run is not silent.
  silent_ = silent_when_ && silent_when_();
  if (!silent_) printer_->OnTestProgramStart(unit_test);
}

void ConsoleReport::OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) {
  // With a repeated run, skipping this would list the first iteration's cases again in the second
  // one's summary.
  noted_.clear();
  if (!silent_) printer_->OnTestIterationStart(unit_test, iteration);
}

void ConsoleReport::OnEnvironmentsSetUpStart(const testing::UnitTest& unit_test) {
  if (!silent_) printer_->OnEnvironmentsSetUpStart(unit_test);
}

void ConsoleReport::OnEnvironmentsSetUpEnd(const testing::UnitTest& unit_test) {
  if (!silent_) printer_->OnEnvironmentsSetUpEnd(unit_test);
}

void ConsoleReport::OnTestSuiteStart(const testing::TestSuite& test_suite) {
  if (!silent_) printer_->OnTestSuiteStart(test_suite);
}

#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
void ConsoleReport::OnTestCaseStart(const testing::TestCase& test_case) {
  if (!silent_) printer_->OnTestCaseStart(test_case);
}

void ConsoleReport::OnTestCaseEnd(const testing::TestCase& test_case) {
  if (!silent_) printer_->OnTestCaseEnd(test_case);
}
#endif

void ConsoleReport::OnTestStart(const testing::TestInfo& test_info) {
  if (!silent_) printer_->OnTestStart(test_info);
}

void ConsoleReport::OnTestDisabled(const testing::TestInfo& test_info) {
  if (!silent_) printer_->OnTestDisabled(test_info);
}

// GoogleTest would print "<file>:<line>: Failure" (or "Skipped") and then the message.
void ConsoleReport::OnTestPartResult(const testing::TestPartResult& result) {
  // A skip passes this test as well as a failure, so its message is printed too, likewise without
  // a position.
  if (silent_ || result.type() == testing::TestPartResult::kSuccess) return;
  print(std::string(result.message()) + "\n");
}

void ConsoleReport::OnTestEnd(const testing::TestInfo& test_info) {
  if (silent_) return;
  std::vector<std::string> notes = notes_of(test_info);
  // The brief printer shows failed cases only; there the notes wait for the summary.
  if (!GTEST_FLAG_GET(brief)) {
    std::string shown;
    for (const std::string& note : notes) shown += std::string(note_lead) + note + "\n";
    if (!shown.empty()) print(shown);
  }
  // Comes after the loop above because the notes are moved away here. They are kept in brief mode
  // too, where the summary is the only place they show.
  if (!notes.empty()) {
    noted_.push_back(
        {std::string(test_info.test_suite_name()) + "." + test_info.name(), std::move(notes)});
  }
  // Called last, so the notes stand between the case's output and its result line.
  printer_->OnTestEnd(test_info);
}

void ConsoleReport::OnTestSuiteEnd(const testing::TestSuite& test_suite) {
  if (!silent_) printer_->OnTestSuiteEnd(test_suite);
}

void ConsoleReport::OnEnvironmentsTearDownStart(const testing::UnitTest& unit_test) {
  if (!silent_) printer_->OnEnvironmentsTearDownStart(unit_test);
}

void ConsoleReport::OnEnvironmentsTearDownEnd(const testing::UnitTest& unit_test) {
  if (!silent_) printer_->OnEnvironmentsTearDownEnd(unit_test);
}

void ConsoleReport::OnTestIterationEnd(const testing::UnitTest& unit_test, int iteration) {
  if (silent_) return;
  printer_->OnTestIterationEnd(unit_test, iteration);
  // Printed after the printer's own end of iteration, so it follows GoogleTest's summary; without
  // notes not even a blank line is added.
  if (const std::string summary = notes_summary(noted_); !summary.empty()) print(summary);
}

void ConsoleReport::OnTestProgramEnd(const testing::UnitTest& unit_test) {
  if (!silent_) printer_->OnTestProgramEnd(unit_test);
}

}  // namespace hook_chain
