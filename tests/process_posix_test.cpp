// The process layer where it depends on POSIX: signal dispositions and masks, deaths by signal,
// and the errors of a program that cannot be executed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace hook_chain_tests
