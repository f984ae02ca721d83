#include "tool/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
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
using hook_chain::ProcessStage;
using hook_chain::run_process;
using Clock = std::chrono::steady_clock;

// A run of echo_child doing `mode`. The limit only turns a stall into a failure instead of a hang.
ProcessSpec echo_spec(std::string mode, std::string input = {},
                      std::chrono::milliseconds limit = 30s) {
  ProcessSpec request;
  request.program = echo_child();
  request.environment = {{"ECHO_CHILD_MODE", std::move(mode)}};
  request.input = std::move(input);
  request.time_limit = limit;
  return request;
}

// Bytes of every value, NUL included, in an order that shows misplaced chunks.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) % 256);
  return bytes;
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Whether a process has ended: gone, or a zombie left for a reaper other than this process.
bool has_ended(pid_t pid) {
  for (auto waited = 0ms; waited < 5s; waited += 20ms) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, ArgumentsEnvironmentAndInputArriveExactly) {
  const ScopedEnv replaced("ECHO_TEST_REPLACED", "parent value");
  const ScopedEnv inherited("ECHO_TEST_INHERITED", "from the parent");
  const ScopedEnv unset("ECHO_TEST_UNSET", std::nullopt);

  ProcessSpec request = echo_spec("report", std::string("a\0b\n\xFF\0", 6));
  request.arguments = {"one", "two words", "", "\xC3\xBC"};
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
  EXPECT_EQ(report["argv"],
            nlohmann::json({echo_child().string(), "one", "two words", "", "\xC3\xBC"}));
  EXPECT_EQ(report["env"], nlohmann::json({{"ECHO_TEST_SET", "set=with equals"},
                                           {"ECHO_TEST_REPLACED", "child value"},
                                           {"ECHO_TEST_INHERITED", "from the parent"},
                                           {"ECHO_TEST_EMPTY", ""},
                                           {"ECHO_TEST_UNSET", nullptr}}));
  EXPECT_EQ(report["stdin"], "6100620aff00");
}

// Blocks one signal in the calling thread until release.
class BlockedSignal {
 public:
  explicit BlockedSignal(int signal_number) {
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~BlockedSignal() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignal(const BlockedSignal&) = delete;
  BlockedSignal& operator=(const BlockedSignal&) = delete;

 private:
  sigset_t previous_{};
};

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // This program ignores SIGPIPE (test_main.cpp); block a signal in the calling thread as well.
  const BlockedSignal blocked(SIGUSR1);
  const ProcessResult result = run_process(echo_spec("report"));
  const nlohmann::json report = parse_report(result.stdout_bytes);
  EXPECT_EQ(report["sigpipe_ignored"], false);
  EXPECT_EQ(report["blocked_signals"], 0);
}

TEST(Process, EmptyInputIsClosedAtOnce) {
  const ProcessResult result = run_process(echo_spec("report"));
  EXPECT_EQ(parse_report(result.stdout_bytes)["stdin"], "");
}

TEST(Process, LargeInputAndOutputFlowAtTheSameTime) {
  // The child echoes its input as it reads: were the output not drained while the input is
  // written, both sides would wait on a full pipe.
  const std::string input = patterned_bytes(3 * 1024 * 1024 + 17);
  const ProcessResult result = run_process(echo_spec("cat", input));
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.stdout_bytes.size(), input.size());
  EXPECT_TRUE(result.stdout_bytes == input);
}

TEST(Process, LargeErrorOutputBeforeAnyStandardOutputDoesNotStall) {
  constexpr std::size_t size = 2 * 1024 * 1024 + 3;
  const ProcessResult result =
      run_process(echo_spec("err_fill=" + std::to_string(size) + ",out=6f6b"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "ok");
  EXPECT_EQ(result.stderr_bytes.size(), size);
  EXPECT_EQ(result.stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(Process, ExitCodeOrNegativeSignalNumber) {
  const struct {
    std::string_view mode;
    int exit_code;
  } cases[] = {
      {"report", 0},          {"exit=3", 3},           {"exit=255", 255},
      {"signal=9", -SIGKILL}, {"signal=11", -SIGSEGV}, {"signal=15", -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(run_process(echo_spec(std::string(c.mode))).exit_code, c.exit_code);
  }
}

TEST(Process, OutputWrittenBeforeDyingIsKept) {
  const ProcessResult result = run_process(echo_spec("out=6869,err=6f6f7073,signal=6"));
  EXPECT_EQ(result.exit_code, -SIGABRT);
  EXPECT_EQ(result.stdout_bytes, "hi");
  EXPECT_EQ(result.stderr_bytes, "oops");
}

TEST(Process, ProgramThatCannotStartFailsAtStart) {
  const ScratchDir scratch;
  const fs::path not_executable = scratch.path() / "not_executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms(0644));
  const struct {
    fs::path program;
    std::string_view error;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {scratch.path(), "Permission denied"},
      {not_executable, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec request = echo_spec("report", "input nobody reads");
    request.program = c.program;
    try {
      run_process(request);
      ADD_FAILURE() << "the run started";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.stage(), ProcessStage::start);
      EXPECT_EQ(std::string(error.what()), c.program.string() + ": " + std::string(c.error));
    }
  }
}

TEST(Process, ChildThatLeavesItsInputUnreadIsNoError) {
  // Needs SIGPIPE ignored (test_main.cpp): the rest of the input meets a closed pipe.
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
  const ScratchDir scratch;
  const struct {
    std::string_view name;
    std::string_view mode;
    std::size_t input_size;
    std::size_t processes;
  } cases[] = {
      {"child sleeps", "sleep=20000", 0, 1},
      {"grandchild holds the output", "grandchild=20000,out=6f6b", 0, 2},
      // More input than a pipe holds, which the child leaves unread while it sleeps.
      {"input still pending", "sleep=20000,report", 1024 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = scratch.path() / (std::string(c.name) + ".pids");
    const ProcessSpec request =
        echo_spec("pid_file=" + pid_file.string() + "," + std::string(c.mode),
                  patterned_bytes(c.input_size), 500ms);
    const auto start = Clock::now();
    try {
      run_process(request);
      ADD_FAILURE() << "the run ended by itself";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.stage(), ProcessStage::time_limit);
      EXPECT_EQ(std::string(error.what()), "time limit reached");
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 5s);

    const std::vector<pid_t> pids = pids_in(pid_file);
    ASSERT_EQ(pids.size(), c.processes);
    // The child itself has been reaped before the error left run_process.
    errno = 0;
    EXPECT_EQ(::kill(pids[0], 0), -1);
    EXPECT_EQ(errno, ESRCH);
    for (const pid_t pid : pids) EXPECT_TRUE(has_ended(pid)) << "pid " << pid;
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
