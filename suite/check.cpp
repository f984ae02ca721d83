/*
 * Turns failed checks and steps into the CaseFailure that ends a case. Each failing path ends in
 * fail_case, which notes the failure before it throws; failed checks go through fail_check first,
 * so their captured text is noted too. path_exists stands apart: it answers false on an error and
 * does not throw.
 */
#include "check.hpp"

#include "case_notes.hpp"
#include "self_guard.hpp"
#include "wide_text.hpp"

namespace hook_chain {

void fail_case(const std::string& report, FailureKind kind) {
  note_case_failure();
  throw CaseFailure(report, kind);
}

void fail_check(const std::string& report, std::string_view captured, FailureKind kind) {
  note_captured_text(captured);
  fail_case(report, kind);
}

std::string equality_report(std::string_view message, std::string_view captured,
                            const std::string& produced, const std::string& expected) {
  // With no message, 2 produced and 0 expected, the report reads "values differ", then "produced:
  // 2" and "expected: 0" on indented lines of their own.
  std::string report = message.empty() ? std::string("values differ") : std::string(message);
  report += captured;
  report += "\n  produced: ";
  report += produced;
  report += "\n  expected: ";
  report += expected;
  return report;
}

void check(bool condition, std::string_view message, std::string_view captured) {
  if (!condition) {
    fail_check(std::string(message) + std::string(captured), captured,
               FailureKind::condition_check);
  }
}

void require_own_limits() {
  // An empty text means nothing had changed; otherwise the text is itself the report.
  if (const std::string changed = put_back_own_limits(); !changed.empty()) {
    fail_case(changed, FailureKind::suite_changed);
  }
}

bool path_exists(const std::filesystem::path& path) noexcept {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Because status follows links, a link whose target is gone counts as absent.
  return !error && std::filesystem::exists(status);
}

void fail_step(std::string_view what, const std::error_code& error) {
  fail_case(std::string(what) + ": " + error.message());
}

void fail_step(std::string_view what, const std::filesystem::path& path,
               const std::error_code& error) {
  fail_case(std::string(what) + " " + path_utf8(path) + ": " + error.message());
}

}  // namespace hook_chain
