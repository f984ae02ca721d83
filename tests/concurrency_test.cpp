// Tests of what must hold when several runs or homes are made at once. A program of its own,
// labelled `concurrency`, so that it also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/home.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int thread_count = 8;

TEST(Concurrency, RunsStartedTogetherDoNotHoldEachOthersPipes) {
  // One child lives for 4 s. Had it inherited a pipe end of a run started beside it, that run
  // would not see the end of its output until the long child exits: it would last at least 4 s,
  // since it began before the long child was created. Any bound below that catches it; 3 s
  // leaves room for eight threads starting children at once on a loaded machine (under Wine a
  // run then took up to 2.7 s).
  constexpr auto long_life = 4s;
  constexpr int runs_per_thread = 10;
  StartGate start(thread_count);
  std::vector<Clock::duration> slowest(thread_count);
  std::vector<int> wrong_reports(thread_count);
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const int runs = t == 0 ? 1 : runs_per_thread;
      for (int run = 0; run < runs; ++run) {
        const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(run);
        const std::string mode =
            t == 0 ? "sleep=" + std::to_string(long_life / 1ms) + ",report" : "report";
        const auto begun = Clock::now();
        try {
          const hook_chain::ProcessResult result = hook_chain::run_process(echo_spec(mode, input));
          const auto report = nlohmann::json::parse(result.stdout_bytes, nullptr, false);
          if (result.exit_code != 0 || !report.is_object() || report["stdin"] != to_hex(input) ||
              report.value("inherited_descriptors", nlohmann::json::array()) !=
                  nlohmann::json::array()) {
            ++wrong_reports[t];
          }
        } catch (const hook_chain::ProcessError&) {
          ++wrong_reports[t];
        }
        slowest[t] = std::max(slowest[t], Clock::now() - begun);
      }
    });
  }
  threads.clear();

  EXPECT_GE(slowest[0], long_life);
  for (int t = 0; t < thread_count; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(wrong_reports[t], 0);
    if (t != 0) {
      EXPECT_LT(slowest[t], long_life * 3 / 4);
    }
  }
}

#ifndef _WIN32
TEST(Concurrency, ProgramStartedWithItsStandardStreamsClosedKeepsEachRunToItsOwnPipes) {
  // The test above, in a copy of this program started with descriptors 0, 1 and 2 closed: a pipe
  // end that took a standard number would reach another run's processes.
  const ScratchDir scratch;
  const fs::path report_file = scratch.path() / "report.json";
  hook_chain::ProcessSpec request;
  request.program = "/bin/sh";
  request.arguments = {"-c", R"(exec 0<&- 1>&- 2>&- "$0" "$@")",
                       fs::read_symlink("/proc/self/exe").string(),
                       "--gtest_filter=Concurrency.RunsStartedTogetherDoNotHoldEachOthersPipes",
                       "--gtest_output=json:" + report_file.string()};
  request.time_limit = 60s;
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  EXPECT_EQ(result.exit_code, 0);
  std::ifstream file(report_file);
  const auto report = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no report";
  EXPECT_EQ(report["tests"], 1);
  EXPECT_EQ(report["failures"], 0);
}
#endif

TEST(Concurrency, EndingOneRunsLeftoversLeavesOtherRunsAlone) {
  // Thread 0 runs a child that leaves helpers behind and exits, again and again, while the other
  // threads' children are still running. Ending what a run left must not end a sibling's child:
  // a killed child would report no input, or exit by a signal.
#if defined(__linux__) || defined(_WIN32)
  const std::string helpers = "session_helper=30000,helper=30000";
#else
  const std::string helpers = "helper=30000";  // elsewhere only the child's group is ended
#endif
  constexpr int sibling_runs = 4;
  const ScratchDir scratch;
  StartGate start(thread_count);
  std::atomic<int> siblings_running{thread_count - 1};
  std::vector<int> wrong_reports(thread_count);
  int leftover_runs = 0;
  int leftovers_alive = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      if (t == 0) {
        while (siblings_running.load() > 0 || leftover_runs < 5) {
          const fs::path pid_file = scratch.path() / (std::to_string(leftover_runs++) + ".pids");
          try {
            const auto result = hook_chain::run_process(
                echo_spec("pid_file=" + hook_chain::path_utf8(pid_file) + "," + helpers));
            if (result.exit_code != 0) ++wrong_reports[t];
          } catch (const hook_chain::ProcessError&) {
            ++wrong_reports[t];
          }
          for (const std::uint32_t pid : pids_in(pid_file)) {
            if (!is_reaped(pid)) ++leftovers_alive;
          }
        }
        return;
      }
      for (int run = 0; run < sibling_runs; ++run) {
        const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(run);
        try {
          const hook_chain::ProcessResult result =
              hook_chain::run_process(echo_spec("sleep=150,report", input));
          const auto report = nlohmann::json::parse(result.stdout_bytes, nullptr, false);
          if (result.exit_code != 0 || !report.is_object() || report["stdin"] != to_hex(input)) {
            ++wrong_reports[t];
          }
        } catch (const hook_chain::ProcessError&) {
          ++wrong_reports[t];
        }
      }
      --siblings_running;
    });
  }
  threads.clear();

  EXPECT_GE(leftover_runs, 5);
  EXPECT_EQ(leftovers_alive, 0);
  for (int t = 0; t < thread_count; ++t) {
    EXPECT_EQ(wrong_reports[t], 0) << "thread " << t;
  }
}

TEST(Concurrency, UniqueFoldersFromManyThreadsAreDistinct) {
  const ScratchDir parent;
  constexpr int folders_per_thread = 250;
  StartGate start(thread_count);
  std::vector<std::vector<fs::path>> made(thread_count);
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < folders_per_thread; ++i) {
        made[t].push_back(hook_chain::create_unique_folder(parent.path(), ".tmp"));
      }
    });
  }
  threads.clear();

  std::set<fs::path> distinct;
  for (const auto& paths : made) {
    for (const fs::path& path : paths) {
      EXPECT_EQ(path.parent_path(), parent.path());
      EXPECT_TRUE(fs::is_directory(path)) << path;
      distinct.insert(path);
    }
  }
  EXPECT_EQ(distinct.size(), std::size_t{thread_count * folders_per_thread});
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()),
            thread_count * folders_per_thread);
}

}  // namespace
}  // namespace hook_chain_tests
