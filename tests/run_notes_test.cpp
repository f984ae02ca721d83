// The notes a tool run earns, from how it ended, how long it took and what outlived it. The
// process layer fills the aftermath; here it is made by hand, one row per way a run can go.
#include "tool/run_notes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hook_chain::Aftermath;
using hook_chain::RunEnd;

// What outlived a run: the processes the suite ended, and how long and by whom its output was
// held.
Aftermath left(std::vector<std::string> ended, std::chrono::milliseconds held = 0ms,
               std::vector<std::string> holders = {}) {
  Aftermath aftermath;
  aftermath.ended = std::move(ended);
  aftermath.output_held = held;
  aftermath.output_holders = std::move(holders);
  return aftermath;
}

TEST(RunNotes, SayWhatARunCostItsCallerAndLeftBehind) {
  const std::string held_2s = "hook-check: its output stayed open 2004 ms after the tool exited";
  const std::string ended_one = "hook-check: the suite ended 1 process the tool left running: ";
  struct Row {
    std::string name;
    RunEnd end;
    std::chrono::milliseconds took;
    Aftermath aftermath;
    std::vector<std::string> notes;
  };
  const std::vector<Row> rows = {
      {"a quick run that left nothing", RunEnd::exited, 30ms, {}, {}},
      {"just under every threshold", RunEnd::exited, 1999ms, left({}, 99ms), {}},
      {"slow", RunEnd::exited, 2400ms, {}, {"hook-check: took 2400 ms"}},
      {"slow, and ended by a signal", RunEnd::signalled, 2000ms, {}, {"hook-check: took 2000 ms"}},
      // The failure says so already.
      {"stopped at the time limit", RunEnd::time_limit, 2001ms, {}, {}},
      // The hold is why it took long: one note.
      {"output held by a named helper",
       RunEnd::exited,
       2050ms,
       left({}, 2004ms, {"4242 (sleep)"}),
       {held_2s + ", held by 4242 (sleep)"}},
      {"output held by a helper of no known name",
       RunEnd::exited,
       2050ms,
       left({}, 2004ms),
       {held_2s + ", held by a process it started"}},
      {"one process ended",
       RunEnd::exited,
       40ms,
       left({"4242 (faulty_kiv)"}),
       {ended_one + "4242 (faulty_kiv)"}},
      {"two processes ended",
       RunEnd::exited,
       40ms,
       left({"4242 (sleep)", "4243"}),
       {"hook-check: the suite ended 2 processes the tool left running: 4242 (sleep), 4243"}},
      {"many processes ended",
       RunEnd::exited,
       40ms,
       left({"1 (a)", "2 (b)", "3 (c)", "4 (d)", "5 (e)", "6 (f)", "7 (g)"}),
       {"hook-check: the suite ended 7 processes the tool left running: 1 (a), 2 (b), 3 (c), "
        "4 (d), 5 (e) and 2 more"}},
      // A helper held the output until the limit, and the suite ended it.
      {"held to the time limit and ended",
       RunEnd::time_limit,
       2004ms,
       left({"4242 (sleep)"}, 2004ms, {"4242 (sleep)"}),
       {held_2s + ", held by 4242 (sleep)", ended_one + "4242 (sleep)"}},
      // A name is the tool's to choose: it reaches the console neither as a control sequence
      // nor as invalid UTF-8, and stays on one line.
      {"a hostile process name",
       RunEnd::exited,
       40ms,
       left({"4242 (\x1b[2J\n\xff)"}),
       {ended_one + "4242 (\u241b[2J\u240a\ufffd)"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hook_chain::run_notes("hook-check", row.end, row.took, row.aftermath), row.notes)
        << row.name;
  }
}

}  // namespace
