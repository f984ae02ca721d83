// The suite as its users run it: hook_chain pointed at the bundled reference tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reference_paths.hpp"
#include "registry.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"
#include "version.hpp"
#include "wide_text.hpp"

namespace {

using hook_chain::ProcessResult;
using hook_chain::ProcessSpec;
using hook_chain::run_process;

// The variable the system's temporary folder, and so the suite's homes, come from, and how the
// suite's console output ends a line (text mode on Windows).
#ifdef _WIN32
constexpr const char* temp_variable = "TMP";
constexpr std::string_view line_end = "\r\n";
#else
constexpr const char* temp_variable = "TMPDIR";
constexpr std::string_view line_end = "\n";
#endif

const std::vector<std::string> case_names = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup",
};

ProcessResult run_suite(std::vector<std::string> arguments,
                        std::vector<std::pair<std::string, std::string>> environment = {}) {
  ProcessSpec request;
  request.program = hook_chain::utf8_path(hook_chain_tests::reference_suite);
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.time_limit = std::chrono::seconds(120);
  return run_process(request);
}

TEST(EndToEnd, AllSevenCasesPassAgainstTheReferenceTool) {
  const hook_chain_tests::ScratchDir scratch;
  const auto report = scratch.path() / "report.json";
  // The homes go into a folder of the test's own, so that it can see none is left behind.
  const auto temp = scratch.path() / "tmp";
  std::filesystem::create_directory(temp);

  const ProcessResult result = run_suite({"--gtest_output=json:" + hook_chain::path_utf8(report)},
                                         {{temp_variable, hook_chain::path_utf8(temp)}});

  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find("[  PASSED  ] 7 tests."), std::string::npos)
      << result.stdout_bytes;
  // The first line names the tool, both limits of a run and how a run's processes end, as this
  // process, run by the same user on the same system, finds it (a console in text mode ends the
  // line with a carriage return too).
  std::string first_line = result.stdout_bytes.substr(0, result.stdout_bytes.find('\n'));
  if (first_line.ends_with('\r')) first_line.pop_back();
  EXPECT_EQ(first_line,
            "hook_chain " + std::string(hook_chain::suite_version) + ": kiv tool " +
                std::string(hook_chain_tests::reference_tool) + ", time limit per run " +
                std::string(hook_chain_tests::reference_time_limit) + ", output limit per stream " +
                std::string(hook_chain_tests::reference_output_limit) +
                ", how runs end: " + std::string(hook_chain::run_end_mechanism()));
  const auto json = nlohmann::json::parse(hook_chain_tests::read_bytes(report));
  EXPECT_EQ(json["tests"], 7);
  // The report names the tool the verdicts are about.
  EXPECT_EQ(json["hook_chain_version"], hook_chain::suite_version);
  EXPECT_EQ(json["kiv_tool"], hook_chain_tests::reference_tool);
  EXPECT_EQ(json["run_time_limit"], hook_chain_tests::reference_time_limit);
  EXPECT_EQ(json["run_output_limit"], hook_chain_tests::reference_output_limit);
  EXPECT_EQ(json["failures"], 0);
  ASSERT_EQ(json["testsuites"].size(), 1u);
  EXPECT_EQ(json["testsuites"][0]["name"], "hook_chain");
  std::vector<std::string> ran;
  for (const auto& test : json["testsuites"][0]["testsuite"]) {
    ran.push_back(test["name"]);
    EXPECT_EQ(test["result"], "COMPLETED");
    EXPECT_FALSE(test.contains("failures")) << test.dump();
  }
  EXPECT_EQ(ran, case_names);  // registered sorted by name
  EXPECT_TRUE(std::filesystem::is_empty(temp)) << "a temporary home was left behind";
}

// Homes below a temporary folder of 230 characters, whose files' full paths pass 260, the old
// limit on Windows that the programs' manifest lifts. (The temporary folder itself stays within
// it: GetTempPathW gives no longer one.)
TEST(EndToEnd, AllSevenCasesPassBelowADeepTemporaryFolder) {
  const hook_chain_tests::ScratchDir scratch;
  constexpr std::size_t temp_length = 230;
  auto temp = scratch.path();
  for (char letter = 'a'; hook_chain::path_utf8(temp).size() + 1 < temp_length; ++letter) {
    const std::size_t room = temp_length - hook_chain::path_utf8(temp).size() - 1;
    temp /= std::string(std::min<std::size_t>(room, 60), letter);
  }
  std::filesystem::create_directories(temp);

  const ProcessResult result = run_suite({}, {{temp_variable, hook_chain::path_utf8(temp)}});

  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find("[  PASSED  ] 7 tests."), std::string::npos)
      << result.stdout_bytes;
  EXPECT_TRUE(std::filesystem::is_empty(temp)) << "a temporary home was left behind";
}

TEST(EndToEnd, ListsTheCasesAndSelectsByFilter) {
  const ProcessResult listed = run_suite({"--gtest_list_tests"});
  EXPECT_EQ(listed.exit_code, 0);
  std::string expected = "hook_chain." + std::string(line_end);
  for (const auto& name : case_names) expected += "  " + name + std::string(line_end);
  EXPECT_EQ(listed.stdout_bytes, expected);

  const ProcessResult selected = run_suite({"--gtest_filter=hook_chain.hook_idle_*"});
  EXPECT_EQ(selected.exit_code, 0);
  EXPECT_NE(selected.stdout_bytes.find("[  PASSED  ] 2 tests."), std::string::npos)
      << selected.stdout_bytes;
}

TEST(EndToEnd, TakesJobsBesideGoogleTestsFlags) {
  // --jobs never reaches GoogleTest, wherever it stands and however often it is given.
  const ProcessResult listed = run_suite({"--jobs=3", "--gtest_list_tests", "--jobs=1"});
  EXPECT_EQ(listed.exit_code, 0) << listed.stderr_bytes;
  EXPECT_EQ(listed.stdout_bytes.find("hook_chain." + std::string(line_end)), 0u);

  const ProcessResult repeated =
      run_suite({"--gtest_repeat=2", "--jobs=4", "--gtest_filter=hook_chain.hook_check_*"});
  EXPECT_EQ(repeated.exit_code, 0) << repeated.stdout_bytes;
  const std::string passed = "[  PASSED  ] 3 tests.";
  const std::size_t first = repeated.stdout_bytes.find(passed);
  ASSERT_NE(first, std::string::npos) << repeated.stdout_bytes;
  EXPECT_NE(repeated.stdout_bytes.find(passed, first + 1), std::string::npos)
      << "the second iteration did not run the cases again";
}

TEST(EndToEnd, RejectsAnArgumentItDoesNotKnow) {
  for (const std::string argument :
       {"--no-such-option", "stray", "--jobs=0", "--jobs=", "--jobs=x", "--jobs=-2", "--jobs",
        "--jobs=2x", "--jobs=99999999999999999999"}) {
    SCOPED_TRACE(argument);
    const ProcessResult result = run_suite({argument});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.stdout_bytes.find("[==========]"), std::string::npos) << "cases ran";
    EXPECT_NE(result.stderr_bytes.find("usage: hook_chain"), std::string::npos);
    EXPECT_EQ(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 1);
  }
}

TEST(EndToEnd, PrintsItsUsageWhenAskedForHelp) {
  for (const std::string argument : {"--help", "-h", "-?", "/?"}) {
    SCOPED_TRACE(argument);
    const ProcessResult result = run_suite({argument});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_bytes.find("usage: hook_chain [--jobs=N]"), 0u) << result.stdout_bytes;
    EXPECT_NE(result.stdout_bytes.find("  --jobs=N "), std::string::npos) << result.stdout_bytes;
    EXPECT_EQ(result.stdout_bytes.find("[==========]"), std::string::npos) << "cases ran";
    EXPECT_EQ(result.stderr_bytes, "");
  }
  // GoogleTest's own help, for its other options.
  const ProcessResult googletest = run_suite({"--gtest_help"});
  EXPECT_EQ(googletest.exit_code, 0) << googletest.stderr_bytes;
  EXPECT_NE(googletest.stdout_bytes.find("--gtest_shuffle"), std::string::npos);
  EXPECT_EQ(googletest.stderr_bytes, "");
}

// Whether `text` is three numbers joined by dots, as "1.0.0".
bool is_three_part_version(std::string_view text) {
  int parts = 0;
  for (std::size_t at = 0; at <= text.size(); ++parts) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view number = text.substr(at, dot - at);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    at = dot + 1;
  }
  return parts == 3;
}

// The version, the tool and the limits a build fixed, and nothing run.
TEST(EndToEnd, PrintsItsVersion) {
  for (const std::string_view bad : {"", "1", "1.0", "1.0.", "1..0", "1.0.0.0", "1.0.x"}) {
    EXPECT_FALSE(is_three_part_version(bad)) << bad;
  }
  EXPECT_TRUE(is_three_part_version(hook_chain::suite_version)) << hook_chain::suite_version;
  const ProcessResult result = run_suite({"--version", "--gtest_filter=hook_chain.*"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string end(line_end);
  EXPECT_EQ(
      result.stdout_bytes,
      "hook_chain " + std::string(hook_chain::suite_version) + end +
          "kiv tool: " + std::string(hook_chain_tests::reference_tool) + end +
          "time limit per run: " + std::string(hook_chain_tests::reference_time_limit) + end +
          "output limit per stream: " + std::string(hook_chain_tests::reference_output_limit) +
          end + "how a run's processes end: " + std::string(hook_chain::run_end_mechanism()) + end);
  EXPECT_EQ(result.stderr_bytes, "");
}

// With --keep-failed-homes a passing case still leaves nothing behind.
TEST(EndToEnd, KeepsNoHomeOfAPassingCase) {
  const hook_chain_tests::ScratchDir scratch;
  const ProcessResult result =
      run_suite({"--keep-failed-homes", "--gtest_filter=hook_chain.hook_idle_*"},
                {{temp_variable, hook_chain::path_utf8(scratch.path())}});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes;
  EXPECT_EQ(result.stdout_bytes.find("home kept"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// A filter that selects no case fails the run, naming the filter and the full names to filter by,
// so that a bare case name or a misspelling does not read as a pass in CI. The run prints its
// first line and none of GoogleTest's run lines: no "Running 0 tests", no green "PASSED 0 tests".
TEST(EndToEnd, AFilterThatSelectsNoCaseFails) {
  for (const std::string filter :
       {"hook_idle_sets_idle_ready", "hook_chain.hook_idle_set_idle_ready", "-hook_chain.*"}) {
    SCOPED_TRACE(filter);
    const ProcessResult result = run_suite({"--gtest_filter=" + filter, "--jobs=2"});
    EXPECT_EQ(result.exit_code, 101) << result.stdout_bytes;
    const std::size_t first_line_end = result.stdout_bytes.find(line_end);
    EXPECT_TRUE(result.stdout_bytes.starts_with("hook_chain")) << result.stdout_bytes;
    EXPECT_EQ(first_line_end + line_end.size(), result.stdout_bytes.size()) << result.stdout_bytes;
    const ProcessResult serial = run_suite({"--gtest_filter=" + filter, "--jobs=1"});
    EXPECT_EQ(serial.exit_code, 101);
    EXPECT_EQ(serial.stdout_bytes, result.stdout_bytes);
    EXPECT_EQ(serial.stderr_bytes, result.stderr_bytes);
    std::string expected = "hook_chain: --gtest_filter=" + filter +
                           " selects no case; filter by the full names:" + std::string(line_end);
    for (const auto& name : case_names) {
      expected += "  hook_chain." + name + std::string(line_end);
    }
    EXPECT_EQ(result.stderr_bytes, expected);

    // Listing what a filter selects is no run: an empty list is an answer.
    const ProcessResult listed = run_suite({"--gtest_list_tests", "--gtest_filter=" + filter});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.stdout_bytes, "");
    EXPECT_EQ(listed.stderr_bytes, "");
  }
}

// With more shards than cases some shards get none, which is no fault; a filter that selects no
// case at all still fails, in shard 0, which then keeps every test.
TEST(EndToEnd, AShardWithoutACasePasses) {
  const auto shard = [](const char* index) {
    return std::vector<std::pair<std::string, std::string>>{{"GTEST_TOTAL_SHARDS", "10"},
                                                            {"GTEST_SHARD_INDEX", index}};
  };
  const ProcessResult empty = run_suite({}, shard("9"));
  EXPECT_EQ(empty.exit_code, 0) << empty.stdout_bytes << empty.stderr_bytes;
  EXPECT_NE(empty.stdout_bytes.find("[  PASSED  ] 0 tests."), std::string::npos);
  EXPECT_EQ(empty.stderr_bytes, "");

  const ProcessResult first = run_suite({}, shard("0"));
  EXPECT_EQ(first.exit_code, 0) << first.stdout_bytes;
  EXPECT_NE(first.stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos);

  const ProcessResult misspelt =
      run_suite({"--gtest_filter=hook_chain.hook_idle_set_idle_ready"}, shard("0"));
  EXPECT_EQ(misspelt.exit_code, 101) << misspelt.stdout_bytes;
  EXPECT_NE(misspelt.stderr_bytes.find("selects no case"), std::string::npos);
  EXPECT_EQ(misspelt.stdout_bytes.find("PASSED"), std::string::npos) << misspelt.stdout_bytes;
}

}  // namespace
