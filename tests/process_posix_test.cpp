// The process layer where it depends on POSIX: signal dispositions and masks, deaths by signal,
// the errors of a program that cannot be executed, and runs without /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "tool/process.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hook_chain::ProcessError;
using hook_chain::ProcessResult;
using hook_chain::ProcessSpec;
using hook_chain::ProcessStage;
using hook_chain::run_process;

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

TEST(ProcessPosix, ChildStartsWithDefaultSignalHandling) {
  // This program ignores SIGPIPE (test_main.cpp); block a signal in the calling thread as well.
  const BlockedSignal blocked(SIGUSR1);
  const ProcessResult result = run_process(echo_spec("report"));
  const nlohmann::json report = parse_report(result.stdout_bytes);
  EXPECT_EQ(report["sigpipe_ignored"], false);
  EXPECT_EQ(report["blocked_signals"], 0);
}

TEST(ProcessPosix, ExitCodeOrNegativeSignalNumber) {
  const struct {
    std::string_view mode;
    int exit_code;
  } cases[] = {
      {"signal=9", -SIGKILL},
      {"signal=11", -SIGSEGV},
      {"signal=15", -SIGTERM},
      {"crash", -SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(run_process(echo_spec(std::string(c.mode))).exit_code, c.exit_code);
  }
}

TEST(ProcessPosix, OutputWrittenBeforeDyingIsKept) {
  const ProcessResult result = run_process(echo_spec("out=6869,err=6f6f7073,signal=6"));
  EXPECT_EQ(result.exit_code, -SIGABRT);
  EXPECT_EQ(result.stdout_bytes, "hi");
  EXPECT_EQ(result.stderr_bytes, "oops");
}

TEST(ProcessPosix, ProgramThatCannotStartFailsAtStart) {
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

TEST(ProcessPosix, ProcessHoldingTheInputAfterTheChildExitedDoesNotKeepTheRunGoing) {
  // The child exits without reading its input, and leaves a process that holds standard input,
  // and nothing else, without reading it either, while more input than a pipe holds waits.
  ProcessSpec request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "exec 3<&0; sleep 30 0<&3 3<&- >/dev/null 2>&1 & exit 0"};
  request.input = std::string(std::size_t{1} << 20, 'x');
  request.time_limit = 20s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_process(request).exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Set for the copy of this program that RunsWithoutProcEndInTimeAndSayWhatTheyLeft starts.
constexpr const char* without_proc_variable = "HOOK_CHAIN_TEST_WITHOUT_PROC";

TEST(ProcessPosix, WithoutProcARunEndsInTimeAndSaysWhatItLeft) {
  if (std::getenv(without_proc_variable) == nullptr) {
    GTEST_SKIP() << "runs only in the copy of this program that "
                    "ProcessPosix.RunsWithoutProcEndInTimeAndSayWhatTheyLeft starts";
  }
  const ScratchDir scratch;
  const fs::path pid_file = scratch.path() / "pids";
  const auto start = std::chrono::steady_clock::now();
  try {
    run_process(echo_spec("pid_file=" + pid_file.string() + ",session_helper=20000", {}, 10s));
    ADD_FAILURE() << "the run passed";
  } catch (const ProcessError& error) {
    EXPECT_EQ(error.stage(), ProcessStage::wait);
    EXPECT_NE(std::string_view(error.what()).find("cannot be found and ended"),
              std::string_view::npos)
        << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The helper in a session of its own is what was left; this test ends it.
  const std::vector<std::uint32_t> pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(is_reaped(pids[0]));
  EXPECT_FALSE(is_reaped(pids[1]));
  ::kill(static_cast<pid_t>(pids[1]), SIGKILL);
}

TEST(ProcessPosix, RunsWithoutProcEndInTimeAndSayWhatTheyLeft) {
  if (!runs_as_superuser()) GTEST_SKIP() << "needs root, for a mount namespace of its own";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reads /proc/self/maps for the bounds of the stack, and reports "
                  "false errors without it";
#endif
  ProcessSpec probe;
  probe.program = "/bin/sh";
  probe.arguments = {"-c", "unshare -m true"};
  if (run_process(probe).exit_code != 0) {
    GTEST_SKIP() << "unshare -m cannot make a mount namespace here";
  }
  // A copy of this program, in a mount namespace of its own, runs the test above.
  const struct {
    std::string_view name;
    std::string_view setup;
  } cases[] = {
      {"no /proc", "umount -l /proc"},
      {"the /proc of another pid namespace", "unshare -p -f mount -t proc proc /proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec request;
    request.program = "/bin/sh";
    request.arguments = {
        "-c", "unshare -m sh -c '" + std::string(c.setup) + R"( && exec "$0" "$@"' "$@")", "sh",
        fs::read_symlink("/proc/self/exe").string(),
        "--gtest_filter=ProcessPosix.WithoutProcARunEndsInTimeAndSaysWhatItLeft"};
    request.environment = {{without_proc_variable, "1"}};
    request.time_limit = 60s;
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
    EXPECT_NE(result.stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos)
        << result.stdout_bytes;
  }
}

}  // namespace
}  // namespace hook_chain_tests
