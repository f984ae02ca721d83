// Verdicts do not depend on how the cases are scheduled: the seven cases run as separate CTest
// tests, eight at a time and sharing one TMPDIR, give the same verdicts as one serial run of the
// suite, every time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fault_matrix_paths.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;

constexpr int parallel_rounds = 20;

using Verdicts = std::map<std::string, bool>;  // case name → passed

Verdicts serial_verdicts(std::string_view suite, std::string_view fault, const fs::path& scratch) {
  const SuiteRun run = run_suite(
      std::string(suite), {},
      {{faulty_kiv::fault_variable, std::string(fault)}, {"TMPDIR", (scratch / "tmp").string()}},
      scratch / "serial.json");
  Verdicts verdicts;
  for (const auto& [name, failures] : case_failures(run.report)) verdicts[name] = failures.empty();
  return verdicts;
}

// A CTest folder with one test per case, each running just that case of the suite.
void write_ctest_file(const fs::path& folder, std::string_view suite, std::string_view fault,
                      const fs::path& temp) {
  std::ofstream file(folder / "CTestTestfile.cmake");
  for (const std::string& name : all_cases) {
    const std::string test = "[==[hook_chain." + name + "]==]";
    file << "add_test(" << test << " [==[" << suite << "]==] [==[--gtest_filter=hook_chain." << name
         << "]==])\n";
    file << "set_tests_properties(" << test
         << " PROPERTIES ENVIRONMENT [==[TMPDIR=" << temp.string();
    if (!fault.empty()) file << ";" << faulty_kiv::fault_variable << "=" << fault;
    file << "]==])\n";
  }
}

// The verdicts of a CTest JUnit report: each <testcase name="hook_chain.<case>" ...
// status="run|fail">.
Verdicts junit_verdicts(const fs::path& report) {
  const std::string text = hook_chain_tests::read_bytes(report);
  constexpr std::string_view name_start = "<testcase name=\"hook_chain.";
  constexpr std::string_view status_start = "status=\"";
  Verdicts verdicts;
  for (std::size_t at = text.find(name_start); at != std::string::npos;
       at = text.find(name_start, at)) {
    at += name_start.size();
    const std::string name = text.substr(at, text.find('"', at) - at);
    const std::size_t status = text.find(status_start, at) + status_start.size();
    verdicts[name] = text.compare(status, 4, "run\"") == 0;
  }
  return verdicts;
}

struct Tool {
  std::string_view name;
  std::string_view suite;
  std::string_view fault;
};

TEST(ParallelVerdicts, MatchASerialRunEveryTime) {
  const Tool tools[] = {
      {"reference tool", reference_suite, ""},
      {"faulty tool", faulty_suite, "hook-idle:idle-ready-unset"},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    const hook_chain_tests::ScratchDir scratch;
    const fs::path temp = scratch.path() / "tmp";
    const fs::path tests = scratch.path() / "ctest";
    fs::create_directory(temp);
    fs::create_directory(tests);

    const Verdicts serial = serial_verdicts(tool.suite, tool.fault, scratch.path());
    ASSERT_EQ(serial.size(), all_cases.size());
    const auto passed = std::count_if(serial.begin(), serial.end(),
                                      [](const auto& verdict) { return verdict.second; });
    // The reference passes everything; the faulty tool must split the cases, or the comparison
    // could not tell a scheduling fault from a verdict.
    if (tool.fault.empty()) {
      EXPECT_EQ(passed, 7);
    } else {
      EXPECT_GT(passed, 0);
      EXPECT_LT(passed, 7);
    }

    write_ctest_file(tests, tool.suite, tool.fault, temp);
    for (int round = 0; round < parallel_rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const fs::path junit = scratch.path() / ("round" + std::to_string(round) + ".xml");
      hook_chain::ProcessSpec request;
      request.program = ctest_command;
      request.arguments = {"--test-dir", tests.string(),   "-j",
                           "8",          "--output-junit", junit.string()};
      request.time_limit = std::chrono::minutes(1);
      const hook_chain::ProcessResult result = hook_chain::run_process(request);
      // CTest says 8 when a test failed.
      EXPECT_EQ(result.exit_code, passed == 7 ? 0 : 8) << result.stdout_bytes;
      EXPECT_EQ(junit_verdicts(junit), serial);
      EXPECT_EQ(folder_entries(temp), std::vector<std::string>{}) << "left in TMPDIR";
      if (HasFailure()) break;
    }
  }
}

}  // namespace
}  // namespace fault_matrix
