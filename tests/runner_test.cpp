// The runner at its edges, driven through runner_probe: the suite's runner over cases that fail,
// throw, take their time or say which thread ran them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner_probe_path.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"
#include "wide_text.hpp"

namespace {

struct ProbeRun {
  hook_chain::ProcessResult result;
  std::vector<std::string> log;  // the lines the cases and the tear-down wrote, in order
};

ProbeRun run_probe(std::vector<std::string> arguments) {
  const hook_chain_tests::ScratchDir scratch;
  const auto log = scratch.path() / "log";
  hook_chain::ProcessSpec request;
  request.program = hook_chain::utf8_path(hook_chain_tests::runner_probe);
  request.arguments = std::move(arguments);
  request.environment = {{"PROBE_LOG", hook_chain::path_utf8(log)}};
  request.time_limit = std::chrono::seconds(60);
  ProbeRun run{hook_chain::run_process(request), {}};
  std::string text = std::filesystem::exists(log) ? hook_chain_tests::read_bytes(log) : "";
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    run.log.push_back(line);
  }
  return run;
}

// The console for a failure message. CTest takes a test whose output shows GoogleTest's mark of a
// skipped test for a skipped test, even when it failed; the probe's console has that mark after
// a fail-fast stop.
std::string unmarked(std::string console) {
  constexpr std::string_view mark = "[  SKIPPED ]";
  for (std::size_t at = console.find(mark); at != std::string::npos; at = console.find(mark, at)) {
    console.replace(at, mark.size(), "[ skipped ]");
  }
  return console;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A flag that ends the process at a failure or an exception: the case that fails or throws is
// reported first, so with other cases running beside it the process would end under them. Such
// runs take one case at a time, whatever --jobs says: the slow case never starts.
TEST(Runner, DebuggingFlagsRunOneCaseAtATime) {
  struct Row {
    std::string flag;
    std::string first_case;
  };
  std::vector<Row> rows = {{"--gtest_catch_exceptions=0", "a_throws"}};
#ifndef _WIN32
  // On Windows the break is a debugger's breakpoint, which may wait for someone to attach one.
  rows.push_back({"--gtest_break_on_failure", "a_fails"});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag);
    const ProbeRun run =
        run_probe({"--jobs=4", row.flag,
                   "--gtest_filter=hook_chain." + row.first_case + ":hook_chain.b_slow"});
    EXPECT_NE(run.result.exit_code, 0);
    EXPECT_FALSE(contains(run.result.stdout_bytes, "test suite ran."))
        << "the flag did not end the process";
    EXPECT_EQ(run.log, std::vector<std::string>{}) << "the slow case started beside the first";
  }
  // Without the flag, both run at once and the run ends as usual.
  const ProbeRun run =
      run_probe({"--jobs=4", "--gtest_filter=hook_chain.a_throws:hook_chain.b_slow"});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.log, (std::vector<std::string>{"b_slow started", "b_slow ended", "tear-down"}));
}

// Building the report of a failed case runs out of memory. That case fails with the exception, as
// it does when the cases run one at a time; the run goes on and the other case passes.
TEST(Runner, AnExceptionWhileReportingAFailureFailsOnlyThatCase) {
  for (const std::string jobs : {"--jobs=1", "--jobs=2"}) {
    SCOPED_TRACE(jobs);
    const ProbeRun run = run_probe(
        {jobs, "--gtest_filter=hook_chain.a_fails_with_a_large_report:hook_chain.b_slow"});
    const std::string& console = run.result.stdout_bytes;
    EXPECT_EQ(run.result.exit_code, 1) << console << run.result.stderr_bytes;
    EXPECT_TRUE(contains(console, "std::bad_alloc")) << console;
    EXPECT_TRUE(contains(console, "[  FAILED  ] hook_chain.a_fails_with_a_large_report ("))
        << console;
    EXPECT_TRUE(contains(console, "[       OK ] hook_chain.b_slow (")) << console;
  }
}

// The total time GoogleTest prints for the run: "[==========] 2 tests from 1 test suite ran.
// (1234 ms total)".
long total_milliseconds(const std::string& console) {
  const std::size_t end = console.rfind(" ms total)");
  if (end == std::string::npos) return -1;
  const std::size_t start = console.rfind('(', end);
  return std::stol(console.substr(start + 1, end - start - 1));
}

// After a fail-fast stop, the case that had started beside the failed one ends before the global
// environments are torn down, and within the run's time.
TEST(Runner, FailFastEndsStartedCasesBeforeTearDown) {
  const ProbeRun run = run_probe(
      {"--jobs=2", "--gtest_fail_fast", "--gtest_filter=hook_chain.a_fails:hook_chain.b_slow"});
  const std::string& console = run.result.stdout_bytes;
  EXPECT_EQ(run.result.exit_code, 1) << unmarked(console);
  EXPECT_EQ(run.log, (std::vector<std::string>{"b_slow started", "b_slow ended", "tear-down"}));
  EXPECT_GE(total_milliseconds(console), 1000) << unmarked(console);
}

// A single selected case, what each CTest test selects, runs on GoogleTest's own thread; with a
// second case beside it, the pool takes it.
TEST(Runner, ASingleCaseRunsWithoutAPoolThread) {
  EXPECT_EQ(run_probe({"--jobs=4", "--gtest_filter=hook_chain.c_thread"}).log,
            (std::vector<std::string>{"c_thread on the main thread", "tear-down"}));
  const ProbeRun two =
      run_probe({"--jobs=4", "--gtest_filter=hook_chain.b_slow:hook_chain.c_thread"});
  EXPECT_NE(std::find(two.log.begin(), two.log.end(), "c_thread on a pool thread"), two.log.end())
      << testing::PrintToString(two.log);
}

}  // namespace
