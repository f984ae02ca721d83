// Helpers shared by the project's own tests: a scratch folder, a scoped environment variable and
// readers for what echo_child reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "case_notes.hpp"
#include "check.hpp"
#include "fixtures/system.hpp"
#include "hex.hpp"
#include "test_system.hpp"
#include "tool/contract.hpp"
#include "tool/process.hpp"
#include "wide_text.hpp"

namespace hook_chain_tests {

// Lets a number of threads begin together: each waits in arrive_and_wait until the last one has
// arrived. Not std::latch: with MinGW's libstdc++, a wait on an atomic (behind std::latch,
// std::barrier and the semaphores) can miss its wake-up and block for good. Under Wine a thread
// was left waiting at a latch that its peer had passed, and had finished its run behind.
class StartGate {
 public:
  explicit StartGate(int count) : left_(count) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) {
      opened_.notify_all();
      return;
    }
    opened_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int left_;
};

// A fresh folder, private to the user, below the system's temporary folder; removed with
// everything in it on release, without following any link inside it.
class ScratchDir {
 public:
  ScratchDir() {
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = parent / ("hook_chain_test." + std::to_string(random() % 1'000'000'000));
      error = hook_chain::create_private_folder(path_);
      if (error != std::errc::file_exists) break;
    }
    if (error) {
      throw std::system_error(error,
                              "cannot create a scratch folder " + hook_chain::path_utf8(path_));
    }
  }
  ~ScratchDir() { hook_chain::remove_tree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// This process's working folder, changed until release; a child started meanwhile inherits it.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(previous_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets (or, given nothing, unsets) an environment variable of this process until release.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    previous_ = environment_value(name_);
    set_environment_value(name_, value);
  }
  ~ScopedEnv() { set_environment_value(name_, previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Keeps failed homes while it lives, as --keep-failed-homes does for a run.
class KeptHomes {
 public:
  KeptHomes() { hook_chain::set_keep_failed_homes(true); }
  ~KeptHomes() { hook_chain::set_keep_failed_homes(false); }
  KeptHomes(const KeptHomes&) = delete;
  KeptHomes& operator=(const KeptHomes&) = delete;
};

// Runs `act`, which returns whether what it checks held, where permission bits apply; `act`
// takes them on with an UnprivilegedUser over `tree` once it has built what it checks. They do
// not stop the superuser, and taking another user's rights changes every thread's: as the
// superuser, `act` runs in GoogleTest's death-test child, a fresh start of this program (never a
// fork that goes on running), which removes `tree` afterwards and reports through its exit status.
template <class Act>
void expect_where_permissions_apply(const std::filesystem::path& tree, const Act& act) {
  if (!runs_as_superuser()) {
    EXPECT_TRUE(act());
    return;
  }
#if GTEST_HAS_DEATH_TEST
  // The child inherits this process's environment, so its own scratch folders may lie below
  // `tree` (a fixture's TMPDIR): the unprivileged user must be able to pass through it.
  std::filesystem::permissions(tree, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        const bool held = act();
        hook_chain::remove_tree(tree);
        std::_Exit(held ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << "failed with an unprivileged user's rights";
#else
  ADD_FAILURE() << "the superuser cannot run " << tree << "'s check: no death tests here";
#endif
}

// The test build points the suite's tool path at echo_child.
inline std::filesystem::path echo_child() { return hook_chain::utf8_path(hook_chain::tool_path); }

// A run of echo_child doing `mode` (see echo_child.cpp). The limit only turns a stall into a
// failure instead of a hang.
inline hook_chain::ProcessSpec echo_spec(
    std::string mode, std::string input = {},
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  hook_chain::ProcessSpec request;
  request.program = echo_child();
  request.environment = {{"ECHO_CHILD_MODE", std::move(mode)}};
  request.input = std::move(input);
  request.time_limit = limit;
  return request;
}

// The names in `folder`, as UTF-8.
inline std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(hook_chain::path_utf8(entry.path().filename()));
  }
  return names;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + hook_chain::path_utf8(path));
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The process ids echo_child's pid_file action wrote to `file`, in order.
inline std::vector<std::uint32_t> pids_in(const std::filesystem::path& file) {
  std::vector<std::uint32_t> pids;
  std::ifstream in(file);
  for (unsigned long pid = 0; in >> pid;) pids.push_back(static_cast<std::uint32_t>(pid));
  return pids;
}

// echo_child's report; an output that is no report fails the calling test.
inline nlohmann::json parse_report(std::string_view output) {
  nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
  EXPECT_TRUE(report.is_object()) << "not a report: " << output.substr(0, 200);
  return report;
}

// The report of the CaseFailure that `step` ends with; a step that does not fail the case fails
// the calling test.
template <typename Step>
std::string case_failure(Step&& step) {
  try {
    step();
  } catch (const hook_chain::CaseFailure& failure) {
    return failure.report();
  }
  ADD_FAILURE() << "the step did not fail the case";
  return {};
}

}  // namespace hook_chain_tests
