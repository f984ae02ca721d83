// The calls each case plans, which a kept home's report lists as not run when the case failed
// before them, against the calls a passing run of the case makes. The cases run here, in this
// program, against the bundled reference tool, with failed homes kept so that both are recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "case_notes.hpp"
#include "check.hpp"
#include "fixtures/home_snapshot.hpp"
#include "registry.hpp"
#include "test_support.hpp"
#include "tool/rerun_command.hpp"
#include "wide_text.hpp"

namespace hook_chain {

// Shown as the command that makes the call again.
void PrintTo(const ToolCallRecord& call, std::ostream* out) { *out << rerun_command(call); }

}  // namespace hook_chain

namespace {

namespace fs = std::filesystem;

TEST(PlannedCalls, AreTheCallsAPassingRunOfEachCaseMakes) {
  const hook_chain_tests::KeptHomes kept;
  for (const hook_chain::CaseEntry& entry : hook_chain::hook_chain_cases()) {
    SCOPED_TRACE(entry.name);
    const hook_chain::CaseNotes notes;
    try {
      entry.body();
    } catch (const hook_chain::CaseFailure& failure) {
      ADD_FAILURE() << failure.report();
      continue;
    }
    ASSERT_FALSE(notes.tool_calls().empty());
    EXPECT_EQ(notes.planned_tool_calls(), notes.tool_calls());
    // A passing case leaves neither its home nor the copy of it.
    const fs::path home =
        hook_chain::utf8_path(notes.tool_calls().front().environment.at(0).second);
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(hook_chain::snapshot_path(home)));
    EXPECT_EQ(notes.homes_left(), "");
  }
}

}  // namespace
