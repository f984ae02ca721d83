// The suite's runner over cases of its own, for runner_test: cases that fail, throw, take their
// time or say which thread ran them, in place of the hook-chain cases. Each case writes what it
// does to the file named by PROBE_LOG, line by line, so that the log survives a run that ends the
// process; the global environment's tear-down writes there too.
//
// The cases stand in the order GoogleTest reports them: a_* first, so that a case that ends the
// process or stops a fail-fast run does so while b_slow, started beside it by the pool, still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "check.hpp"
#include "parallel_runner.hpp"
#include "registry.hpp"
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
      {"a_throws", __FILE__, __LINE__, &a_throws},
      {"a_fails_with_a_large_report", __FILE__, __LINE__, &a_fails_with_a_large_report},
      {"b_slow", __FILE__, __LINE__, &b_slow},
      {"c_thread", __FILE__, __LINE__, &c_thread},
  });
  testing::AddGlobalTestEnvironment(new TearDownLog);
  return hook_chain::run_all_cases(jobs.jobs);
}
