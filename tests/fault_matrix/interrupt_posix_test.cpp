// Interrupts from outside, the way a terminal, a CI cancel or timeout(1) sends them, while a tool
// run hangs: a suite built with hook_chain_add_suite, pointed at faulty_kiv with hook-idle hanging,
// gets SIGINT (to its process group), SIGTERM or SIGHUP (to the suite), one case at a time and
// several at once. It must print the finished verdicts and GoogleTest's end-of-run lines, write its
// XML report with the interrupted cases failed, leave no home and no process of its runs, and die
// of the same signal, all within 2 s. A second SIGINT while the first one's clean-up is held up
// (its output pipe is full) must end it at once. And what a suite killed outright left in its
// runs' control groups is ended by the next suite. POSIX only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault_matrix_paths.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "interrupt_support.hpp"
#include "parallel_runner.hpp"
#include "process_state.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "test_system.hpp"
#include "wide_text.hpp"

extern char** environ;

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the suite may take from the interrupt to its end.
constexpr auto interrupt_bound = 2s;

// With hook-idle hanging, one case at a time runs every case but the full chain: the three
// hook-check cases pass, hook_idle_leaves_messages_for_poll hangs, and the last two are never
// started. Several at once run all seven: the full chain hangs first, and while its report holds
// back every later one, the other threads pass the hook-check cases and then hang in the hook-idle
// cases, one per thread. The test waits until every thread hangs.
enum class Jobs { one_at_a_time, default_jobs };

constexpr int hanging_cases = 3;  // with several at once: the full chain and both hook-idle cases

std::size_t hangs_to_wait_for(Jobs jobs) {
  return jobs == Jobs::one_at_a_time
             ? 1
             : static_cast<std::size_t>(std::min(hook_chain::default_jobs(), hanging_cases));
}

std::vector<std::string> arguments_for(Jobs jobs) {
  if (jobs == Jobs::default_jobs) return {};
  return {"--jobs=1", "--gtest_filter=-hook_chain.full_hook_chain_deliver_check_idle"};
}

// How a case may end when the suite is interrupted.
enum Verdict : unsigned { passed = 1, interrupted = 2, not_run = 4 };

unsigned verdicts_allowed(Jobs jobs, std::string_view name) {
  const bool several = jobs == Jobs::default_jobs;
  const int threads = hook_chain::default_jobs();
  if (name.starts_with("hook_check_")) return passed;
  if (name == "full_hook_chain_deliver_check_idle") return several ? interrupted : 0u;
  if (name == "hook_idle_leaves_messages_for_poll") return interrupted;
  if (name == "hook_idle_sets_idle_ready") return several && threads >= 3 ? interrupted : not_run;
  // session_cache_populated_on_lookup, after the hangs: started only by a fourth thread.
  return several && threads >= 4 ? passed | interrupted : not_run;
}

// The parent of each process in /proc, for the suite's children: its run watchers.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(std::atoi(name.c_str())) == parent) children.push_back(std::atoi(name.c_str()));
  }
  return children;
}

// The suite run the test interrupts, in a process group of its own, with its standard output and
// error on a pipe the test reads.
class SuiteUnderInterrupt {
 public:
  explicit SuiteUnderInterrupt(Jobs jobs) : SuiteUnderInterrupt(arguments_for(jobs)) {}
  // The suite with `arguments`, its tool with the fault `fault`.
  explicit SuiteUnderInterrupt(const std::vector<std::string>& suite_arguments,
                               std::string_view fault = "hook-idle:hang") {
    fs::create_directory(temp());
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    output_read_ = ends[0];
    output_write_ = ends[1];
    ::fcntl(output_read_, F_SETFL, O_NONBLOCK);

    std::vector<std::string> arguments = {std::string(unhurried_faulty_suite),
                                          "--gtest_output=xml:" + report().string()};
    for (const std::string& argument : suite_arguments) arguments.push_back(argument);
    std::vector<std::string> environment = {
        std::string(faulty_kiv::fault_variable) + "=" + std::string(fault),
        std::string(faulty_kiv::pids_variable) + "=" + pids_file().string(),
        std::string(temp_variable) + "=" + temp().string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('=') + 1);
      if (name != "KIV_FAULT=" && name != "KIV_FAULT_PIDS=" && name != "TMPDIR=") {
        environment.emplace_back(text);
      }
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, output_write_, 1);
    ::posix_spawn_file_actions_adddup2(&actions, output_write_, 2);
    ::posix_spawnattr_init(&attributes);
    sigset_t interrupts;
    sigset_t none;
    ::sigemptyset(&interrupts);
    ::sigemptyset(&none);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) ::sigaddset(&interrupts, signal);
    ::posix_spawnattr_setsigdefault(&attributes, &interrupts);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int error =
        ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
  }

  ~SuiteUnderInterrupt() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_read_);
    ::close(output_write_);
  }
  SuiteUnderInterrupt(const SuiteUnderInterrupt&) = delete;
  SuiteUnderInterrupt& operator=(const SuiteUnderInterrupt&) = delete;

  pid_t pid() const { return pid_; }
  fs::path temp() const { return scratch_.path() / "tmp"; }
  fs::path report() const { return scratch_.path() / "report.xml"; }
  fs::path pids_file() const { return scratch_.path() / "pids"; }
  const std::string& output() const { return output_; }

  // Reads the output until `count` hook-idle runs hang; false when they did not within a minute.
  bool await_hangs(std::size_t count) {
    for (const auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
      read_output(10ms);
      const std::string recorded = text_of(pids_file());
      std::size_t hangs = 0;
      for (std::size_t at = 0; (at = recorded.find(" hook-idle hang", at)) != std::string::npos;
           ++at) {
        ++hangs;
      }
      if (hangs >= count) return true;
      if (ended()) return false;
    }
    return false;
  }

  // The pids of the processes the tool recorded: every run's.
  std::vector<std::uint32_t> tool_pids() const { return recorded_pids(pids_file()); }

  // Fills the output pipe, so that the suite's next write blocks. The suite's standard output is
  // the same open pipe, so it is not left non-blocking.
  void fill_output() {
    const std::string filler(4096, '.');
    ::fcntl(output_write_, F_SETFL, O_NONBLOCK);
    while (::write(output_write_, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(output_write_, F_SETFL, 0);
  }

  // The wait status once the suite has ended, reading its output meanwhile unless `reading` is
  // false; nothing when it runs after `limit`.
  std::optional<int> await_end(Clock::duration limit, bool reading = true) {
    for (const auto give_up = Clock::now() + limit; !ended() && Clock::now() < give_up;) {
      if (reading) {
        read_output(5ms);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (status_ && reading) read_output(0ms);
    return status_;
  }

 private:
  bool ended() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  void read_output(std::chrono::milliseconds wait) {
    pollfd watched{output_read_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return;
    std::array<char, 65536> chunk{};
    for (ssize_t count = 0; (count = ::read(output_read_, chunk.data(), chunk.size())) > 0;) {
      output_.append(chunk.data(), static_cast<std::size_t>(count));
    }
  }

  hook_chain_tests::ScratchDir scratch_;
  pid_t pid_ = -1;
  int output_read_ = -1;
  int output_write_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// What an interrupt must leave: no process the runs started or the suite's run watchers (each
// given a moment to be gone after the suite), and no home.
void expect_nothing_left(const SuiteUnderInterrupt& suite, const std::vector<pid_t>& watchers) {
  for (const std::uint32_t pid : suite.tool_pids()) {
    EXPECT_TRUE(hook_chain_tests::has_ended(pid, 2000ms)) << "the tool's process " << pid;
  }
  for (const pid_t pid : watchers) {
    EXPECT_TRUE(hook_chain_tests::has_ended(static_cast<std::uint32_t>(pid), 2000ms))
        << "the suite's child " << pid;
  }
  EXPECT_EQ(folder_entries(suite.temp()), std::vector<std::string>{}) << "left in TMPDIR";
}

struct InterruptRow {
  const char* name;
  int signal;
  const char* signal_name;
  bool to_group;  // to the suite's process group, as a terminal sends Ctrl-C
  Jobs jobs;
};

void PrintTo(const InterruptRow& row, std::ostream* out) { *out << row.name; }

class Interrupt : public testing::TestWithParam<InterruptRow> {};

TEST_P(Interrupt, EndsTheSuiteCleanlyAndByTheSameSignal) {
  const InterruptRow& row = GetParam();
  SuiteUnderInterrupt suite(row.jobs);
  ASSERT_TRUE(suite.await_hangs(hangs_to_wait_for(row.jobs))) << suite.output();
  const std::vector<pid_t> watchers = children_of(suite.pid());
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(row.to_group ? -suite.pid() : suite.pid(), row.signal), 0);
  const std::optional<int> status = suite.await_end(30s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status.has_value()) << suite.output();
  const std::string& output = suite.output();

  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal)
      << "wait status " << *status << "\n"
      << output;
  EXPECT_LT(took, interrupt_bound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  expect_nothing_left(suite, watchers);
  // GoogleTest's end of the run.
  EXPECT_NE(output.find("[==========] "), std::string::npos) << output;
  EXPECT_NE(output.find(" FAILED TEST"), std::string::npos) << output;

  // Each case's verdict on the console and in the XML report.
  const std::string xml = text_of(suite.report());
  ASSERT_FALSE(xml.empty()) << "no XML report";
  const std::string signal_name = row.signal_name;
  for (const std::string& name : all_cases) {
    const unsigned allowed = verdicts_allowed(row.jobs, name);
    if (allowed == 0) continue;  // not selected
    const std::string element = testcase_element(xml, name);
    unsigned verdict = 0;
    if (element.find("result=\"skipped\"") != std::string::npos) {
      verdict = not_run;
      EXPECT_NE(element.find("not run: the suite was interrupted by " + signal_name),
                std::string::npos)
          << element;
      EXPECT_NE(output.find("[  SKIPPED ] hook_chain." + name), std::string::npos) << name;
    } else if (element.find("<failure") != std::string::npos) {
      verdict = interrupted;
      EXPECT_NE(element.find("interrupted by " + signal_name + ": hook-"), std::string::npos)
          << element;
      EXPECT_NE(output.find("[  FAILED  ] hook_chain." + name), std::string::npos) << name;
    } else if (!element.empty()) {
      verdict = passed;
      EXPECT_NE(output.find("[       OK ] hook_chain." + name), std::string::npos) << name;
    }
    EXPECT_NE(verdict & allowed, 0u) << name << ": " << element;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    testing::Values(
        InterruptRow{"SigintToTheGroupOneAtATime", SIGINT, "SIGINT", true, Jobs::one_at_a_time},
        InterruptRow{"SigintToTheGroupSeveralAtOnce", SIGINT, "SIGINT", true, Jobs::default_jobs},
        InterruptRow{"SigtermOneAtATime", SIGTERM, "SIGTERM", false, Jobs::one_at_a_time},
        InterruptRow{"SigtermSeveralAtOnce", SIGTERM, "SIGTERM", false, Jobs::default_jobs},
        InterruptRow{"SighupOneAtATime", SIGHUP, "SIGHUP", false, Jobs::one_at_a_time},
        InterruptRow{"SighupSeveralAtOnce", SIGHUP, "SIGHUP", false, Jobs::default_jobs}),
    [](const testing::TestParamInfo<InterruptRow>& info) { return info.param.name; });

// A tool leaves a FIFO or a view without end where a case reads next, while the run of a case
// beside it hangs: the reading case fails at once, naming the file, and SIGINT ends the suite as
// cleanly and as soon as ever. (Blocked in the FIFO's open, or in the view's query, the suite
// would not end at all.)
struct HostileRead {
  const char* name;
  const char* fault;  // of hook-check; hook-idle hangs
  const char* reading_case;
  const char* refusal;  // after "cannot read <home>/"
};

void PrintTo(const HostileRead& row, std::ostream* out) { *out << row.name; }

class InterruptBesideAHostileRead : public testing::TestWithParam<HostileRead> {};

TEST_P(InterruptBesideAHostileRead, TheReadFailsItsCaseAndSigintStillEndsTheSuite) {
  const HostileRead& row = GetParam();
  const std::string reading = row.reading_case;
  SuiteUnderInterrupt suite({"--jobs=2", "--gtest_filter=hook_chain." + reading +
                                             ":hook_chain.hook_idle_sets_idle_ready"},
                            std::string("hook-check:") + row.fault + ",hook-idle:hang");
  ASSERT_TRUE(suite.await_hangs(1)) << suite.output();
  // The reading case has ended once its tool has run and its home is gone, so that only the
  // hanging case's home is left. A suite blocked in the read never gets there.
  const std::string reading_run = " hook-check " + std::string(row.fault);
  bool read_ended = false;
  for (const auto give_up = Clock::now() + 30s; !read_ended && Clock::now() < give_up;) {
    read_ended = text_of(suite.pids_file()).find(reading_run) != std::string::npos &&
                 folder_entries(suite.temp()).size() == 1;
    if (!read_ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(read_ended) << "the reading case did not end";
  const std::vector<pid_t> watchers = children_of(suite.pid());
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(-suite.pid(), SIGINT), 0);
  const std::optional<int> status = suite.await_end(30s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status.has_value()) << suite.output();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
      << "wait status " << *status << "\n"
      << suite.output();
  EXPECT_LT(took, interrupt_bound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  expect_nothing_left(suite, watchers);

  // The reading case failed with its refusal; the hanging one as interrupted.
  const std::string xml = text_of(suite.report());
  const std::string read = testcase_element(xml, reading);
  EXPECT_NE(read.find("cannot read "), std::string::npos) << read;
  EXPECT_NE(read.find(row.refusal), std::string::npos) << read;
  EXPECT_NE(
      testcase_element(xml, "hook_idle_sets_idle_ready").find("interrupted by SIGINT: hook-idle"),
      std::string::npos)
      << xml;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, InterruptBesideAHostileRead,
    testing::Values(HostileRead{"FifoAtTheSessionCache", "cache-fifo",
                                "session_cache_populated_on_lookup",
                                ".session-cache: it is a FIFO, not a regular file"},
                    HostileRead{"ViewWithoutEndInTheSpool", "spool-endless-view",
                                "hook_check_drains_pending_message",
                                "spool.db: messages is a view, not a table"}),
    [](const testing::TestParamInfo<HostileRead>& info) { return info.param.name; });

// The first SIGINT's clean-up cannot finish: the output pipe is full and nobody reads it. The
// second SIGINT ends the suite at once, and nothing of its runs is left.
class SecondInterrupt : public testing::TestWithParam<Jobs> {};

TEST_P(SecondInterrupt, SecondSigintEndsTheSuiteAtOnce) {
  SuiteUnderInterrupt suite(GetParam());
  ASSERT_TRUE(suite.await_hangs(hangs_to_wait_for(GetParam()))) << suite.output();
  const std::vector<pid_t> watchers = children_of(suite.pid());
  suite.fill_output();
  ASSERT_EQ(::kill(-suite.pid(), SIGINT), 0);
  ASSERT_FALSE(suite.await_end(500ms, false).has_value())
      << "the first SIGINT ended the suite though its output was blocked";
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(-suite.pid(), SIGINT), 0);
  const std::optional<int> status = suite.await_end(30s, false);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status;
  EXPECT_LT(took, interrupt_bound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  expect_nothing_left(suite, watchers);
}

INSTANTIATE_TEST_SUITE_P(Jobs, SecondInterrupt,
                         testing::Values(Jobs::one_at_a_time, Jobs::default_jobs),
                         [](const testing::TestParamInfo<Jobs>& info) {
                           return std::string(info.param == Jobs::one_at_a_time ? "OneAtATime"
                                                                                : "SeveralAtOnce");
                         });

// A tool that stops its run's watcher and then kills the suite: once the suite is gone the watcher
// goes on, ends everything the run left, a helper in a session of its own included, and exits.
// This process takes in the suite's orphans, as a test harness or a shell's init may: it shares
// the watcher's session, so the system does not continue the stopped watcher for it.
TEST(KilledSuite, AWatcherItsToolStoppedEndsTheRunOnceTheSuiteIsGone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  SuiteUnderInterrupt suite({"--gtest_filter=hook_chain.hook_check_no_messages_returns_empty"},
                            "hook-check:stop-parent-kill-suite");
  const std::optional<int> status = suite.await_end(30s);
  ASSERT_TRUE(status.has_value()) << suite.output();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
      << "wait status " << *status << "\n"
      << suite.output();
  // The hook-check run, its helper and the watcher it stopped.
  const std::vector<std::uint32_t> pids = suite.tool_pids();
  EXPECT_EQ(pids.size(), 3u) << text_of(suite.pids_file());
  for (const std::uint32_t pid : pids) {
    if (!hook_chain_tests::has_ended(pid, 3000ms)) {
      ADD_FAILURE() << pid << " still runs: " << text_of(suite.pids_file());
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);  // the watcher came here
  }
}

// A suite killed outright (SIGKILL, say, from a CI timeout or a tool) cannot end what its runs
// left in their control groups: the next suite that starts ends it and removes the groups.
TEST(KilledSuite, WhatItsRunsLeftInTheirGroupsIsEndedByTheNextSuite) {
  const std::optional<hook_chain_tests::ControlGroup> own = hook_chain_tests::own_control_group();
  if (!hook_chain_tests::runs_as_superuser() || !own) {
    GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  }
  // The folder a killed suite left, named after a process that runs while the folder is laid
  // out (so that no other suite starting meanwhile takes it for stale) and is then killed.
  std::vector<std::string> arguments{"sleep", "60"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t killed_suite = 0;
  pid_t sleeper = 0;
  ASSERT_EQ(::posix_spawnp(&killed_suite, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  const fs::path left = own->folder() / hook_chain_tests::suite_group_folder_name(killed_suite);
  fs::create_directories(left / "run-0" / "nested");
  std::ofstream(left / "run-0" / "nested" / "cgroup.procs") << sleeper << std::flush;
  ::kill(killed_suite, SIGKILL);
  ASSERT_EQ(::waitpid(killed_suite, nullptr, 0), killed_suite);

  const hook_chain_tests::ScratchDir scratch;
  const SuiteRun run = run_suite(
      unhurried_faulty_suite, {"--gtest_filter=hook_chain.hook_check_no_messages_returns_empty"},
      {{faulty_kiv::fault_variable, ""}, {"TMPDIR", scratch.path().string()}},
      scratch.path() / "report.json");
  EXPECT_EQ(run.process.exit_code, 0) << run.process.stdout_bytes << run.process.stderr_bytes;

  int status = 0;
  pid_t ended = 0;
  for (const auto give_up = Clock::now() + 5s; ended == 0 && Clock::now() < give_up;) {
    ended = ::waitpid(sleeper, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    ADD_FAILURE() << "the process left in the killed suite's group still ran";
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  }
  EXPECT_FALSE(fs::exists(left)) << left << " stays";
}

}  // namespace
}  // namespace fault_matrix
