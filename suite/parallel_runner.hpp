// Several cases at once inside one GoogleTest run. When an iteration's first case is due (the
// filter, the shuffle and the environments are in place by then), a pool of threads starts the
// bodies of every selected case in the order GoogleTest reports them. GoogleTest itself runs the
// registered tests one after another as usual: each waits for its own case's outcome and reports
// it, so the console and the XML and JSON reports are those of a serial run. A case that takes
// long holds back its own report and every report after it, not the other cases: they run
// meanwhile, and their reports follow at once when it ends.
//
// The cases share nothing mutable (each owns its home, its ids and its child processes); a pool
// thread calls nothing of GoogleTest.
#pragma once

#include <string>

#include "registry.hpp"

namespace hook_chain {

// How many cases run at once when the command line does not say: the logical processors, at
// least 1.
int default_jobs();

struct JobsOption {
  int jobs = 1;
  std::string error;  // empty unless the command line is bad
};

// Takes every `--jobs=N` out of the arguments, before GoogleTest sees them; the last one counts,
// and without one the jobs are default_jobs(). N must be a whole number of at least 1.
JobsOption take_jobs_option(int& argc, char** argv);

// Whether the arguments ask for the usage: --help, -h, -? or /?.
bool asks_for_help(int argc, char** argv);

// RUN_ALL_TESTS with up to `jobs` cases running at once; 1 runs each case in its own test as it
// comes, as GoogleTest alone does, and so does a run with --gtest_break_on_failure or
// --gtest_catch_exceptions=0. Non-zero when a case failed, and also when the filter selected no
// case at all: that run prints none of GoogleTest's run lines (no "PASSED 0 tests"), says so on
// standard error and names the cases.
int run_all_cases(int jobs);

// The outcome of the case the current GoogleTest test stands for: the pool's, once the case has
// ended there, or judged here and now when no pool runs it.
CaseOutcome outcome_of_current_test(const CaseEntry& entry);

}  // namespace hook_chain
