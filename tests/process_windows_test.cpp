// The process layer where it depends on Windows: environment names that match whatever their
// case, exit codes of a crash, and a program that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "test_support.hpp"
#include "tool/process.hpp"

namespace hook_chain_tests {
namespace {

using namespace std::chrono_literals;
using hook_chain::ProcessError;
using hook_chain::ProcessResult;
using hook_chain::ProcessSpec;
using hook_chain::ProcessStage;
using hook_chain::run_process;

TEST(ProcessWindows, RunVariablesReplaceInheritedOnesWhateverTheirCase) {
  const struct {
    std::string_view inherited_name;
    std::string_view run_name;
  } cases[] = {
      {"home", "HOME"},
      {"Zem_Home", "ZEM_HOME"},
      {"ECHO_TEST_CASE", "echo_test_case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_name);
    const ScopedEnv inherited(std::string(c.inherited_name), "inherited value");
    ProcessSpec request = echo_spec("report");
    request.environment.emplace_back("ECHO_CHILD_ENV", std::string(c.inherited_name));
    request.environment.emplace_back(std::string(c.run_name), "run value");
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.exit_code, 0);
    // Windows looks names up whatever their case: with both in the block, the child would see
    // either one.
    EXPECT_EQ(parse_report(result.stdout_bytes)["env"][std::string(c.inherited_name)], "run value");
  }
}

TEST(ProcessWindows, CrashGivesTheSignedStatusAndKeepsTheOutput) {
  const ProcessResult result = run_process(echo_spec("out=6869,err=6f6f7073,crash"));
  EXPECT_EQ(result.exit_code, -1073741819);  // 0xC0000005, an access violation
  EXPECT_EQ(result.exit_code, crash_exit_code);
  EXPECT_EQ(result.stdout_bytes, "hi");
  EXPECT_EQ(result.stderr_bytes, "oops");
}

TEST(ProcessWindows, ProgramThatIsNotThereFailsAtStart) {
  const ScratchDir scratch;
  for (const std::filesystem::path& program :
       {scratch.path() / "missing.exe", scratch.path() / "missing folder" / "tool.exe"}) {
    SCOPED_TRACE(hook_chain::path_utf8(program));
    ProcessSpec request = echo_spec("report");
    request.program = program;
    request.input = "input nobody reads";
    try {
      run_process(request);
      ADD_FAILURE() << "the run started";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.stage(), ProcessStage::start);
      EXPECT_TRUE(std::string(error.what()).starts_with(hook_chain::path_utf8(program) + ": "))
          << error.what();
    }
  }
}

}  // namespace
}  // namespace hook_chain_tests
