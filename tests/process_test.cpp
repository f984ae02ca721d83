#include "tool/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hook_chain::ProcessError;
using hook_chain::ProcessResult;
using hook_chain::ProcessSpec;
using hook_chain::run_process;
using hook_chain::RunEnd;
using Clock = std::chrono::steady_clock;

// Bytes of every value, NUL included, in an order that shows misplaced chunks.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) % 256);
  return bytes;
}

TEST(Process, ArgumentsEnvironmentAndInputArriveExactly) {
  const ScopedEnv replaced("ECHO_TEST_REPLACED", "parent value");
  const ScopedEnv inherited("ECHO_TEST_INHERITED", "from the parent");
  const ScopedEnv unset("ECHO_TEST_UNSET", std::nullopt);

  ProcessSpec request = echo_spec("report", std::string("a\0b\n\xFF\0", 6));
  // What a Windows command line must quote: white space, quotes, backslashes before a quote or at
  // the end, the empty argument; and text beyond ASCII.
  const std::vector<std::string> arguments = {
      "one",           "two words",  "",          "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80",
      "say \"hi\"",    "trailing\\", "both \\\\", "a\\\"b",
      "\\\\server\\x", "tab\there",  "\"",        "ends with space ",
  };
  request.arguments = arguments;
  request.environment.emplace_back(
      "ECHO_CHILD_ENV",
      "ECHO_TEST_SET,ECHO_TEST_REPLACED,ECHO_TEST_INHERITED,ECHO_TEST_EMPTY,"
      "ECHO_TEST_UNSET");
  request.environment.emplace_back("ECHO_TEST_SET", "set=with equals");
  request.environment.emplace_back("ECHO_TEST_REPLACED", "child value");
  request.environment.emplace_back("ECHO_TEST_EMPTY", "");

  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_bytes, "");
  const nlohmann::json report = parse_report(result.stdout_bytes);
  std::vector<std::string> expected_argv = {hook_chain::path_utf8(echo_child())};
  expected_argv.insert(expected_argv.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(report["argv"], nlohmann::json(expected_argv));
  EXPECT_EQ(report["env"], nlohmann::json({{"ECHO_TEST_SET", "set=with equals"},
                                           {"ECHO_TEST_REPLACED", "child value"},
                                           {"ECHO_TEST_INHERITED", "from the parent"},
                                           {"ECHO_TEST_EMPTY", ""},
                                           {"ECHO_TEST_UNSET", nullptr}}));
  EXPECT_EQ(report["stdin"], "6100620aff00");
}

TEST(Process, EmptyInputIsClosedAtOnce) {
  const ProcessResult result = run_process(echo_spec("report"));
  EXPECT_EQ(parse_report(result.stdout_bytes)["stdin"], "");
}

TEST(Process, LargeInputAndOutputFlowAtTheSameTime) {
  // The child echoes its input as it reads: were the output not drained while the input is
  // written, both sides would wait on a full pipe.
  const std::string input = patterned_bytes(16 * 1024 * 1024 + 17);
  const ProcessResult result = run_process(echo_spec("cat", input));
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.stdout_bytes.size(), input.size());
  EXPECT_TRUE(result.stdout_bytes == input);
}

TEST(Process, LargeErrorOutputBeforeAnyStandardOutputDoesNotStall) {
  constexpr std::size_t size = 16 * 1024 * 1024 + 3;
  const ProcessResult result =
      run_process(echo_spec("err_fill=" + std::to_string(size) + ",out=6f6b"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "ok");
  EXPECT_EQ(result.stderr_bytes.size(), size);
  EXPECT_EQ(result.stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(Process, ExitCodesArriveWhole) {
  for (const int exit_code : {0, 3, 101, 255}) {
    SCOPED_TRACE(exit_code);
    EXPECT_EQ(run_process(echo_spec("exit=" + std::to_string(exit_code))).exit_code, exit_code);
  }
}

TEST(Process, ChildThatLeavesItsInputUnreadIsNoError) {
  // On POSIX this needs SIGPIPE ignored (test_main.cpp): the rest of the input meets a closed
  // pipe.
  const std::string input = patterned_bytes(4 * 1024 * 1024);
  const struct {
    std::string_view mode;
    int exit_code;
  } cases[] = {
      {"no_read,report", 0},
      {"no_read,sleep=100,exit=4", 4},
      {"exit=5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const ProcessResult result = run_process(echo_spec(std::string(c.mode), input));
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_EQ(parse_report(result.stdout_bytes)["stdin"], nullptr);
    }
  }
}

TEST(Process, TimeLimitEndsTheChildAndEverythingItStarted) {
  // Time enough for every process to start and record itself on a busy machine.
  constexpr auto limit = 1500ms;
  const ScratchDir scratch;
  const struct {
    std::string_view name;
    std::string_view mode;
    std::size_t input_size;
    std::size_t processes;
  } cases[] = {
      {"child sleeps", "sleep=20000", 0, 1},
      {"grandchild holds the output", "grandchild=20000,out=6f6b", 0, 2},
      {"helper in a session of its own", "session_helper=20000,sleep=20000", 0, 2},
      // More input than a pipe holds, which the child leaves unread while it sleeps.
      {"input still pending", "sleep=20000,report", 1024 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(__linux__) && !defined(_WIN32)
    // Elsewhere the run ends the child's process group only.
    if (c.mode.starts_with("session_helper")) continue;
#endif
    const fs::path pid_file = scratch.path() / (std::string(c.name) + ".pids");
    const ProcessSpec request =
        echo_spec("pid_file=" + hook_chain::path_utf8(pid_file) + "," + std::string(c.mode),
                  patterned_bytes(c.input_size), limit);
    const auto start = Clock::now();
    try {
      run_process(request);
      ADD_FAILURE() << "the run ended by itself";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.end(), RunEnd::time_limit);
      EXPECT_EQ(std::string(error.what()), "time limit reached");
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 5s);

    const std::vector<std::uint32_t> pids = pids_in(pid_file);
    ASSERT_EQ(pids.size(), c.processes);
    // Every process of the run is gone before the error left run_process.
    for (const std::uint32_t pid : pids) EXPECT_TRUE(is_reaped(pid)) << "pid " << pid;
  }
}

TEST(Process, NothingTheRunStartedOutlivesIt) {
  const ScratchDir scratch;
  const struct {
    std::string_view name;
    std::string_view mode;
    int exit_code;
    std::string_view output;
    std::chrono::milliseconds lasts;  // at least
  } cases[] = {
      {"helper in the child's group", "helper=20000", 0, "", 0ms},
      {"helper in a session of its own", "session_helper=20000,helper=20000", 0, "", 0ms},
      {"helpers of a child that fails", "session_helper=20000,helper=20000,exit=3", 3, "", 0ms},
      // The run reads the output to its end: it goes on until the grandchild lets go of it.
      {"grandchild holds the output for a while", "grandchild=300,out=6f6b", 0, "ok", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(__linux__) && !defined(_WIN32)
    // Elsewhere the run ends the child's process group only.
    if (c.mode.starts_with("session_helper")) continue;
#endif
    const fs::path pid_file = scratch.path() / (std::string(c.name) + ".pids");
    const auto start = Clock::now();
    const ProcessResult result = run_process(
        echo_spec("pid_file=" + hook_chain::path_utf8(pid_file) + "," + std::string(c.mode)));
    EXPECT_GE(Clock::now() - start, c.lasts);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.stdout_bytes, c.output);

    const std::vector<std::uint32_t> pids = pids_in(pid_file);
    EXPECT_GE(pids.size(), 2u);
    for (const std::uint32_t pid : pids) EXPECT_TRUE(is_reaped(pid)) << "pid " << pid;
  }
}

TEST(Process, TimeLimitHoldsWhileTheChildFloodsBothStreams) {
  // No output limit: only the deadline, checked on every pass of the read loop, ends this run. A
  // loop that checked it only when a wait timed out would never see it pass.
  ProcessSpec request = echo_spec("flood=both", {}, 1s);
  request.output_limit = 0;
  const auto start = Clock::now();
  try {
    run_process(request);
    ADD_FAILURE() << "the run ended by itself";
  } catch (const ProcessError& error) {
    EXPECT_EQ(error.end(), RunEnd::time_limit);
  }
  // The fault this guards against never ends the run; the slack is for a loaded machine under the
  // sanitizers, as the other time-limit tests allow.
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1s + 5s);
}

TEST(Process, OutputLimitEndsTheRunAndTrimsNothing) {
  const ScratchDir scratch;
  constexpr std::size_t limit = 1024 * 1024;
  const struct {
    std::string_view name;
    std::string mode;
    std::optional<RunEnd> end;  // nothing: the run passes
    std::size_t stdout_size;
    std::string_view stderr_bytes;  // checked when the run passes or stdout passed the limit
  } cases[] = {
      {"exactly the limit", "out_fill=" + std::to_string(limit) + ",err=6f6b", std::nullopt, limit,
       "ok"},
      {"one byte more", "out_fill=" + std::to_string(limit + 1), RunEnd::stdout_limit, 0, ""},
      {"endless standard output", "err=6f6f7073,flood=out", RunEnd::stdout_limit, 0, "oops"},
      {"endless standard error", "flood=err", RunEnd::stderr_limit, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = scratch.path() / (std::string(c.name) + ".pids");
    ProcessSpec request =
        echo_spec("pid_file=" + hook_chain::path_utf8(pid_file) + ",helper=20000," + c.mode);
    request.output_limit = limit;
    const auto start = Clock::now();
    if (!c.end) {
      const ProcessResult result = run_process(request);
      EXPECT_EQ(result.stdout_bytes.size(), c.stdout_size);
      EXPECT_EQ(result.stderr_bytes, c.stderr_bytes);
    } else {
      try {
        run_process(request);
        ADD_FAILURE() << "the run passed";
      } catch (const ProcessError& error) {
        EXPECT_EQ(error.end(), *c.end);
        // What was read before the limit stays whole: the excerpt of stderr comes from it.
        if (c.end == RunEnd::stdout_limit) {
          EXPECT_EQ(error.stderr_bytes(), c.stderr_bytes);
        } else {
          EXPECT_LE(error.stderr_bytes().size(), limit);
          EXPECT_GT(error.stderr_bytes().size(), limit - 64 * 1024);
          EXPECT_EQ(error.stderr_bytes().find_first_not_of('e'), std::string::npos);
        }
      }
    }
    EXPECT_LT(Clock::now() - start, 10s);
    const std::vector<std::uint32_t> pids = pids_in(pid_file);
    EXPECT_EQ(pids.size(), 2u);
    for (const std::uint32_t pid : pids) EXPECT_TRUE(is_reaped(pid)) << "pid " << pid;
  }
}

TEST(Process, ChildWithinItsLimitEndsNormally) {
  const auto start = Clock::now();
  const ProcessResult result = run_process(echo_spec("sleep=200,out=6f6b", {}, 5s));
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "ok");
}

}  // namespace
}  // namespace hook_chain_tests
