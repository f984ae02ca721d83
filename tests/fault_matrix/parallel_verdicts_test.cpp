// Verdicts and reports do not depend on how many cases run at once. Every row of the fault matrix
// runs with --jobs=1 and with --jobs=8: the console output, the XML and JSON reports and the exit
// status are the same, apart from times, the homes' random names and the suite's process id
// (which the homes' info.json files hold). GoogleTest's own flags keep working beside --jobs, a
// case that hangs holds back only its own verdict, and a case's time is its own duration. One
// round of CTest running each case as a test of its own, eight at a time, still agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fault_matrix_paths.hpp"
#include "fault_rows.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run of a suite build showed.
struct Shown {
  int exit_code = 0;
  std::string console;
  std::string report;
  std::chrono::steady_clock::duration elapsed{};
  std::vector<std::string> tool_runs;  // the pids file: "<pid> <subcommand> <fault>" lines
  std::vector<std::string> left_in_temp;
};

// A row's suite run in a sandbox of its own, as the fault matrix runs it, with `arguments` and
// --gtest_output=<format>:<file> after the row's filter.
Shown run_row(const Row& row, std::vector<std::string> arguments, std::string_view format,
              const fs::path& sandbox) {
  const fs::path temp = sandbox / "tmp";
  fs::create_directories(temp);
  fs::create_directory(sandbox / "outside");
  if (!row.only.empty()) {
    std::string filter = "--gtest_filter=";
    for (const std::string& name : row.only) filter += "hook_chain." + name + ":";
    arguments.insert(arguments.begin(), filter);
  }
  const fs::path report = sandbox / ("report." + std::string(format));
  arguments.push_back("--gtest_output=" + std::string(format) + ":" + report.string());

  std::string tmpdir = temp.string();
  std::optional<hook_chain_tests::ScopedWorkingFolder> working;
  if (row.temp == Temp::dot) {
    tmpdir = ".";
    working.emplace(temp);
  } else if (row.temp == Temp::missing) {
    tmpdir = (temp / "missing").string();
  }
  hook_chain::ProcessSpec request;
  request.program = row.suite;
  request.arguments = std::move(arguments);
  request.environment = {{faulty_kiv::fault_variable, std::string(row.fault)},
                         {faulty_kiv::pids_variable, (sandbox / "pids").string()},
                         {faulty_kiv::target_variable, (sandbox / "outside").string()},
                         {temp_variable, tmpdir}};
  request.time_limit = std::chrono::minutes(1);

  Shown shown;
  const auto start = std::chrono::steady_clock::now();
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  shown.elapsed = std::chrono::steady_clock::now() - start;
  shown.exit_code = result.exit_code;
  shown.console = result.stdout_bytes + result.stderr_bytes;
  if (fs::exists(report)) shown.report = hook_chain_tests::read_bytes(report);
  std::ifstream pids(sandbox / "pids");
  for (std::string line; std::getline(pids, line);) shown.tool_runs.push_back(line);
  shown.left_in_temp = folder_entries(temp);
  return shown;
}

std::string replaced(const std::string& text, const char* pattern, const char* with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

// `text` without what may differ between two runs of the same row: times, the sandbox's path,
// the homes' random names, and the process ids and clock readings in the homes' files and names.
std::string normalized(std::string text, const fs::path& sandbox) {
  // As the console and the XML report name it, and as the JSON report does ("\/tmp\/...").
  std::string escaped;
  for (const char c : sandbox.string())
    escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  for (const std::string& root : {sandbox.string(), escaped}) {
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.replace(at, root.size(), "{sandbox}");
    }
  }
  text = replaced(text, R"(\.tmp[A-Za-z0-9]{6})", ".tmp{home}");
  // The console's "(12 ms)" and "(12 ms total)"; the reports' time and timestamp attributes.
  text = replaced(text, R"(\(\d+ ms( total)?\))", "({time} ms$1)");
  text = replaced(text, R"re(\b(time|timestamp)="[^"]*")re", "$1=\"{time}\"");
  text = replaced(text, R"re("(time|timestamp)": "[^"]*")re", "\"$1\": \"{time}\"");
  text = replaced(text, R"(info\.json  file, \d+ bytes)", "info.json  file, {size} bytes");
  text = replaced(text, R"re((pid(\\"|"|&quot;):)\d+)re", "$1{pid}");
  text = replaced(text, R"(outside-\d+)", "outside-{pid}");
  return replaced(text, R"(\d{10,}-99999)", "{time}-99999");
}

// Runs the row serially and eight at a time, in both report formats, and expects the same.
void expect_same_serially_and_in_parallel(const Row& row, const std::vector<std::string>& flags) {
  for (const std::string_view format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const hook_chain_tests::ScratchDir serial_sandbox;
    const hook_chain_tests::ScratchDir parallel_sandbox;
    std::vector<std::string> serial_arguments = flags;
    serial_arguments.push_back("--jobs=1");
    std::vector<std::string> parallel_arguments = flags;
    parallel_arguments.push_back("--jobs=8");
    const Shown serial = run_row(row, serial_arguments, format, serial_sandbox.path());
    const Shown parallel = run_row(row, parallel_arguments, format, parallel_sandbox.path());

    EXPECT_EQ(parallel.exit_code, serial.exit_code);
    EXPECT_NE(serial.report, "") << "no report";
    EXPECT_EQ(normalized(parallel.console, parallel_sandbox.path()),
              normalized(serial.console, serial_sandbox.path()));
    EXPECT_EQ(normalized(parallel.report, parallel_sandbox.path()),
              normalized(serial.report, serial_sandbox.path()));
    EXPECT_EQ(parallel.left_in_temp, std::vector<std::string>{}) << "left in TMPDIR";
  }
}

class ParallelRows : public testing::TestWithParam<Row> {};

TEST_P(ParallelRows, ReportTheSameAsASerialRun) {
  expect_same_serially_and_in_parallel(GetParam(), {});
}

INSTANTIATE_TEST_SUITE_P(Rows, ParallelRows, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

const Row& row_named(std::string_view name) {
  static const std::vector<Row> all = rows();
  const auto found =
      std::find_if(all.begin(), all.end(), [&](const Row& row) { return row.name == name; });
  if (found == all.end()) throw std::invalid_argument("no row " + std::string(name));
  return *found;
}

// The flags that change which cases run, in which order and how often, on rows where three cases
// fail. A fixed seed makes the shuffle the same in both runs.
TEST(ParallelFlags, GoogleTestFlagsGiveTheSameReports) {
  const std::vector<std::vector<std::string>> flag_sets = {
      {"--gtest_fail_fast"},
      {"--gtest_shuffle", "--gtest_random_seed=7"},
      {"--gtest_repeat=2", "--gtest_shuffle", "--gtest_random_seed=11"},
      {"--gtest_filter=hook_chain.hook_idle_*:hook_chain.full_*"},
      {"--gtest_filter=-hook_chain.hook_idle_sets_idle_ready", "--gtest_fail_fast",
       "--gtest_print_time=0"},
  };
  for (const auto& flags : flag_sets) {
    SCOPED_TRACE(flags.front());
    expect_same_serially_and_in_parallel(row_named("hook_idle_does_not_set_idle_ready"), flags);
  }
}

// Each case's first tool run fails it. Two cases may start at once; once one has failed, no
// other starts, and GoogleTest reports the first failure and skips the rest, as in a serial run.
TEST(ParallelFlags, FailFastStartsNoCaseAfterTheFirstFailure) {
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown =
      run_row(row_named("exit_code_3"), {"--jobs=2", "--gtest_fail_fast"}, "json", sandbox.path());
  EXPECT_EQ(shown.exit_code, 101);
  EXPECT_GE(shown.tool_runs.size(), 1u);
  EXPECT_LE(shown.tool_runs.size(), 2u);
  EXPECT_NE(shown.console.find("[  FAILED  ] 1 test, listed below:"), std::string::npos)
      << shown.console;
  EXPECT_NE(shown.console.find("[  SKIPPED ] 6 tests, listed below:"), std::string::npos)
      << shown.console;
  EXPECT_EQ(shown.left_in_temp, std::vector<std::string>{});
}

// Every hook-check hangs until the 2 s limit: five cases. Eight at a time, the run ends about one
// time limit after it started, not five.
TEST(ParallelTimes, HangingCasesHoldBackOnlyTheirOwnVerdicts) {
  const Row& row = row_named("every_hook_check_hangs");
  ASSERT_EQ(row.failures.size(), 5u);
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown = run_row(row, {"--jobs=8"}, "json", sandbox.path());
  EXPECT_EQ(shown.exit_code, 101);
  EXPECT_GE(shown.elapsed, 2s);
  EXPECT_LT(shown.elapsed, 6s) << "five limits of 2 s would be 10 s";
  const auto failures = case_failures(nlohmann::json::parse(shown.report, nullptr, false));
  std::size_t failed = 0;
  for (const auto& [name, texts] : failures) failed += texts.empty() ? 0 : 1;
  EXPECT_EQ(failures.size(), 7u);
  EXPECT_EQ(failed, 5u);
}

// The times each report shows for the cases, by case name, in milliseconds.
std::map<std::string, long> console_times(const std::string& console) {
  static const std::regex line(R"(\[ +(?:OK|FAILED) +\] hook_chain\.(\w+) \((\d+) ms\))");
  std::map<std::string, long> times;
  for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
    times[(*it)[1]] = std::stol((*it)[2]);
  }
  return times;
}

std::map<std::string, long> json_times(const std::string& report) {
  std::map<std::string, long> times;
  const auto json = nlohmann::json::parse(report, nullptr, false);
  for (const auto& suite : json.value("testsuites", nlohmann::json::array())) {
    for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
      const std::string time = test.value("time", std::string("?"));  // "1.234s"
      times[test.value("name", std::string("?"))] = std::lround(std::stod(time) * 1000);
    }
  }
  return times;
}

std::map<std::string, long> xml_times(const std::string& report) {
  static const std::regex testcase(R"re(<testcase name="(\w+)"[^>]* time="([0-9.]+)")re");
  std::map<std::string, long> times;
  for (std::sregex_iterator it(report.begin(), report.end(), testcase), end; it != end; ++it) {
    times[(*it)[1]] = std::lround(std::stod((*it)[2]) * 1000);
  }
  return times;
}

// hook-idle hangs until the 2 s limit in three cases, the first, fifth and sixth that the runner
// reports; the four others are quick. Each case shows its own time: the slow ones at least the
// limit though they finish while the first is reported, the quick ones well under it though they
// are reported after it.
TEST(ParallelTimes, EachCaseShowsItsOwnDuration) {
  const Row hanging{
      .name = "hook_idle_hangs_everywhere", .fault = "hook-idle:hang", .failures = {}};
  const std::vector<std::string> slow = {std::string(full_chain), std::string(idle_leaves),
                                         std::string(idle_sets)};
  for (const std::string_view format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const hook_chain_tests::ScratchDir sandbox;
    const Shown shown = run_row(hanging, {"--jobs=8"}, format, sandbox.path());
    EXPECT_LT(shown.elapsed, 6s);
    const auto in_report = format == "json" ? json_times(shown.report) : xml_times(shown.report);
    for (const auto& times : {console_times(shown.console), in_report}) {
      ASSERT_EQ(times.size(), 7u) << shown.console;
      for (const auto& [name, milliseconds] : times) {
        SCOPED_TRACE(name);
        if (std::find(slow.begin(), slow.end(), name) != slow.end()) {
          EXPECT_GE(milliseconds, 2000);
        } else {
          EXPECT_LT(milliseconds, 1000);
        }
      }
    }
  }
}

using Verdicts = std::map<std::string, bool>;  // case name → passed

Verdicts json_verdicts(const std::string& report) {
  Verdicts verdicts;
  for (const auto& [name, failures] :
       case_failures(nlohmann::json::parse(report, nullptr, false))) {
    verdicts[name] = failures.empty();
  }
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

// The seven cases as separate CTest tests, eight at a time and sharing one TMPDIR, give the
// verdicts of one serial run of the suite.
TEST(ParallelVerdicts, CTestRunningEachCaseAloneAgreesWithASerialRun) {
  const Row& row = row_named("hook_idle_does_not_set_idle_ready");
  const hook_chain_tests::ScratchDir scratch;
  const Shown serial = run_row(row, {"--jobs=1"}, "json", scratch.path() / "serial");
  const Verdicts verdicts = json_verdicts(serial.report);
  ASSERT_EQ(verdicts.size(), all_cases.size());
  const auto passed = std::count_if(verdicts.begin(), verdicts.end(),
                                    [](const auto& verdict) { return verdict.second; });
  // The cases must split, or the comparison could not tell a scheduling fault from a verdict.
  EXPECT_GT(passed, 0);
  EXPECT_LT(passed, 7);

  const fs::path temp = scratch.path() / "tmp";
  const fs::path tests = scratch.path() / "ctest";
  fs::create_directory(temp);
  fs::create_directory(tests);
  write_ctest_file(tests, row.suite, row.fault, temp);
  const fs::path junit = scratch.path() / "junit.xml";
  hook_chain::ProcessSpec request;
  request.program = ctest_command;
  request.arguments = {"--test-dir", tests.string(), "-j", "8", "--output-junit", junit.string()};
  request.time_limit = std::chrono::minutes(1);
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  // CTest says 8 when a test failed.
  EXPECT_EQ(result.exit_code, 8) << result.stdout_bytes;
  EXPECT_EQ(junit_verdicts(junit), verdicts);
  EXPECT_EQ(folder_entries(temp), std::vector<std::string>{}) << "left in TMPDIR";
}

}  // namespace
}  // namespace fault_matrix
