#include "registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "case_notes.hpp"
#include "check.hpp"
#include "parallel_runner.hpp"
#include "report_records.hpp"
#include "text.hpp"

namespace hook_chain {
namespace {

// The cases handed to GoogleTest; filled before RUN_ALL_TESTS and only read while it runs.
std::vector<CaseEntry>& registered() {
  static std::vector<CaseEntry> entries;
  return entries;
}

class CaseTest : public testing::Test {
 public:
  explicit CaseTest(const CaseEntry& entry) : entry_(entry) {}
  void TestBody() override { report_outcome(entry_, outcome_of_current_test(entry_)); }

 private:
  CaseEntry entry_;
};

}  // namespace

void register_cases(const std::vector<CaseEntry>& cases) {
  for (const CaseEntry& entry : cases) {
    const std::string name(entry.name);
    testing::RegisterTest(suite_name, name.c_str(), nullptr, nullptr, entry.unit, entry.line,
                          [entry]() -> testing::Test* { return new CaseTest(entry); });
    registered().push_back(entry);
  }
}

const CaseEntry* registered_case(std::string_view suite, std::string_view name) {
  if (suite != suite_name) return nullptr;
  const auto& entries = registered();
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const CaseEntry& entry) { return entry.name == name; });
  return found == entries.end() ? nullptr : &*found;
}

CaseOutcome judge_case(const CaseEntry& entry) {
  CaseOutcome outcome;
  outcome.started = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  {
    CaseNotes notes;
    try {
      require_own_limits();
      entry.body();
    } catch (const CaseFailure& failure) {
      // GoogleTest hands the message on as a C string: no NUL may reach it.
      std::string report =
          failure.report() + notes.tool_runs() + notes.stderr_excerpt() + notes.home_listing();
      const std::string kept = notes.kept_home();
      if (!kept.empty()) report += (report.ends_with('\n') ? "\n" : "\n\n") + kept;
      outcome.failure = visible_controls(report);
      outcome.failure_type = failure_type(failure.kind());
    } catch (...) {
      outcome.exception = std::current_exception();
      // GoogleTest reports the exception itself; the kept home goes beside it.
      if (const std::string kept = notes.kept_home(); !kept.empty()) {
        outcome.failure = visible_controls(kept);
        outcome.failure_type = exception_failure_type;
      }
    }
    // A home that stayed fails the case that had it, passed or failed.
    if (!notes.homes_left().empty() && !outcome.exception) {
      const std::string left = visible_controls(notes.homes_left());
      if (!outcome.failure) outcome.failure_type = home_left_failure_type;
      outcome.failure = outcome.failure ? *outcome.failure + "\n\n" + left : left;
    }
    outcome.notes = notes.notes();
  }
  outcome.took = std::chrono::steady_clock::now() - start;
  return outcome;
}

void report_outcome(const CaseEntry& entry, const CaseOutcome& outcome) {
  if (outcome.skipped) {
    GTEST_MESSAGE_AT_(entry.unit, entry.line, outcome.skipped->c_str(),
                      testing::TestPartResult::kSkip);
    return;
  }
  record_notes(outcome.notes);
  if (outcome.failure) {
    // The report is the whole message, with none of GoogleTest's own words before it.
    expect_failure(outcome.failure_type, *outcome.failure);
    GTEST_MESSAGE_AT_(entry.unit, entry.line, outcome.failure->c_str(),
                      testing::TestPartResult::kNonFatalFailure);
  }
  if (outcome.exception) {
    expect_failure(exception_failure_type);
    std::rethrow_exception(outcome.exception);
  }
}

void run_case(const CaseEntry& entry) { report_outcome(entry, judge_case(entry)); }

}  // namespace hook_chain
