#include "parallel_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console_report.hpp"
#include "interrupts.hpp"
#include "report_files.hpp"
#include "report_records.hpp"
#include "self_guard.hpp"
#include "tool/process.hpp"

namespace hook_chain {
namespace {

// GoogleTest times a test around its body, which here is mostly the wait for the case's turn. As
// the test ends, and before any listener prints or records it, the case's own start and duration
// replace that measure in the test's result: the console, the XML and JSON reports and any other
// listener then show the same times, in GoogleTest's own formats. TestResult's setters are
// private. An explicit instantiation may name a private member (access is not checked there),
// which is how the two friend functions below get their pointers; a GoogleTest whose setters
// change no longer compiles.
//
// Listeners hear OnTestEnd in the order they were added, so the rewrite reaches every other
// listener only because the pool is the last one added (ListenerLoan appends it as
// RUN_ALL_TESTS is about to start): one added after it would see GoogleTest's own times.
using ResultSetter = void (testing::TestResult::*)(testing::TimeInMillis);

struct ElapsedSetter {
  friend ResultSetter setter_of(ElapsedSetter);
};
struct StartSetter {
  friend ResultSetter setter_of(StartSetter);
};

template <typename Tag, ResultSetter setter>
struct ExposeSetter {
  friend ResultSetter setter_of(Tag) { return setter; }
};
template struct ExposeSetter<ElapsedSetter, &testing::TestResult::set_elapsed_time>;
template struct ExposeSetter<StartSetter, &testing::TestResult::set_start_timestamp>;

// judge_case on a pool thread. What building a failed case's report throws (a bad_alloc for a
// large capture, say) is that case's exception, as GoogleTest makes it in a serial run; left to
// escape, it would end the thread and with it the process.
CaseOutcome judged(const CaseEntry& entry) {
  const auto started = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  try {
    return judge_case(entry);
  } catch (...) {
    CaseOutcome outcome;
    outcome.exception = std::current_exception();
    outcome.started = started;
    outcome.took = std::chrono::steady_clock::now() - start;
    return outcome;
  }
}

// After an interrupt no case starts: those not started yet are reported as not run.
CaseOutcome not_run() {
  CaseOutcome outcome;
  outcome.skipped = "not run: the suite was interrupted by " + std::string(interrupted_by());
  outcome.started = std::chrono::system_clock::now();
  return outcome;
}

CaseOutcome judged_unless_interrupted(const CaseEntry& entry) {
  return interrupted_by().empty() ? judge_case(entry) : not_run();
}

// The pool of one GoogleTest run, and the listener that starts and ends it with each iteration.
// Everything but work() runs on GoogleTest's thread.
class CasePool : public testing::EmptyTestEventListener {
 public:
  explicit CasePool(int jobs) : jobs_(static_cast<std::size_t>(jobs)) {}
  ~CasePool() override { finish(); }
  CasePool(const CasePool&) = delete;
  CasePool& operator=(const CasePool&) = delete;

  CaseOutcome outcome_of(const testing::TestInfo& test, const CaseEntry& entry) {
    if (!started_) start();
    std::unique_lock lock(mutex_);
    Slot* const slot = slot_of(test);
    if (slot == nullptr) {
      lock.unlock();
      return judged_unless_interrupted(entry);
    }
    // A case no pool thread will take (the pool stopped, or no thread could be made) runs here,
    // unless an interrupt stopped the pool.
    ended_.wait(lock, [&] {
      return slot->state == State::done ||
             (slot->state == State::waiting && (stopped_ || interrupted_ || workers_.empty()));
    });
    if (slot->state == State::waiting && interrupted_) return not_run();
    if (slot->state == State::waiting) {
      slot->state = State::running;
      lock.unlock();
      CaseOutcome outcome = judged(slot->entry);
      lock.lock();
      slot->outcome = std::move(outcome);
      slot->state = State::done;
    }
    slot->reported = true;
    return std::move(slot->outcome);  // its times stay behind for OnTestEnd
  }

  // Starts no more cases: those not started yet are reported as not run. Any thread.
  void stop_for_interrupt() {
    {
      const std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    ended_.notify_all();
  }

  void OnTestIterationStart(const testing::UnitTest&, int) override { finish(); }

  void OnTestEnd(const testing::TestInfo& test) override {
    {
      const std::lock_guard lock(mutex_);
      const Slot* const slot = slot_of(test);
      if (slot == nullptr) return;
      if (slot->reported) rewrite_times(test, *slot);
      if (slot != &slots_.back()) return;
    }
    // The iteration's last case has been reported, or skipped after a fail-fast stop: the cases
    // that had started end here, inside the test suite's and the iteration's times and before
    // the global environments are torn down.
    finish();
  }

  // In case the last case's end was never heard.
  void OnEnvironmentsTearDownStart(const testing::UnitTest&) override { finish(); }
  void OnTestIterationEnd(const testing::UnitTest&, int) override { finish(); }

 private:
  enum class State { waiting, running, done };
  struct Slot {
    const testing::TestInfo* test;
    CaseEntry entry;
    State state = State::waiting;
    bool reported = false;
    CaseOutcome outcome{};
  };

  static void rewrite_times(const testing::TestInfo& test, const Slot& slot) {
    // The result is TestInfo's own, not a const object: GoogleTest hands it out read-only.
    auto& result = const_cast<testing::TestResult&>(*test.result());
    using std::chrono::milliseconds;
    const auto since_epoch = slot.outcome.started.time_since_epoch();
    (result.*
     setter_of(StartSetter{}))(std::chrono::duration_cast<milliseconds>(since_epoch).count());
    (result.*setter_of(ElapsedSetter{}))(
        std::chrono::duration_cast<milliseconds>(slot.outcome.took).count());
  }

  // Takes the iteration's selected cases in report order and starts the threads. A single case
  // (what each CTest test selects) starts none: it runs in its own test, as without a pool.
  void start() {
    started_ = true;
    fail_fast_ = GTEST_FLAG_GET(fail_fast);
    stopped_ = false;
    next_ = 0;
    const testing::UnitTest& unit_test = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const testing::TestInfo& test = *suite.GetTestInfo(j);
        const CaseEntry* const entry = registered_case(test.test_suite_name(), test.name());
        if (test.should_run() && entry != nullptr) slots_.push_back({&test, *entry});
      }
    }
    const std::size_t count = slots_.size() > 1 ? std::min(jobs_, slots_.size()) : 0;
    prepare_runs(count);
    try {
      while (workers_.size() < count) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for still run every case; with none, each runs in its test.
    }
  }

  // A pool thread: takes the next case nobody has started, until none is left or, with
  // --gtest_fail_fast, a case has failed.
  void work() {
    for (;;) {
      Slot* slot = nullptr;
      {
        const std::lock_guard lock(mutex_);
        while (next_ < slots_.size() && slots_[next_].state != State::waiting) ++next_;
        if (stopped_ || interrupted_ || next_ == slots_.size()) return;
        slot = &slots_[next_++];
        slot->state = State::running;
      }
      CaseOutcome outcome = judged(slot->entry);
      {
        const std::lock_guard lock(mutex_);
        if (fail_fast_ && outcome.failed()) stopped_ = true;
        slot->outcome = std::move(outcome);
        slot->state = State::done;
      }
      ended_.notify_all();
    }
  }

  // Waits for every started case (after a fail-fast stop, those GoogleTest skipped too) and
  // forgets the iteration.
  void finish() {
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    slots_.clear();
    started_ = false;
  }

  Slot* slot_of(const testing::TestInfo& test) {
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot& slot) { return slot.test == &test; });
    return found == slots_.end() ? nullptr : &*found;
  }

  const std::size_t jobs_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool started_ = false;
  bool fail_fast_ = false;
  bool stopped_ = false;
  bool interrupted_ = false;  // for good, unlike stopped_
  std::vector<Slot> slots_;   // report order; not changed while threads run
  std::size_t next_ = 0;
  std::vector<std::thread> workers_;
};

// The pool lent to the current RUN_ALL_TESTS; the interrupt's thread reaches it under the lock.
std::mutex active_pool_mutex;
CasePool* active_pool = nullptr;

// The first interrupt, on the watch's thread: every run in flight ends, and no case starts.
void stop_for_interrupt() {
  interrupt_runs();
  const std::lock_guard lock(active_pool_mutex);
  if (active_pool != nullptr) active_pool->stop_for_interrupt();
}

// The filter selected no case: a bare case name without `hook_chain.`, or a misspelt one, which
// GoogleTest passes as "0 tests". A shard of a sharded run (GTEST_TOTAL_SHARDS) that was left no
// case while the filter selected some for the other shards has nothing to do, and that is no
// fault. When the filter selects nothing at all, shard 0 keeps every test, so it fails there.
bool selects_no_case() {
  const testing::UnitTest& unit_test = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (test.should_run() || test.is_in_another_shard()) return false;
    }
  }
  return true;
}

void report_empty_selection(std::ostream& out) {
  out << "hook_chain: --gtest_filter=" << GTEST_FLAG_GET(filter)
      << " selects no case; filter by the full names:\n";
  const testing::UnitTest& unit_test = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      out << "  " << suite.name() << "." << suite.GetTestInfo(j)->name() << "\n";
    }
  }
}

// The listeners that report a run, for one RUN_ALL_TESTS: the console's report in place of
// GoogleTest's printer (which it takes over), the records of each case's failure kinds and notes,
// and the writer of the report files in place of GoogleTest's. They come before the pool, which
// must be the last listener. GoogleTest's own printer would print "Running 0 tests" and a green
// "PASSED 0 tests." for a run that selects no case, which fails: that run prints nothing of its
// own, and run_all_cases says why it failed.
class ReportListeners {
 public:
  explicit ReportListeners(ReportRequest request) : writer_(std::move(request)) {
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    std::unique_ptr<testing::TestEventListener> printer(
        listeners.Release(listeners.default_result_printer()));
    if (printer) {
      console_ = std::make_unique<ConsoleReport>(std::move(printer), selects_no_case);
      listeners.Append(console_.get());
    }
    listeners.Append(&keeper_);
    listeners.Append(&writer_);
  }
  ~ReportListeners() {
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Release(&writer_);
    listeners.Release(&keeper_);
    if (console_) listeners.Release(console_.get());
  }
  ReportListeners(const ReportListeners&) = delete;
  ReportListeners& operator=(const ReportListeners&) = delete;

  bool report_failed() const noexcept { return writer_.failed(); }

 private:
  std::unique_ptr<ConsoleReport> console_;
  RecordKeeper keeper_;
  ReportWriter writer_;
};

// Lends the pool to GoogleTest's listeners for one RUN_ALL_TESTS.
class ListenerLoan {
 public:
  explicit ListenerLoan(CasePool& pool) : pool_(pool) {
    testing::UnitTest::GetInstance()->listeners().Append(&pool_);
    const std::lock_guard lock(active_pool_mutex);
    active_pool = &pool_;
    // An interrupt that came before the pool was lent has not stopped it.
    if (!interrupted_by().empty()) pool_.stop_for_interrupt();
  }
  ~ListenerLoan() {
    {
      const std::lock_guard lock(active_pool_mutex);
      active_pool = nullptr;
    }
    testing::UnitTest::GetInstance()->listeners().Release(&pool_);
  }
  ListenerLoan(const ListenerLoan&) = delete;
  ListenerLoan& operator=(const ListenerLoan&) = delete;

 private:
  CasePool& pool_;
};

}  // namespace

int default_jobs() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

JobsOption take_jobs_option(int& argc, char** argv) {
  constexpr std::string_view name = "--jobs";
  JobsOption option{default_jobs(), {}};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != name && !argument.starts_with("--jobs=")) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string_view value = argument.substr(std::min(argument.size(), name.size() + 1));
    int jobs = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (argument == name || error != std::errc() || end != value.data() + value.size() ||
        jobs < 1) {
      option.error = "bad argument '" + std::string(argument) +
                     "': --jobs=N takes a whole number of at least 1";
      return option;
    }
    option.jobs = jobs;
  }
  argc = kept;
  argv[argc] = nullptr;
  return option;
}

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?") {
      return true;
    }
  }
  return false;
}

int run_all_cases(int jobs) {
  // --gtest_break_on_failure and --gtest_catch_exceptions=0 end the process at the first failure
  // or exception a test reports; cases still running then would leave their homes and tool
  // processes behind. Such debugging runs take one case at a time, which has ended wholly when
  // its test reports it.
  if (GTEST_FLAG_GET(break_on_failure) || !GTEST_FLAG_GET(catch_exceptions)) jobs = 1;
  // The report files are the suite's to write; an earlier run's report goes before any case runs,
  // so that a run that ends early leaves none.
  const ReportRequest report = take_report_request();
  if (const std::string refused = clear_report_path(report); !refused.empty()) {
    std::cerr << refused << std::endl;
    return 1;
  }
  if (!GTEST_FLAG_GET(list_tests)) {
    // Before the pool's threads, which inherit the signal mask the watch sets.
    watch_interrupts(stop_for_interrupt);
    // The first run's watcher starts while GoogleTest and the first case get ready.
    prepare_runs(1);
    note_own_limits();
  }
  int status = 0;
  bool report_failed = false;
  {
    const ReportListeners reporting(report);  // before the pool, which must come last
    if (jobs <= 1) {
      status = RUN_ALL_TESTS();
    } else {
      CasePool pool(jobs);
      const ListenerLoan loan(pool);
      status = RUN_ALL_TESTS();
    }
    report_failed = reporting.report_failed();
  }
  if (GTEST_FLAG_GET(list_tests) && report.format != ReportRequest::Format::none) {
    const testing::UnitTest& unit_test = *testing::UnitTest::GetInstance();
    const std::string listing = report.format == ReportRequest::Format::xml
                                    ? xml_listing(unit_test)
                                    : json_listing(unit_test);
    report_failed = !write_report(report, listing).empty();
  }
  // The summary is printed and the report written; an interrupted run ends as the interrupt ends
  // a program.
  end_if_interrupted();
  if (!GTEST_FLAG_GET(list_tests) && selects_no_case()) {
    report_empty_selection(std::cerr);
    return 1;
  }
  return report_failed ? 1 : status;
}

CaseOutcome outcome_of_current_test(const CaseEntry& entry) {
  const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
  if (active_pool == nullptr || test == nullptr) return judged_unless_interrupted(entry);
  return active_pool->outcome_of(*test, entry);
}

}  // namespace hook_chain
