// The process layer where it depends on POSIX: signal dispositions and masks, the tool's session,
// deaths by signal, the errors of a program that cannot be executed, runs without /proc, runs on
// a terminal, the ends of runs whose processes keep forking, and the /proc reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "test_system.hpp"
#include "tool/process.hpp"
#include "tool/process_parts_posix.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hook_chain::ProcessError;
using hook_chain::ProcessResult;
using hook_chain::ProcessSpec;
using hook_chain::run_process;
using hook_chain::RunEnd;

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

TEST(ProcessPosix, ChildLeadsASessionWithoutTerminalAndNoSignalIgnoredOrBlocked) {
  // The C library's own realtime signals (32 and 33) included, which the suite handles.
  ProcessSpec request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; exec cat /proc/self/stat"};
  request.time_limit = 30s;
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes.substr(0, 50),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // "<pid> (cat) <state> <ppid> <group> <session> <terminal> ..."
  std::istringstream stat(result.stdout_bytes.substr(result.stdout_bytes.rfind(") ") + 2));
  std::string state;
  long parent = 0, group = 0, session = 0, terminal = -1;
  stat >> state >> parent >> group >> session >> terminal;
  const long pid = std::stol(result.stdout_bytes.substr(
      result.stdout_bytes.rfind('\n', result.stdout_bytes.rfind(" (cat)")) + 1));
  EXPECT_EQ(session, pid);
  EXPECT_EQ(group, pid);
  EXPECT_EQ(terminal, 0);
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
      EXPECT_EQ(error.end(), RunEnd::not_started);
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
  const std::string outlived =
      run_process(echo_spec("pid_file=" + pid_file.string() + ",session_helper=20000", {}, 10s))
          .aftermath.outlived;
  EXPECT_NE(outlived.find("cannot be found and ended"), std::string::npos) << outlived;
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

TEST(ProcessPosix, AChainOfSessionsThatKeepsForkingEndsWithItsRun) {
  // Each link of the chain starts the next in a new session and ends, faster than one look at
  // /proc takes; the run ends the chain within its grace, or fails naming what it could not end.
  const ScratchDir scratch;
  const fs::path pid_file = scratch.path() / "pids";
  const auto start = std::chrono::steady_clock::now();
  const std::string outlived =
      run_process(echo_spec("pid_file=" + pid_file.string() + ",chain=20000,sleep=300", {}, 10s))
          .aftermath.outlived;
  if (!outlived.empty()) {
    EXPECT_TRUE(outlived.starts_with("processes the run started may outlive it: ")) << outlived;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  const std::uintmax_t size = fs::file_size(pid_file);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::file_size(pid_file), size) << "the chain goes on after its run";
  const std::vector<std::uint32_t> pids = pids_in(pid_file);
  EXPECT_GE(pids.size(), 10u) << "the chain did not run";
  for (const std::uint32_t pid : pids) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0) ADD_FAILURE() << pid << " is alive";
  }
}

TEST(ProcessPosix, AsTheSuperuserEachRunHasAControlGroupOfItsOwnThatGoesWithIt) {
  // Where the suite may make control groups, everything a run starts stays in its group and is
  // ended with it; a run that silently went without one would still pass every other test.
  const auto own = own_control_group();
  if (!runs_as_superuser() || !own) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  ProcessSpec request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "sed -n 's/^0:://p' /proc/self/cgroup"};
  request.time_limit = 30s;
  const std::string suite_group =
      (own->group == "/" ? "" : own->group) + "/" + suite_group_folder_name(::getpid()) + "/run-";
  std::vector<std::string> groups;
  for (int run = 0; run < 2; ++run) {
    const ProcessResult result = run_process(request);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
    EXPECT_TRUE(result.stdout_bytes.starts_with(suite_group)) << result.stdout_bytes;
    groups.push_back(result.stdout_bytes.substr(0, result.stdout_bytes.find('\n')));
    EXPECT_FALSE(fs::exists(own->mount.string() + groups.back())) << groups.back() << " stays";
  }
  EXPECT_NE(groups[0], groups[1]);
}

// A control group of the test's own in which a process can be frozen: it then neither runs nor
// shows as stopped, as a watcher that no longer serves. Removed with what is left in it thawed.
class FreezerGroup {
 public:
  explicit FreezerGroup(const fs::path& folder) : folder_(folder) { fs::create_directory(folder_); }
  ~FreezerGroup() {
    std::ofstream(folder_ / "cgroup.freeze") << "0";
    std::ofstream(folder_ / "cgroup.kill") << "1";
    for (const auto give_up = std::chrono::steady_clock::now() + 2s;
         ::rmdir(folder_.c_str()) != 0 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  FreezerGroup(const FreezerGroup&) = delete;
  FreezerGroup& operator=(const FreezerGroup&) = delete;

  bool freeze(pid_t pid) const {
    std::ofstream(folder_ / "cgroup.procs") << pid << std::flush;
    std::ofstream(folder_ / "cgroup.freeze") << "1" << std::flush;
    std::ifstream events(folder_ / "cgroup.events");
    const std::string text((std::istreambuf_iterator<char>(events)), {});
    return text.find("populated 1") != std::string::npos;
  }

 private:
  fs::path folder_;
};

// A frozen watcher neither answers nor shows a stop, as a slow one may not answer for a while: it
// holds its run to the run's limit, never less, and the suite then ends the run itself, the tool
// with it, which sleeps far longer.
TEST(ProcessPosix, AWatcherFrozenWhileItsRunGoesOnHoldsItToItsLimitAndTheRunStillEnds) {
  const auto own = own_control_group();
  if (!runs_as_superuser() || !own) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  const FreezerGroup freezer(own->folder() / ("hook_chain-freezer-" + std::to_string(::getpid())));
  const ScratchDir scratch;
  const fs::path pid_file = scratch.path() / "pids";
  std::atomic<bool> frozen{false};
  std::jthread freezing([&](std::stop_token stop) {
    while (!stop.stop_requested() && pids_in(pid_file).empty()) std::this_thread::sleep_for(5ms);
    if (stop.stop_requested()) return;
    const auto tool = static_cast<pid_t>(pids_in(pid_file).front());
    const std::optional<hook_chain::process_parts::ProcessEntry> entry =
        hook_chain::process_parts::read_stat(tool);
    if (entry) frozen = freezer.freeze(entry->parent);
  });
  constexpr auto limit = 2s;
  const auto start = std::chrono::steady_clock::now();
  try {
    run_process(echo_spec("pid_file=" + pid_file.string() + ",sleep=20000", {}, limit));
    ADD_FAILURE() << "the run passed";
  } catch (const ProcessError& error) {
    ASSERT_TRUE(frozen) << "the watcher was not frozen: " << error.what();
    EXPECT_EQ(error.end(), RunEnd::time_limit) << error.what();
    EXPECT_EQ(error.aftermath().outlived, "");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 5s);
  freezing.request_stop();
  for (const std::uint32_t pid : pids_in(pid_file)) {
    EXPECT_TRUE(is_reaped(pid)) << "the tool " << pid << " outlived its run";
  }
}

// The watchers this process started that are waiting for a run, read without a look through all
// of /proc.
std::vector<pid_t> waiting_watchers() {
  std::vector<pid_t> watchers;
  std::ifstream children("/proc/thread-self/children");
  for (pid_t pid = 0; children >> pid;) watchers.push_back(pid);
  return watchers;
}

// Waiting watchers are frozen, as a tool of another run could freeze them: once they had served,
// or as soon as they started, before they could serve at all. Each run that takes one is held to
// its limit and ends, its frozen watcher is not taken again, and the run after them passes.
TEST(ProcessPosix, AFrozenWaitingWatcherHoldsOnlyTheRunThatTakesIt) {
  const auto own = own_control_group();
  if (!runs_as_superuser() || !own) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "frozen once it served" : "frozen as it started");
    const FreezerGroup freezer(own->folder() /
                               ("hook_chain-freezer-" + std::to_string(::getpid())));
    const std::vector<pid_t> before = waiting_watchers();
    if (served) {
      ASSERT_EQ(run_process(echo_spec("exit=0", {}, 30s)).exit_code, 0);
    } else {
      hook_chain::prepare_runs(before.size() + 1);
    }
    // The new ones, each stopped first, which takes one call, then frozen, then continued: it
    // stays frozen, and no stop is left for the suite to see.
    std::vector<pid_t> watchers = waiting_watchers();
    std::erase_if(watchers, [&](pid_t pid) {
      return std::find(before.begin(), before.end(), pid) != before.end();
    });
    for (const pid_t pid : watchers) ::kill(pid, SIGSTOP);
    int frozen = 0;
    for (const pid_t pid : watchers) {
      frozen += freezer.freeze(pid) ? 1 : 0;
      ::kill(pid, SIGCONT);
    }
    ASSERT_GT(frozen, 0) << "no waiting watcher";
    constexpr auto limit = 2s;
    for (int held = 0; held < frozen; ++held) {
      const auto start = std::chrono::steady_clock::now();
      try {
        run_process(echo_spec("out=6f6b", {}, limit));
        ADD_FAILURE() << "a run took no frozen watcher";
      } catch (const ProcessError& error) {
        EXPECT_EQ(error.end(), RunEnd::time_limit) << error.what();
      }
      EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    }
    const ProcessResult result = run_process(echo_spec("out=6f6b", {}, 30s));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_bytes, "ok");
  }
}

// Set for the copy of this program, on a terminal of its own, that
// ToolsReachNothingOfTheSuitesTerminal starts.
constexpr const char* on_terminal_variable = "HOOK_CHAIN_TEST_ON_TERMINAL";

TEST(ProcessPosix, OnATerminalAToolCanNeitherUseItNorWaitOnIt) {
  if (std::getenv(on_terminal_variable) == nullptr) {
    GTEST_SKIP() << "runs only in the copy of this program that "
                    "ProcessPosix.ToolsReachNothingOfTheSuitesTerminal starts";
  }
  ASSERT_GE(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC), 0) << "this copy has no terminal";
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = run_process(echo_spec("terminal", {}, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(result.stderr_bytes, "/dev/tty: No such device or address\n");
}

TEST(ProcessPosix, ToolsReachNothingOfTheSuitesTerminal) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const hook_chain::process_parts::Fd master_end(master);
  const hook_chain::process_parts::Fd terminal_end(terminal);
  // A copy of this program, with the terminal as its controlling terminal, runs the test above.
  ProcessSpec request;
  request.program = "/bin/sh";
  request.arguments = {"-c", R"(exec setsid --wait --ctty "$0" "$1" < "$2")",
                       fs::read_symlink("/proc/self/exe").string(),
                       "--gtest_filter=ProcessPosix.OnATerminalAToolCanNeitherUseItNorWaitOnIt",
                       ::ttyname(terminal)};
  request.environment = {{on_terminal_variable, "1"}};
  request.time_limit = 60s;
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
  EXPECT_NE(result.stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos)
      << result.stdout_bytes;
  // Nothing was written to the terminal, and nothing pushed into its input.
  for (const int end : {master, terminal}) {
    pollfd waiting{end, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the terminal has something to read";
  }
}

TEST(ProcessTable, ReadsEveryNameAndTakesAProcessThatVanishedAsGone) {
  using hook_chain::process_parts::parse_stat;
  const auto entry = parse_stat(7, "7 (a) (b)) S 1 7 7 0 -1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "a) (b)");
  EXPECT_EQ(entry->state, 'S');
  EXPECT_EQ(entry->parent, 1);
  EXPECT_FALSE(parse_stat(7, "7 (cut"));
  EXPECT_FALSE(parse_stat(7, ""));

  // A process that ends and is reaped between the open of its stat file and the read.
  pid_t pid = 0;
  std::vector<std::string> arguments{"/bin/sleep", "30"};
  std::vector<char*> argv = hook_chain::process_parts::pointers_to(arguments);
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), environ), 0);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const hook_chain::process_parts::Fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stat.open());
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(hook_chain::process_parts::read_stat_file(stat.get(), pid));
  EXPECT_FALSE(hook_chain::process_parts::read_stat(pid));

  // The whole table while processes come and go.
  std::atomic<bool> done = false;
  std::thread churn([&] {
    std::vector<std::string> quick{"/bin/true"};
    std::vector<char*> quick_argv = hook_chain::process_parts::pointers_to(quick);
    while (!done) {
      pid_t child = 0;
      if (::posix_spawn(&child, "/bin/true", nullptr, nullptr, quick_argv.data(), environ) == 0) {
        ::waitpid(child, nullptr, 0);
      }
    }
  });
  for (int round = 0; round < 50; ++round) {
    const auto table = hook_chain::process_parts::read_process_table();
    ASSERT_TRUE(table);
    EXPECT_TRUE(std::any_of(table->begin(), table->end(),
                            [](const auto& process) { return process.pid == ::getpid(); }));
  }
  done = true;
  churn.join();
}

}  // namespace
}  // namespace hook_chain_tests
