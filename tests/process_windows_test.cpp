// The process layer where it depends on Windows: environment names that match whatever their
// case, exit codes of a crash, a program that is not there, the console the runs share through
// their launcher, and children started at once that inherit only their own pipe ends.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api_windows.hpp"
#include "test_support.hpp"
#include "test_system.hpp"
#include "tool/process.hpp"
#include "tool/run_platform.hpp"

namespace hook_chain_tests {
namespace {

using namespace std::chrono_literals;
using hook_chain::ProcessError;
using hook_chain::ProcessResult;
using hook_chain::ProcessSpec;
using hook_chain::run_process;
using hook_chain::RunEnd;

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
      EXPECT_EQ(error.end(), RunEnd::not_started);
      EXPECT_TRUE(std::string(error.what()).starts_with(hook_chain::path_utf8(program) + ": "))
          << error.what();
    }
  }
}

// What a run leaves besides the tool's own end: the processes of its job that still ran when it
// ended, which the run's end ended, named by id and program (one that ended by itself first is not
// named), and how long the tool's output stayed open after it exited. The bounds on how long are
// a grandchild's hold less the time the tool takes to exit after starting it, and the run's whole
// length.
TEST(ProcessWindows, AftermathNamesWhatTheRunEndedAndHowLongTheOutputOutlivedTheTool) {
  const ScratchDir scratch;
  const std::string program = hook_chain::path_utf8(echo_child().filename());
  const struct {
    std::string_view name;
    std::string_view mode;
    std::chrono::milliseconds time_limit;     // zero: the run passes within the default
    bool ends_the_other;                      // the process the tool started is named as ended
    std::chrono::milliseconds held_at_least;  // zero: the output closed with the tool
  } cases[] = {
      {"nothing left", "out=6f6b", 0ms, false, 0ms},
      {"a helper left running", "helper=20000", 0ms, true, 0ms},
      {"a grandchild that holds the output and then ends", "grandchild=2000", 0ms, false, 1000ms},
      {"a helper at the time limit", "helper=20000,sleep=20000", 1500ms, true, 0ms},
      {"a grandchild that holds the output at the time limit", "grandchild=20000", 3000ms, true,
       1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path pid_file = scratch.path() / (std::string(c.name) + ".pids");
    const auto start = std::chrono::steady_clock::now();
    hook_chain::Aftermath aftermath;
    try {
      const std::string mode =
          "pid_file=" + hook_chain::path_utf8(pid_file) + "," + std::string(c.mode);
      const ProcessResult result =
          run_process(c.time_limit > 0ms ? echo_spec(mode, {}, c.time_limit) : echo_spec(mode));
      EXPECT_EQ(c.time_limit, 0ms) << "the run ended by itself";
      EXPECT_EQ(result.exit_code, 0);
      aftermath = result.aftermath;
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.end(), RunEnd::time_limit) << error.what();
      EXPECT_NE(c.time_limit, 0ms) << error.what();
      aftermath = error.aftermath();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const std::vector<std::uint32_t> pids = pids_in(pid_file);
    ASSERT_FALSE(pids.empty());
    std::vector<std::string> ended;
    if (c.ends_the_other) {
      ASSERT_EQ(pids.size(), 2U);
      ended.push_back(std::to_string(pids[1]) + " (" + program + ")");
    }
    EXPECT_EQ(aftermath.ended, ended);
    EXPECT_EQ(aftermath.outlived, "");
    if (c.held_at_least > 0ms) {
      EXPECT_GE(aftermath.output_held, c.held_at_least);
      EXPECT_LE(aftermath.output_held, took);
    } else {
      // It closes as the tool exits; the margin is for a loaded machine.
      EXPECT_LT(aftermath.output_held, 1000ms);
    }
    for (const std::uint32_t pid : pids) EXPECT_TRUE(is_reaped(pid)) << "pid " << pid;
  }
}

// The runs of a thread start their tools through one launcher and share its console, which has no
// window. What a tool leaves in that console (a line pushed into its input, which the next tool
// would read as typed; another output code page) is gone when the next run starts.
TEST(ProcessWindows, WhatAToolLeavesInItsConsoleDoesNotReachTheNextRun) {
  const nlohmann::json before = parse_report(run_process(echo_spec("report")).stdout_bytes);
  const ProcessResult spoiled = run_process(echo_spec("terminal,report"));
  ASSERT_EQ(spoiled.exit_code, 0) << spoiled.stderr_bytes;
  ASSERT_EQ(spoiled.stderr_bytes, "");
  const nlohmann::json during = parse_report(spoiled.stdout_bytes);
  ASSERT_GT(during["console_input_events"].get<int>(), 0) << spoiled.stdout_bytes;
  ASSERT_NE(during["console_output_code_page"], before["console_output_code_page"]);

  const nlohmann::json after = parse_report(run_process(echo_spec("report")).stdout_bytes);
  EXPECT_EQ(after["console_input_events"], 0);
  EXPECT_EQ(after["console_output_code_page"], before["console_output_code_page"]);
}

// A launcher ended between two runs (on Windows only the suite may end it: its access list denies
// its user that right) is replaced, and the next run starts as before.
TEST(ProcessWindows, RunWhoseLauncherWasEndedStartsThroughANewOne) {
  ASSERT_EQ(run_process(echo_spec("report")).exit_code, 0);
  const std::vector<std::uint32_t> launchers = run_launchers();
  ASSERT_FALSE(launchers.empty());
  for (const std::uint32_t id : launchers) {
    const HANDLE launcher = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (launcher == nullptr) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      continue;
    }
    EXPECT_TRUE(::TerminateProcess(launcher, 1));
    EXPECT_EQ(::WaitForSingleObject(launcher, 5'000), WAIT_OBJECT_0);
    ::CloseHandle(launcher);
  }
  const ProcessResult result = run_process(echo_spec("out=6f6b"));
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "ok");
}

// The processor time this thread has used.
std::chrono::nanoseconds thread_processor_time() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) {
    throw std::runtime_error("GetThreadTimes: Windows error " + std::to_string(::GetLastError()));
  }
  const auto ticks = [](FILETIME time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  };
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
}

// A run that waits on a tool neither spins nor ends early: not while the tool holds its output
// open, nor once it has closed it, nor after a wake of the runs' waits without the interrupt, as
// only a fault inside the suite could cause. The run ends at its limit having used little of the
// processor.
TEST(ProcessWindows, AWaitingRunEndsAtItsLimitWithoutSpinning) {
  const struct {
    std::string_view name;
    std::string_view mode;
    bool wake;  // the runs' waits are woken once the tool runs
  } cases[] = {
      {"output open", "sleep=20000", false},
      {"output closed", "close_output,sleep=20000", false},
      // The stream's end is then most often found as the next read starts, not as one ends.
      {"output written and closed", "out=6f6b,err=6f6b,close_output,sleep=20000", false},
      {"output open, a wake", "sleep=20000", true},
  };
  constexpr auto limit = 2s;
  // Spinning for the limit, even with a small share of a busy machine's processor, takes more.
  constexpr auto most_processor_time = 100ms;
  const ScratchDir scratch;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path pid_file = scratch.path() / (std::to_string(++n) + ".pids");
    std::jthread waker([&](std::stop_token stop) {
      if (!c.wake) return;
      while (pids_in(pid_file).empty() && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
      hook_chain::run_platform::wake_waits();
    });
    const auto processor_before = thread_processor_time();
    const auto start = std::chrono::steady_clock::now();
    try {
      run_process(echo_spec(
          "pid_file=" + hook_chain::path_utf8(pid_file) + "," + std::string(c.mode), {}, limit));
      ADD_FAILURE() << "the run ended by itself";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.end(), RunEnd::time_limit) << error.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const auto processor = thread_processor_time() - processor_before;
    EXPECT_EQ(pids_in(pid_file).size(), 1U);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);
    EXPECT_LT(processor, most_processor_time)
        << std::chrono::duration_cast<std::chrono::milliseconds>(processor).count() << " ms";
  }
}

// Runs start their children from several threads at once. Inheritable handles that are not a
// run's own may exist while it creates its child, and only the handle list keeps them out of the
// child. Here each thread holds an inheritable pipe write end of its own from before both starts
// until both children run, as a run holds its child's ends while starting it. Once the test
// closes its copies, a child that had taken either one with it would keep that pipe open: its
// reader would not see it broken.
TEST(ProcessWindows, ChildrenStartedTogetherInheritOnlyTheirOwnPipeEnds) {
  constexpr int runs = 2;
  const ScratchDir scratch;
  // An anonymous pipe whose write end is inheritable.
  struct HeldPipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    HeldPipe() {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      if (!::CreatePipe(&read, &write, &inheritable, 0)) {
        throw std::runtime_error("pipe: Windows error " + std::to_string(::GetLastError()));
      }
      ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;
    ~HeldPipe() {
      close_write();
      ::CloseHandle(read);
    }
    void close_write() {
      if (write != nullptr) ::CloseHandle(std::exchange(write, nullptr));
    }
  };
  std::array<HeldPipe, runs> held;
  std::array<std::filesystem::path, runs> pid_files;
  std::array<int, runs> exit_codes{-1, -1};
  StartGate start(runs);
  std::vector<std::jthread> threads;
  for (int t = 0; t < runs; ++t) {
    pid_files[t] = scratch.path() / (std::to_string(t) + ".pids");
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        exit_codes[t] = run_process(echo_spec("pid_file=" + hook_chain::path_utf8(pid_files[t]) +
                                              ",sleep=3000"))
                            .exit_code;
      } catch (const ProcessError& error) {
        ADD_FAILURE() << "run " << t << ": " << error.what();
      }
    });
  }
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while ((pids_in(pid_files[0]).empty() || pids_in(pid_files[1]).empty()) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  for (HeldPipe& pipe : held) pipe.close_write();
  // Both children are still asleep here.
  for (int t = 0; t < runs; ++t) {
    DWORD available = 0;
    const BOOL open = ::PeekNamedPipe(held[t].read, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = open ? ERROR_SUCCESS : ::GetLastError();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE))
        << "pipe " << t << " still has a writer: a child inherited its end";
  }
  threads.clear();
  EXPECT_EQ(pids_in(pid_files[0]).size(), 1U);
  EXPECT_EQ(pids_in(pid_files[1]).size(), 1U);
  EXPECT_EQ(exit_codes[0], 0);
  EXPECT_EQ(exit_codes[1], 0);
}

}  // namespace
}  // namespace hook_chain_tests
