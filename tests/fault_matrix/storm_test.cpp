// Storms of processes on a small machine: this program keeps itself and everything it starts on
// two processors, as a two-core CI runner would. A tool's storm, left in sessions of their own and
// forking every millisecond under the unprivileged user's process limit, ends with its run,
// within a second, a few times in a row; and the reference suite passes every time while another
// user's fork storm takes what its own process limit lets it. Linux, as the superuser (to be the
// other users), and not in sanitized builds, where each of the storm's processes costs several
// times as much. Run alone.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_matrix_paths.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "test_system.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The user of the other user's storm: neither the superuser nor the unprivileged user the tests
// run suites as, and with no entry of its own.
constexpr uid_t storm_user = 65532;
// Its process limit, as `ulimit -u 400` sets it.
constexpr rlim_t storm_limit = 400;
// How long the storm lasts at most, should this program be ended before it ends the storm. The
// suites beside it get little of the processors: each run takes seconds.
constexpr auto storm_life = 300s;

// Skips the test where it cannot run; "" when it can.
std::string cannot_run() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a storm of sanitized processes takes the machine";
#else
  if (!hook_chain_tests::runs_as_superuser()) return "needs root, to be the other users";
  return {};
#endif
}

// Keeps this process and all it starts on the first two processors it may use.
void keep_to_two_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
}

// The processes of `user` that are not zombies.
int processes_of(uid_t user) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) zombie = line.find("Z") != std::string::npos;
      if (line.starts_with("Uid:") && std::stoul(line.substr(4)) == user && !zombie) ++count;
    }
  }
  return count;
}

// Runs `act` as `user` in a child of this process and returns its exit status.
template <class Act>
int as_user(uid_t user, Act act) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
    ::_exit(act());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Kills every process of `user` and waits until none is left.
void end_every_process_of(uid_t user) {
  for (const auto give_up = Clock::now() + 30s; processes_of(user) > 0 && Clock::now() < give_up;) {
    as_user(user, [] { return ::kill(-1, SIGKILL) == 0 ? 0 : 1; });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(processes_of(user), 0) << "processes of user " << user << " are left";
}

// Another user's fork storm: every process forks again each millisecond, as many as the user's
// process limit lets it, and at the limit tries again every 5 ms (as a shell's fork bomb backs
// off), until storm_life has passed or it is ended.
class OtherUsersStorm {
 public:
  OtherUsersStorm() {
    first_ = ::fork();
    if (first_ == 0) {
      const rlimit limit{storm_limit, storm_limit};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(storm_user) != 0 || ::setuid(storm_user) != 0) {
        ::_exit(126);
      }
      for (const auto until = Clock::now() + storm_life; Clock::now() < until;) {
        std::this_thread::sleep_for(::fork() < 0 ? 5ms : 1ms);
      }
      ::_exit(0);
    }
    for (const auto give_up = Clock::now() + 30s;
         processes_of(storm_user) < static_cast<int>(storm_limit) * 3 / 4 &&
         Clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~OtherUsersStorm() {
    end_every_process_of(storm_user);
    if (first_ > 0) ::waitpid(first_, nullptr, 0);
  }
  OtherUsersStorm(const OtherUsersStorm&) = delete;
  OtherUsersStorm& operator=(const OtherUsersStorm&) = delete;

 private:
  pid_t first_ = -1;
};

// The case's time, from GoogleTest's JSON report: "1.234s".
std::chrono::milliseconds case_time(const nlohmann::json& report) {
  for (const auto& suite : report.value("testsuites", nlohmann::json::array())) {
    for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
      const std::string time = test.value("time", std::string("0s"));
      return std::chrono::milliseconds(std::lround(std::stod(time) * 1000));
    }
  }
  return std::chrono::milliseconds::max();
}

// The tool leaves a storm of processes in sessions of their own, each forking every millisecond,
// under a process limit of 300 that the storm sets itself, as the unprivileged user: behind the
// fork gate the run ends with all of it, and its case, which passes, takes less than a second.
TEST(Storm, AToolsStormEndsWithItsRunWithinASecondOnTwoProcessors) {
  if (const std::string reason = cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  keep_to_two_processors();
  const uid_t unprivileged = ::getpwnam("nobody") != nullptr ? ::getpwnam("nobody")->pw_uid : 65534;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const hook_chain_tests::ScratchDir scratch;
    hook_chain_tests::hand_to_unprivileged_user(scratch.path());
    const SuiteRun run =
        run_suite(as_unprivileged_user,
                  {std::string(unhurried_faulty_suite),
                   "--gtest_filter=hook_chain.hook_check_no_messages_returns_empty"},
                  {{faulty_kiv::fault_variable, "hook-check:storm"},
                   {temp_variable, scratch.path().string()}},
                  scratch.path() / "report.json");
    EXPECT_EQ(run.process.exit_code, 0) << run.process.stdout_bytes << run.process.stderr_bytes;
    EXPECT_NE(run.process.stdout_bytes.find(", how runs end: fork gate\n"), std::string::npos)
        << run.process.stdout_bytes;
    EXPECT_LT(case_time(run.report), 1s) << run.process.stdout_bytes;
    EXPECT_EQ(processes_of(unprivileged), 0) << "the storm outlived its run";
    end_every_process_of(unprivileged);
  }
}

// The reference suite, run as the superuser (control groups) and as the unprivileged user (the
// fork gate), passes every time beside another user's fork storm that takes every process its
// limit of 400 lets it and the two processors' time.
TEST(Storm, TheReferenceSuitePassesBesideAnotherUsersForkStorm) {
  if (const std::string reason = cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  keep_to_two_processors();
  const OtherUsersStorm storm;
  ASSERT_GE(processes_of(storm_user), static_cast<int>(storm_limit) * 3 / 4) << "no storm";
  for (const bool unprivileged : {false, true}) {
    for (int round = 1; round <= 5; ++round) {
      SCOPED_TRACE(std::string(unprivileged ? "as the unprivileged user" : "as the superuser") +
                   ", round " + std::to_string(round));
      const hook_chain_tests::ScratchDir scratch;
      std::vector<std::string> arguments;
      fs::path program = std::string(reference_suite);
      if (unprivileged) {
        hook_chain_tests::hand_to_unprivileged_user(scratch.path());
        arguments.push_back(program.string());
        program = std::string(as_unprivileged_user);
      }
      const SuiteRun run = run_suite(program, arguments, {{temp_variable, scratch.path().string()}},
                                     scratch.path() / "report.json");
      EXPECT_EQ(run.process.exit_code, 0) << run.process.stdout_bytes << run.process.stderr_bytes;
      EXPECT_EQ(folder_entries(scratch.path()), std::vector<std::string>{"report.json"});
    }
  }
  EXPECT_GE(processes_of(storm_user), static_cast<int>(storm_limit) * 3 / 4)
      << "the storm died down meanwhile";
}

}  // namespace
}  // namespace fault_matrix
