// The suite's runner over cases of its own, for runner_test: cases that fail, throw, take their
// time, say which thread ran them, leave notes, end the process or replace the report file, in
// place of the hook-chain cases. Each case writes what it does to the file named by PROBE_LOG,
// line by line, so that the log survives a run that ends the process; the global environment's
// tear-down writes there too.
//
// The cases stand in the order GoogleTest reports them: a_* first, so that a case that ends the
// process or stops a fail-fast run does so while b_slow, started beside it by the pool, still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "case_notes.hpp"
#include "check.hpp"
#include "parallel_runner.hpp"
#include "registry.hpp"
#include "test_system.hpp"
#include "tool/contract.hpp"

namespace hook_chain {

// No case runs the tool.
const std::string_view tool_path = "/nonexistent/kiv";
const std::chrono::seconds run_time_limit{3};
const std::uint32_t run_output_limit_mib{1};

}  // namespace hook_chain

namespace {

using namespace std::chrono_literals;

// The next allocation of more than 2 MiB on this thread fails, once.
thread_local bool large_allocation_fails = false;
constexpr std::size_t large_allocation = std::size_t{2} << 20;

std::thread::id main_thread;
std::atomic<bool> slow_case_running{false};

void log(const std::string& line) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const char* const path = std::getenv("PROBE_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << std::endl;
}

void a_fails() {
  std::this_thread::sleep_for(200ms);
  throw hook_chain::CaseFailure("the probe's failure");
}

void a_fails_at_the_time_limit() {
  throw hook_chain::CaseFailure(
      "hook-idle did not finish within 3 s\n\nmore of the report, ]]> and all",
      hook_chain::FailureKind::time_limit);
}

void a_throws() {
  std::this_thread::sleep_for(200ms);
  throw std::runtime_error("the probe's exception");
}

// A report of 1 MiB of control characters, each shown as a three-byte picture: the report the
// runner builds from it needs more than 2 MiB, and that allocation fails.
void a_fails_with_a_large_report() {
  const std::string report(std::size_t{1} << 20, '\x01');
  large_allocation_fails = true;
  throw hook_chain::CaseFailure(report);
}

void b_slow() {
  log("b_slow started");
  slow_case_running = true;
  std::this_thread::sleep_for(1000ms);
  slow_case_running = false;
  log("b_slow ended");
}

void c_thread() {
  log(std::this_thread::get_id() == main_thread ? "c_thread on the main thread"
                                                : "c_thread on a pool thread");
}

// Passes with two notes, as tool runs would leave them.
void c_noted() {
  hook_chain::note_run_notes({"hook-check: took 2400 ms",
                              "hook-idle: the suite ended 1 process the tool left running: 4242 "
                              "(sleep)"});
}

// Ends the process at once, as a kill would, halfway through the run: nothing of the program runs
// after it.
void d_ends_the_process() {
  log("d_ends_the_process started");
  std::_Exit(3);
}

// Does to the path PROBE_REPLACE_PATH what a tool of the same user may do to a report file it
// can reach: makes a FIFO (PROBE_REPLACE_KIND=fifo), a folder (folder) or a link (link, to the
// same path with ".target" after it) there.
void e_replaces_the_report() {
  const char* const kind = std::getenv("PROBE_REPLACE_KIND");
  const char* const path = std::getenv("PROBE_REPLACE_PATH");
  if (kind == nullptr || path == nullptr) return;
  const std::filesystem::path at(path);
  const std::string_view made(kind);
  if (made == "fifo") hook_chain_tests::make_fifo(at);
  if (made == "folder") std::filesystem::create_directory(at);
  if (made == "link") std::filesystem::create_symlink(at.string() + ".target", at);
  log("e_replaces_the_report made a " + std::string(made));
}

class TearDownLog : public testing::Environment {
 public:
  void TearDown() override { log(slow_case_running ? "tear-down while a case ran" : "tear-down"); }
};

}  // namespace

void* operator new(std::size_t size) {
  if (large_allocation_fails && size > large_allocation) {
    large_allocation_fails = false;
    throw std::bad_alloc();
  }
  if (void* const memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

int main(int argc, char** argv) {
  main_thread = std::this_thread::get_id();
  const hook_chain::JobsOption jobs = hook_chain::take_jobs_option(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (!jobs.error.empty() || argc > 1) return 2;
  hook_chain::register_cases({
      {"a_fails", __FILE__, __LINE__, &a_fails},
      {"a_fails_at_the_time_limit", __FILE__, __LINE__, &a_fails_at_the_time_limit},
      {"a_throws", __FILE__, __LINE__, &a_throws},
      {"a_fails_with_a_large_report", __FILE__, __LINE__, &a_fails_with_a_large_report},
      {"b_slow", __FILE__, __LINE__, &b_slow},
      {"c_thread", __FILE__, __LINE__, &c_thread},
      {"c_noted", __FILE__, __LINE__, &c_noted},
      {"d_ends_the_process", __FILE__, __LINE__, &d_ends_the_process},
      {"e_replaces_the_report", __FILE__, __LINE__, &e_replaces_the_report},
  });
  testing::AddGlobalTestEnvironment(new TearDownLog);
  return hook_chain::run_all_cases(jobs.jobs);
}
