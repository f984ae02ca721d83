#include "registry.hpp"

#include <gtest/gtest.h>

#include "case_notes.hpp"
#include "check.hpp"
#include "text.hpp"

namespace hook_chain {
namespace {

class CaseTest : public testing::Test {
 public:
  explicit CaseTest(const CaseEntry& entry) : entry_(entry) {}
  void TestBody() override { run_case(entry_); }

 private:
  CaseEntry entry_;
};

}  // namespace

void register_cases(const std::vector<CaseEntry>& cases) {
  for (const CaseEntry& entry : cases) {
    const std::string name(entry.name);
    testing::RegisterTest(suite_name, name.c_str(), nullptr, nullptr, entry.unit, entry.line,
                          [entry]() -> testing::Test* { return new CaseTest(entry); });
  }
}

void run_case(const CaseEntry& entry) {
  CaseNotes notes;
  try {
    entry.body();
  } catch (const CaseFailure& failure) {
    // GoogleTest hands the message on as a C string: no NUL may reach it.
    ADD_FAILURE_AT(entry.unit, entry.line)
        << visible_controls(failure.report() + notes.stderr_excerpt() + notes.home_listing());
  }
}

}  // namespace hook_chain
