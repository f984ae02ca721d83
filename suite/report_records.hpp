// What the console and the report files show of a case beyond what GoogleTest keeps of its test:
// the kind of each of its failures, and its notes. Recorded as the test that stands for the case
// reports the case's outcome, and read as the console and the report files show that test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"

namespace hook_chain {

// The name the reports give the kind of a failure, for a tool author: "equality check", "time
// limit", ...
std::string_view failure_type(FailureKind kind);
// The kinds of the other ways a case fails: its body threw something that is no CaseFailure, or
// its home could not be removed; and what the suite itself did not report (a failure GoogleTest
// reported outside a case, say).
inline constexpr std::string_view exception_failure_type = "unexpected exception";
inline constexpr std::string_view home_left_failure_type = "home not removed";
inline constexpr std::string_view other_failure_type = "failure";

// The test running now is about to report a failure of the kind `type`, with `message`, or with
// a message GoogleTest makes (an exception it catches) when there is none. The failure part that
// comes next takes the type when its message is that one (see RecordKeeper).
void expect_failure(std::string_view type, std::optional<std::string> message = std::nullopt);

// Records the notes of the case the test running now stands for.
void record_notes(std::vector<std::string> notes);

// The notes of `test` in the current iteration; empty when it has none.
std::vector<std::string> notes_of(const testing::TestInfo& test);

// The type of the failed part `failure_index` (counting failed parts only, from 0) of `test`.
std::string_view failure_type_of(const testing::TestInfo& test, int failure_index);

// The listener that ties each failure part to the type expected for it, and forgets the records
// of an iteration as the next begins. GoogleTest's thread only. GoogleTest holds its own lock as
// it reports a part, so the test a part is of is the one this listener saw start.
class RecordKeeper : public testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const testing::UnitTest&, int) override;
  void OnTestStart(const testing::TestInfo& test) override { test_ = &test; }
  void OnTestPartResult(const testing::TestPartResult& part) override;
  void OnTestEnd(const testing::TestInfo&) override { test_ = nullptr; }

 private:
  const testing::TestInfo* test_ = nullptr;
};

}  // namespace hook_chain
