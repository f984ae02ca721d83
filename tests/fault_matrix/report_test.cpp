// What a tool author reads about a faulty tool, from a suite built with hook_chain_add_suite and
// pointed at faulty_kiv: a failure's report starts with the check's message on the console and in
// the XML report; a helper that holds the output, or that the suite ends, earns a note and leaves
// the verdict alone; and a tool that puts a FIFO where the report goes cannot hang the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault_matrix_paths.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"
#include "wide_text.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;

struct Shown {
  int exit_code = 0;
  std::string console;                  // standard output, its lines ended by a line feed alone
  std::string errors;                   // standard error
  std::string report;                   // the XML report; empty when there is none
  std::vector<std::string> background;  // the pids of the processes the tool left
};

// `suite` with `fault` on for the case `test` alone, writing its XML report to `report`, in the
// sandbox `sandbox`.
Shown run_case(std::string_view suite, std::string_view fault, std::string_view test,
               const fs::path& sandbox, const fs::path& report) {
  const fs::path temp = sandbox / "tmp";
  fs::create_directories(temp);
  hook_chain::ProcessSpec request;
  request.program = hook_chain::utf8_path(suite);
  request.arguments = {"--gtest_filter=hook_chain." + std::string(test),
                       "--gtest_output=xml:" + hook_chain::path_utf8(report)};
  request.environment = {{faulty_kiv::fault_variable, std::string(fault)},
                         {faulty_kiv::pids_variable, hook_chain::path_utf8(sandbox / "pids")},
                         {faulty_kiv::target_variable, hook_chain::path_utf8(report)},
                         {temp_variable, hook_chain::path_utf8(temp)}};
  request.time_limit = std::chrono::minutes(1);
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  Shown shown{result.exit_code, result.stdout_bytes, result.stderr_bytes, {}, {}};
  std::erase(shown.console, '\r');
  if (fs::is_regular_file(report)) shown.report = hook_chain_tests::read_bytes(report);
  std::ifstream pids(sandbox / "pids");
  for (std::string line; std::getline(pids, line);) {
    if (line.ends_with(" " + std::string(faulty_kiv::background_role))) {
      shown.background.push_back(line.substr(0, line.find(' ')));
    }
  }
  EXPECT_TRUE(fs::is_empty(temp)) << "a home was left behind";
  return shown;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The note a line of the console gives under its case, with the run's own numbers left to the
// caller: the text from "note: " to the end of its line, or an empty text.
std::string note_line(const std::string& console, std::string_view starting) {
  const std::size_t at = console.find("note: " + std::string(starting));
  if (at == std::string::npos) return {};
  return console.substr(at, console.find('\n', at) - at);
}

// A failed check is reported from its message on: nothing of the suite's own source comes before
// it or anywhere else, and the XML names the kind of the failure.
TEST(Reports, AFailingToolsReportStartsWithTheChecksMessage) {
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown =
      run_case(faulty_suite, "hook-check:exit3", "hook_check_no_messages_returns_empty",
               sandbox.path(), sandbox.path() / "report.xml");
  EXPECT_EQ(shown.exit_code, 101) << shown.console;
  const std::string reason = "hook-check should always exit 0\n  produced: 3\n  expected: 0\n";
  EXPECT_TRUE(
      contains(shown.console, "[ RUN      ] hook_chain.hook_check_no_messages_returns_empty\n" +
                                  reason + "\n--- tool runs of the case ---\nhook-check  exit 3  "))
      << shown.console;
  EXPECT_TRUE(contains(shown.report,
                       "<failure message=\"hook-check should always exit 0&#x0A;  produced: "
                       "3&#x0A;  expected: 0&#x0A;&#x0A;--- tool runs of the case ---"))
      << shown.report;
  EXPECT_TRUE(contains(shown.report, "\" type=\"equality check\"><![CDATA[" + reason))
      << shown.report;
  for (const std::string* text : {&shown.console, &shown.report}) {
    EXPECT_FALSE(contains(*text, "hook_chain.cpp")) << *text;
    EXPECT_FALSE(contains(*text, " line=\"")) << *text;
  }
}

// A helper holds the tool's standard output for 2 s after the tool exited: every agent that runs
// the hook would wait that long. The case passes, with a note that says how long and who held it.
TEST(Reports, AHelperThatHoldsTheOutputEarnsANoteAndTheCaseStillPasses) {
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown = run_case(unhurried_faulty_suite, "hook-check:brief-holder",
                               "hook_check_no_messages_returns_empty", sandbox.path(),
                               sandbox.path() / "report.xml");
  EXPECT_EQ(shown.exit_code, 0) << shown.console;
  EXPECT_TRUE(
      contains(shown.console, "[       OK ] hook_chain.hook_check_no_messages_returns_empty"))
      << shown.console;
  ASSERT_EQ(shown.background.size(), 1u);
  const std::string note = note_line(shown.console, "hook-check: its output stayed open ");
  ASSERT_FALSE(note.empty()) << shown.console;
  // Linux names the holder from /proc; Windows knows only that a process of the run held it.
#ifdef __linux__
  EXPECT_TRUE(contains(note, " ms after the tool exited, held by " + shown.background[0] + " ("))
      << note;
#else
  EXPECT_TRUE(note.ends_with(" ms after the tool exited, held by a process it started")) << note;
#endif
  // The hold is the helper's 2 s, less what the tool took after starting it.
  const std::size_t number = note.find("open ") + 5;
  EXPECT_GE(std::stol(note.substr(number)), 1000) << note;
  const std::string noted = note.substr(std::string_view("note: ").size());
  EXPECT_TRUE(contains(shown.report, "<system-out><![CDATA[" + noted + "\n")) << shown.report;
  EXPECT_TRUE(contains(shown.console,
                       "Notes on 1 case, which change no verdict:\n"
                       "  hook_chain.hook_check_no_messages_returns_empty\n    " +
                           noted + "\n"))
      << shown.console;
}

// A helper that left the tool's session (or, on Windows, its console) and holds none of its
// streams: the run passes at once, and the suite ends the helper as the run ends, naming it.
TEST(Reports, ADetachedHelperThatTheSuiteEndsIsNamedInANote) {
#ifdef _WIN32
  const std::string fault = "hook-check:late-helper";
#else
  const std::string fault = "hook-check:late-helper-setsid";
#endif
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown = run_case(faulty_suite, fault, "hook_check_no_messages_returns_empty",
                               sandbox.path(), sandbox.path() / "report.xml");
  EXPECT_EQ(shown.exit_code, 0) << shown.console;
  ASSERT_EQ(shown.background.size(), 1u);
  const std::string note =
      note_line(shown.console, "hook-check: the suite ended 1 process the tool left running: ");
  ASSERT_FALSE(note.empty()) << shown.console;
  EXPECT_TRUE(contains(note, "running: " + shown.background[0] + " (faulty_kiv")) << shown.console;
  EXPECT_TRUE(contains(shown.report, note.substr(std::string_view("note: ").size())))
      << shown.report;
}

#ifndef _WIN32
// The tool answers correctly, then makes a FIFO where the report goes: writing the report there
// would block for good. The run ends with its verdict, the FIFO left alone and the report not
// written, which it says.
TEST(Reports, AToolThatPutsAFifoAtTheReportPathCannotHangTheSuite) {
  const hook_chain_tests::ScratchDir sandbox;
  const fs::path report = sandbox.path() / "report.xml";
  const Shown shown = run_case(faulty_suite, "hook-idle:fifo-at-target",
                               "hook_idle_sets_idle_ready", sandbox.path(), report);
  EXPECT_EQ(shown.exit_code, 101) << shown.console << shown.errors;
  EXPECT_TRUE(contains(shown.console, "[       OK ] hook_chain.hook_idle_sets_idle_ready"))
      << shown.console;
  EXPECT_TRUE(contains(shown.errors, "hook_chain: cannot write the report " +
                                         hook_chain::path_utf8(report) +
                                         ": it is a FIFO, which a report does not replace"))
      << shown.errors;
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(report)));
  EXPECT_EQ(hook_chain_tests::entries_of(sandbox.path()),
            (std::set<std::string>{"pids", "report.xml", "tmp"}));
}
#endif

}  // namespace
}  // namespace fault_matrix
