// The process layer where it depends on POSIX: signal dispositions and masks, the tool's session,
// deaths by signal, the errors of a program that cannot be executed, runs without /proc, runs on
// a terminal, the ends of runs whose processes keep forking, and the /proc reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "as_unprivileged_user_path.hpp"
#include "test_support.hpp"
#include "test_system.hpp"
#include "tool/process.hpp"
#include "tool/process_parts_posix.hpp"
#include "tool/run_platform.hpp"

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

// A helper whose main thread ended alone is a zombie to /proc while another of its threads runs
// on: the run's end kills it by its id, names it among what it ended, and has it reaped before
// the run returns.
TEST(ProcessPosix, AHelperWhoseMainThreadEndedAloneIsEndedNamedAndReaped) {
  const ScratchDir scratch;
  const fs::path pid_file = scratch.path() / "pids";
  const ProcessResult result =
      run_process(echo_spec("pid_file=" + pid_file.string() + ",lone_thread=20000", {}, 30s));
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.aftermath.outlived, "");
  const std::vector<std::uint32_t> pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(result.aftermath.ended,
            std::vector<std::string>{std::to_string(pids[1]) + " (echo_child)"});
  EXPECT_TRUE(is_reaped(pids[1])) << "the helper " << pids[1] << " outlived its run";
}

// The aftermath of a run that returned: a process the tool left that held its output is named,
// with how long it held it; one that held nothing and ran on is named among what the end ended;
// a run whose output closed with the tool shows neither.
TEST(ProcessPosix, TheAftermathNamesWhatHeldTheOutputAndWhatTheEndEnded) {
  const ScratchDir scratch;
  const struct {
    std::string_view name;
    std::string_view mode;
    bool held;   // by the second process the pid file names
    bool ended;  // the same
  } cases[] = {
      {"a grandchild holds the output a while", "grandchild=300,out=6f6b", true, false},
      {"a helper holds nothing and runs on", "helper=20000", false, true},
      {"nothing left", "out=6f6b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = scratch.path() / (std::string(c.name) + ".pids");
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process(
        echo_spec("pid_file=" + pid_file.string() + "," + std::string(c.mode), {}, 30s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_code, 0);
    const std::vector<std::uint32_t> pids = pids_in(pid_file);
    const std::vector<std::string> second =
        pids.size() > 1 ? std::vector<std::string>{std::to_string(pids[1]) + " (echo_child)"}
                        : std::vector<std::string>{};
    EXPECT_EQ(result.aftermath.output_holders, c.held ? second : std::vector<std::string>{});
    EXPECT_EQ(result.aftermath.output_held > 0ms, c.held) << result.aftermath.output_held.count();
    EXPECT_LE(result.aftermath.output_held, took);
    EXPECT_EQ(result.aftermath.ended, c.ended ? second : std::vector<std::string>{});
    EXPECT_EQ(result.aftermath.outlived, "");
  }
}

// What a tool sees of its run: its own user and the suite's pid namespace, the suite's process
// alive, and behind the fork gate alone, no_new_privs.
TEST(ProcessPosix, TheToolsWorldIsTheSuitesButForTheForkGatesNoNewPrivs) {
  ProcessSpec request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "kill -0 " + std::to_string(::getpid()) +
                                 " && id -u && readlink /proc/self/ns/pid && "
                                 "sed -n 's/^NoNewPrivs:[[:space:]]*//p' /proc/self/status"};
  request.time_limit = 30s;
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const bool gated = hook_chain::run_end_mechanism() == "fork gate";
  EXPECT_EQ(result.stdout_bytes, std::to_string(::geteuid()) + "\n" +
                                     fs::read_symlink("/proc/self/ns/pid").string() + "\n" +
                                     (gated ? "1" : "0") + "\n");
}

// A wake of the runs' waits without the interrupt, as only a fault inside the suite could cause,
// neither ends a run early nor lets its waits spin: the run ends at its limit having used little
// of the processor, both while the tool holds its output open and once it has closed it.
TEST(ProcessPosix, AWakeWithoutAnInterruptIsTakenBackAndTheRunEndsAtItsLimit) {
  const struct {
    std::string_view name;
    std::string_view script;
  } cases[] = {
      {"output open", "exec sleep 20"},
      {"output closed", "exec >&- 2>&-; exec sleep 20"},
  };
  constexpr auto limit = 2s;
  // Spinning for the limit, even with a small share of a busy machine's processor, takes more.
  constexpr auto most_processor_time = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec request;
    request.program = "/bin/sh";
    request.arguments = {"-c", std::string(c.script)};
    request.time_limit = limit;
    hook_chain::run_platform::wake_waits();
    timespec cpu_before{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
    const auto start = std::chrono::steady_clock::now();
    try {
      run_process(request);
      ADD_FAILURE() << "the run ended by itself";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.end(), RunEnd::time_limit) << error.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    timespec cpu_after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
    const auto processor = std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                           std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);
    EXPECT_LT(processor, most_processor_time)
        << std::chrono::duration_cast<std::chrono::milliseconds>(processor).count() << " ms";
  }
}

// Set for the copies of this program that EachWayOfEndingARunEndsWhatItLeft starts: how their runs
// end.
constexpr const char* mechanism_variable = "HOOK_CHAIN_TEST_RUN_END_MECHANISM";

TEST(ProcessPosix, RunsEndTheWayThisCopyWasStartedFor) {
  const char* expected = std::getenv(mechanism_variable);
  if (expected == nullptr) {
    GTEST_SKIP() << "runs only in the copies of this program that "
                    "ProcessPosix.EachWayOfEndingARunEndsWhatItLeft starts";
  }
  EXPECT_EQ(hook_chain::run_end_mechanism(), expected);
}

// This program runs as the superuser with control groups; copies of it, as the unprivileged user,
// run the tests of what a run leaves behind again behind the fork gate, and once more where no
// seccomp filter may be installed, with process passes alone. The chain of sessions, which forks
// every millisecond, is not run there: passes alone are best effort against what keeps forking.
TEST(ProcessPosix, EachWayOfEndingARunEndsWhatItLeft) {
  if (!runs_as_superuser()) GTEST_SKIP() << "needs root, to run copies as another user";
  const std::vector<std::string> every_way = {
      "ProcessPosix.RunsEndTheWayThisCopyWasStartedFor", "Process.NothingTheRunStartedOutlivesIt",
      "Process.OutputLimitEndsTheRunAndTrimsNothing",
      "ProcessPosix.AHelperWhoseMainThreadEndedAloneIsEndedNamedAndReaped",
      "ProcessPosix.TheToolsWorldIsTheSuitesButForTheForkGatesNoNewPrivs"};
  const struct {
    std::string_view mechanism;
    std::vector<std::string> options;
    std::vector<std::string> more;
  } cases[] = {
      {"fork gate", {}, {"ProcessPosix.AChainOfSessionsThatKeepsForkingEndsWithItsRun"}},
      {"process passes", {"--without-fork-gate"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    std::vector<std::string> tests = every_way;
    tests.insert(tests.end(), c.more.begin(), c.more.end());
    std::string filter = "--gtest_filter=";
    for (const std::string& test : tests) filter += test + ":";
    ProcessSpec request;
    request.program = std::string(as_unprivileged_user_path);
    request.arguments = c.options;
    request.arguments.push_back(fs::read_symlink("/proc/self/exe").string());
    request.arguments.push_back(filter);
    request.environment = {{mechanism_variable, std::string(c.mechanism)}};
    request.time_limit = 120s;
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
    for (const std::string& test : tests) {
      EXPECT_NE(result.stdout_bytes.find("[       OK ] " + test + " ("), std::string::npos)
          << test << " did not pass: " << result.stdout_bytes;
    }
  }
}

// Set for the copy of this program that WhereClone3IsRefusedRunsStillStartInTheirGroups starts.
constexpr const char* clone3_refused_variable = "HOOK_CHAIN_TEST_CLONE3_REFUSED";

// Answers clone3 with ENOSYS in this process and all it starts from here on, as some container
// sandboxes do. Needs the superuser.
void refuse_clone3() {
#if defined(__x86_64__)
  ASSERT_TRUE(hook_chain_tests::refuse_clone3()) << std::strerror(errno);
#else
  GTEST_SKIP() << "the filter here knows x86-64's numbers only";
#endif
}

TEST(ProcessPosix, AsTheSuperuserEachRunHasAControlGroupOfItsOwnThatGoesWithIt) {
  // Where the suite may make control groups, everything a run starts stays in its group and is
  // ended with it; a run that silently went without one would still pass every other test.
  const auto own = own_control_group();
  if (!runs_as_superuser() || !own) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  if (std::getenv(clone3_refused_variable) != nullptr) refuse_clone3();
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

// Where clone3 is refused, the watcher moves each tool into its run's group before the tool's exec
// instead of starting it there: a copy of this program that refuses clone3 to itself, and so to
// its watchers, runs the test above.
TEST(ProcessPosix, WhereClone3IsRefusedRunsStillStartInTheirGroups) {
  if (!runs_as_superuser() || !own_control_group()) {
    GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  }
  ProcessSpec request;
  request.program = fs::read_symlink("/proc/self/exe");
  request.arguments = {
      "--gtest_filter=ProcessPosix.AsTheSuperuserEachRunHasAControlGroupOfItsOwnThatGoesWithIt"};
  request.environment = {{clone3_refused_variable, "1"}};
  request.time_limit = 60s;
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
  EXPECT_NE(
      result.stdout_bytes.find("[       OK ] "
                               "ProcessPosix.AsTheSuperuserEachRunHasAControlGroupOfItsOwnThat"
                               "GoesWithIt ("),
      std::string::npos)
      << result.stdout_bytes;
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

#if defined(HOOK_CHAIN_FORK_GATE) && defined(__x86_64__)
// One way to make a process: its name, and the call.
struct WayToFork {
  std::string_view name;
  long (*call)();
};

long fork_through_int_0x80() {
  long result = 2;  // fork, in 32-bit x86's numbers
  asm volatile("int $0x80" : "+a"(result) : : "memory");
  return result < 0 && result > -4096 ? (errno = static_cast<int>(-result), -1) : result;
}

constexpr WayToFork ways_to_fork[] = {
    {"fork", [] { return ::syscall(SYS_fork); }},
    {"vfork", [] { return ::syscall(SYS_vfork); }},
    {"clone of a process", [] { return ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }},
    {"fork by its x32 number", [] { return ::syscall(0x40000000 | SYS_fork); }},
    {"fork through int 0x80", fork_through_int_0x80},
    {"clone3", [] { return ::syscall(SYS_clone3, nullptr, 0); }},
};

// Behind the fork gate, every way a process asks for another reaches the listener, whichever
// numbers it uses, and clone3 fails at once; a thread starts as before. The listener here refuses
// each call with EPERM, so that the process can tell that it was asked.
TEST(ForkGate, EveryWayToStartAProcessReachesItsListener) {
  namespace parts = hook_chain::process_parts;
  std::array<int, 2> ends{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  parts::Fd ours(ends[0]);
  parts::Fd theirs(ends[1]);
  const parts::GateProgram program = parts::gate_program();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Sends the listener, then what each way gave: its errno, or 0 for a process or a thread.
    parts::Envelope envelope;
    envelope.fds[0] = parts::close_behind_gate(program);
    if (envelope.fds[0] < 0) ::_exit(1);
    envelope.attach_fds(1);
    if (::sendmsg(theirs.get(), &envelope.message, 0) < 0) ::_exit(1);
    for (const WayToFork& way : ways_to_fork) {
      const long made = way.call();
      if (made == 0) ::_exit(0);
      if (made > 0) ::waitpid(static_cast<pid_t>(made), nullptr, 0);
      const int answer = made < 0 ? errno : 0;
      if (::write(theirs.get(), &answer, sizeof answer) != sizeof answer) ::_exit(1);
    }
    std::thread([] {}).join();
    const int threaded = 0;
    ::_exit(::write(theirs.get(), &threaded, sizeof threaded) == sizeof threaded ? 0 : 1);
  }
  theirs.reset();
  parts::Envelope received;
  ASSERT_EQ(::recvmsg(ours.get(), &received.message, MSG_CMSG_CLOEXEC), sizeof(parts::Message));
  std::array<parts::Fd, 5> listener;
  ASSERT_EQ(received.take_fds(listener), 1u);
  std::vector<std::pair<std::uint32_t, int>> asked;  // architecture, call
  std::vector<int> answers;
  while (answers.size() < std::size(ways_to_fork) + 1) {
    std::array<pollfd, 2> watched{{{listener[0].get(), POLLIN, 0}, {ours.get(), POLLIN, 0}}};
    ASSERT_GT(::poll(watched.data(), watched.size(), 30'000), 0) << "the child is stuck";
    if ((watched[0].revents & POLLIN) != 0) {
      seccomp_notif request{};
      ASSERT_EQ(::ioctl(listener[0].get(), SECCOMP_IOCTL_NOTIF_RECV, &request), 0);
      asked.emplace_back(request.data.arch, request.data.nr);
      seccomp_notif_resp refusal{};
      refusal.id = request.id;
      refusal.error = -EPERM;
      ::ioctl(listener[0].get(), SECCOMP_IOCTL_NOTIF_SEND, &refusal);
    }
    if ((watched[1].revents & POLLIN) != 0) {
      int answer = -1;
      ASSERT_EQ(::read(ours.get(), &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
      answers.push_back(answer);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answers, (std::vector<int>{EPERM, EPERM, EPERM, EPERM, EPERM, ENOSYS, 0}));
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::uint32_t, int>>{{AUDIT_ARCH_X86_64, SYS_fork},
                                                        {AUDIT_ARCH_X86_64, SYS_vfork},
                                                        {AUDIT_ARCH_X86_64, SYS_clone},
                                                        {AUDIT_ARCH_X86_64, 0x40000000 | SYS_fork},
                                                        {AUDIT_ARCH_I386, 2}}));
}
#endif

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
