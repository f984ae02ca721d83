/*
 * Keeps failure types and notes per test in one mutex-guarded table, keyed by GoogleTest's test
 * pointer, for later lookup. A failure's type arrives in two steps: expect_failure stores it, then
 * the next failed part that RecordKeeper sees takes it if the message fits. Notes go straight into
 * the running test's entry. The table is emptied as an iteration starts, not as it ends, so
 * lookups still work in between.
 */
#include "report_records.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace hook_chain {
namespace {

struct TestRecord {
  std::vector<std::string> failure_types;  // one per failed part, in order
  std::vector<std::string> notes;
};

struct Expected {
  std::string type;
  std::optional<std::string> message;  // nothing: any message
};

struct Records {
  std::mutex mutex;
  std::map<const testing::TestInfo*, TestRecord> tests;
  // A failure that is being reported: the part GoogleTest makes of it comes next.
  std::optional<Expected> expected;
};

Records& records() {
  static Records kept;
  return kept;
}

const testing::TestInfo* current_test() {
  return testing::UnitTest::GetInstance()->current_test_info();
}

}  // namespace

std::string_view failure_type(FailureKind kind) {
  switch (kind) {
    case FailureKind::equality_check:
      return "equality check";
    case FailureKind::condition_check:
      return "condition check";
    case FailureKind::step:
      return "required step";
    case FailureKind::tool_start:
      return "tool start";
    case FailureKind::tool_run:
      return "tool run";
    case FailureKind::time_limit:
      return "time limit";
    case FailureKind::output_limit:
      return "output limit";
    case FailureKind::outlived:
      return "processes outlive the run";
    case FailureKind::interrupted:
      return "interrupted";
    case FailureKind::suite_changed:
      return "suite changed";
  }
  // With no default label, a compiler can warn about an enumerator that lacks a case; a value
  // outside the list ends up here.
  return other_failure_type;
}

void expect_failure(std::string_view type, std::optional<std::string> message) {
  Records& kept = records();
  const std::lock_guard lock(kept.mutex);
  // Replaces an expectation no part has taken yet, so only the latest one counts.
  kept.expected = Expected{std::string(type), std::move(message)};
}

void record_notes(std::vector<std::string> notes) {
  const testing::TestInfo* const test = current_test();
  if (test == nullptr || notes.empty()) return;
  Records& kept = records();
  const std::lock_guard lock(kept.mutex);
  // Appends, so notes from several calls for one test add up in call order.
  auto& record = kept.tests[test].notes;
  record.insert(record.end(), std::make_move_iterator(notes.begin()),
                std::make_move_iterator(notes.end()));
}

std::vector<std::string> notes_of(const testing::TestInfo& test) {
  Records& kept = records();
  const std::lock_guard lock(kept.mutex);
  const auto found = kept.tests.find(&test);
  return found == kept.tests.end() ? std::vector<std::string>() : found->second.notes;
}

std::string_view failure_type_of(const testing::TestInfo& test, int failure_index) {
  Records& kept = records();
  const std::lock_guard lock(kept.mutex);
  const auto found = kept.tests.find(&test);
  if (found == kept.tests.end() || failure_index < 0) return other_failure_type;
  const auto& types = found->second.failure_types;
  // Safe to cast, as negatives returned above. With two types kept, index 1 gives the second and
  // index 2 gives "failure".
  const auto index = static_cast<std::size_t>(failure_index);
  // The records outlive the iteration's end, while the report files are written.
  return index < types.size() ? std::string_view(types[index]) : other_failure_type;
}

void RecordKeeper::OnTestIterationStart(const testing::UnitTest&, int) {
  Records& kept = records();
  const std::lock_guard lock(kept.mutex);
  kept.tests.clear();
  kept.expected.reset();
}

void RecordKeeper::OnTestPartResult(const testing::TestPartResult& part) {
  // Successes and skips return before the reset below, so a pending expectation survives them.
  if (!part.failed() || test_ == nullptr) return;
  Records& kept = records();
  const std::lock_guard lock(kept.mutex);
  std::string type(other_failure_type);
  if (kept.expected && (!kept.expected->message || *kept.expected->message == part.message())) {
    type = kept.expected->type;
  }
  // Cleared on a mismatch too: if "a" was expected and "b" comes, "b" is typed "failure", and so
  // is a later "a" unless announced again.
  kept.expected.reset();
  kept.tests[test_].failure_types.push_back(std::move(type));
}

}  // namespace hook_chain
