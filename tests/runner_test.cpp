// The runner at its edges, driven through runner_probe: the suite's runner over cases that fail,
// throw, take their time or say which thread ran them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner_probe_path.hpp"
#include "test_support.hpp"
#include "test_system.hpp"
#include "tool/process.hpp"
#include "wide_text.hpp"

namespace {

struct ProbeRun {
  hook_chain::ProcessResult result;
  std::vector<std::string> log;  // the lines the cases and the tear-down wrote, in order
};

ProbeRun run_probe(std::vector<std::string> arguments,
                   std::vector<std::pair<std::string, std::string>> environment = {}) {
  const hook_chain_tests::ScratchDir scratch;
  const auto log = scratch.path() / "log";
  hook_chain::ProcessSpec request;
  request.program = hook_chain::utf8_path(hook_chain_tests::runner_probe);
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.environment.emplace_back("PROBE_LOG", hook_chain::path_utf8(log));
  request.time_limit = std::chrono::seconds(60);
  ProbeRun run{hook_chain::run_process(request), {}};
  std::string text = std::filesystem::exists(log) ? hook_chain_tests::read_bytes(log) : "";
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    run.log.push_back(line);
  }
  return run;
}

// The console for a failure message. CTest takes a test whose output shows GoogleTest's mark of a
// skipped test for a skipped test, even when it failed; the probe's console has that mark after
// a fail-fast stop.
std::string unmarked(std::string console) {
  constexpr std::string_view mark = "[  SKIPPED ]";
  for (std::size_t at = console.find(mark); at != std::string::npos; at = console.find(mark, at)) {
    console.replace(at, mark.size(), "[ skipped ]");
  }
  return console;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A flag that ends the process at a failure or an exception: the case that fails or throws is
// reported first, so with other cases running beside it the process would end under them. Such
// runs take one case at a time, whatever --jobs says: the slow case never starts.
TEST(Runner, DebuggingFlagsRunOneCaseAtATime) {
  struct Row {
    std::string flag;
    std::string first_case;
  };
  std::vector<Row> rows = {{"--gtest_catch_exceptions=0", "a_throws"}};
#ifndef _WIN32
  // On Windows the break is a debugger's breakpoint, which may wait for someone to attach one.
  rows.push_back({"--gtest_break_on_failure", "a_fails"});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag);
    const ProbeRun run =
        run_probe({"--jobs=4", row.flag,
                   "--gtest_filter=hook_chain." + row.first_case + ":hook_chain.b_slow"});
    EXPECT_NE(run.result.exit_code, 0);
    EXPECT_FALSE(contains(run.result.stdout_bytes, "test suite ran."))
        << "the flag did not end the process";
    EXPECT_EQ(run.log, std::vector<std::string>{}) << "the slow case started beside the first";
  }
  // Without the flag, both run at once and the run ends as usual.
  const ProbeRun run =
      run_probe({"--jobs=4", "--gtest_filter=hook_chain.a_throws:hook_chain.b_slow"});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.log, (std::vector<std::string>{"b_slow started", "b_slow ended", "tear-down"}));
}

// Building the report of a failed case runs out of memory. That case fails with the exception, as
// it does when the cases run one at a time; the run goes on and the other case passes.
TEST(Runner, AnExceptionWhileReportingAFailureFailsOnlyThatCase) {
  for (const std::string jobs : {"--jobs=1", "--jobs=2"}) {
    SCOPED_TRACE(jobs);
    const ProbeRun run = run_probe(
        {jobs, "--gtest_filter=hook_chain.a_fails_with_a_large_report:hook_chain.b_slow"});
    const std::string& console = run.result.stdout_bytes;
    EXPECT_EQ(run.result.exit_code, 1) << console << run.result.stderr_bytes;
    EXPECT_TRUE(contains(console, "std::bad_alloc")) << console;
    EXPECT_TRUE(contains(console, "[  FAILED  ] hook_chain.a_fails_with_a_large_report ("))
        << console;
    EXPECT_TRUE(contains(console, "[       OK ] hook_chain.b_slow (")) << console;
  }
}

// The total time GoogleTest prints for the run: "[==========] 2 tests from 1 test suite ran.
// (1234 ms total)".
long total_milliseconds(const std::string& console) {
  const std::size_t end = console.rfind(" ms total)");
  if (end == std::string::npos) return -1;
  const std::size_t start = console.rfind('(', end);
  return std::stol(console.substr(start + 1, end - start - 1));
}

// After a fail-fast stop, the case that had started beside the failed one ends before the global
// environments are torn down, and within the run's time.
TEST(Runner, FailFastEndsStartedCasesBeforeTearDown) {
  const ProbeRun run = run_probe(
      {"--jobs=2", "--gtest_fail_fast", "--gtest_filter=hook_chain.a_fails:hook_chain.b_slow"});
  const std::string& console = run.result.stdout_bytes;
  EXPECT_EQ(run.result.exit_code, 1) << unmarked(console);
  EXPECT_EQ(run.log, (std::vector<std::string>{"b_slow started", "b_slow ended", "tear-down"}));
  EXPECT_GE(total_milliseconds(console), 1000) << unmarked(console);
}

// A single selected case, what each CTest test selects, runs on GoogleTest's own thread; with a
// second case beside it, the pool takes it.
TEST(Runner, ASingleCaseRunsWithoutAPoolThread) {
  EXPECT_EQ(run_probe({"--jobs=4", "--gtest_filter=hook_chain.c_thread"}).log,
            (std::vector<std::string>{"c_thread on the main thread", "tear-down"}));
  const ProbeRun two =
      run_probe({"--jobs=4", "--gtest_filter=hook_chain.b_slow:hook_chain.c_thread"});
  EXPECT_NE(std::find(two.log.begin(), two.log.end(), "c_thread on a pool thread"), two.log.end())
      << testing::PrintToString(two.log);
}

void write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The console as one text, its lines ended by a line feed alone (a console in text mode adds a
// carriage return).
std::string console_of(const ProbeRun& run) {
  std::string text = run.result.stdout_bytes;
  std::erase(text, '\r');
  return text;
}

// Whether `text` names the probe's source file, where its cases and their source lines stand: no
// report a tool author reads does.
bool names_the_source(const std::string& text) { return contains(text, "runner_probe.cpp"); }

// A failed case's report starts with its check's message, on the console and in the XML and
// JSON reports, whose failures name their kind; no report names a source position.
TEST(Runner, AFailureIsReportedFromItsMessageWithItsKind) {
  const hook_chain_tests::ScratchDir scratch;
  const std::string timed_out =
      "hook-idle did not finish within 3 s\n\nmore of the report, ]]> and all";
  const std::string thrown =
      "C++ exception with description \"the probe's exception\" thrown in the test body.";
  for (const std::string format : {"xml", "json"}) {
    SCOPED_TRACE(format);
    const auto report = scratch.path() / ("report." + format);
    const ProbeRun run = run_probe(
        {"--jobs=2", "--gtest_filter=hook_chain.a_fails_at_the_time_limit:hook_chain.a_throws",
         "--gtest_output=" + format + ":" + hook_chain::path_utf8(report)});
    const std::string console = console_of(run);
    EXPECT_EQ(run.result.exit_code, 1) << console;
    EXPECT_TRUE(contains(console, "[ RUN      ] hook_chain.a_fails_at_the_time_limit\n" +
                                      timed_out + "\n[  FAILED  ] "))
        << console;
    EXPECT_TRUE(
        contains(console, "[ RUN      ] hook_chain.a_throws\n" + thrown + "\n[  FAILED  ] "))
        << console;
    const std::string text = hook_chain_tests::read_bytes(report);
    EXPECT_FALSE(names_the_source(console)) << console;
    EXPECT_FALSE(names_the_source(text)) << text;
    if (format == "xml") {
      EXPECT_TRUE(contains(text,
                           "<failure message=\"hook-idle did not finish within 3 s&#x0A;&#x0A;more "
                           "of the report, ]]&gt; and all\" type=\"time limit\"><![CDATA[hook-idle "
                           "did not finish within 3 s\n\nmore of the report, ]]>]]&gt;<![CDATA[ "
                           "and all]]></failure>"))
          << text;
      EXPECT_TRUE(contains(text, "type=\"unexpected exception\"><![CDATA[" + thrown + "]]>"))
          << text;
      continue;
    }
    const auto json = nlohmann::json::parse(text);
    const auto& tests = json["testsuites"][0]["testsuite"];
    ASSERT_EQ(tests.size(), 2u) << text;
    ASSERT_EQ(tests[0]["failures"].size(), 1u) << text;
    EXPECT_EQ(tests[0]["failures"][0]["failure"], timed_out);
    EXPECT_EQ(tests[0]["failures"][0]["type"], "time limit");
    EXPECT_EQ(tests[1]["failures"][0]["failure"], thrown);
    EXPECT_EQ(tests[1]["failures"][0]["type"], "unexpected exception");
  }
}

// A case's notes show under it and in a summary after GoogleTest's, on the console, in its
// <system-out> and in its "notes"; a case without notes has none, and no verdict changes.
TEST(Runner, NotesShowUnderTheirCaseInASummaryAndInTheReports) {
  const hook_chain_tests::ScratchDir scratch;
  const std::string took = "hook-check: took 2400 ms";
  const std::string ended =
      "hook-idle: the suite ended 1 process the tool left running: 4242 (sleep)";
  for (const std::string format : {"xml", "json"}) {
    SCOPED_TRACE(format);
    const auto report = scratch.path() / ("report." + format);
    const ProbeRun run =
        run_probe({"--jobs=2", "--gtest_filter=hook_chain.c_noted:hook_chain.c_thread",
                   "--gtest_output=" + format + ":" + hook_chain::path_utf8(report)});
    const std::string console = console_of(run);
    EXPECT_EQ(run.result.exit_code, 0) << console;
    EXPECT_TRUE(contains(console, "[ RUN      ] hook_chain.c_noted\nnote: " + took +
                                      "\nnote: " + ended + "\n[       OK ] hook_chain.c_noted ("))
        << console;
    EXPECT_TRUE(contains(console, "[ RUN      ] hook_chain.c_thread\n[       OK ] "));
    EXPECT_TRUE(
        console.ends_with("[  PASSED  ] 2 tests.\n\nNotes on 1 case, which change no "
                          "verdict:\n  hook_chain.c_noted\n    " +
                          took + "\n    " + ended + "\n"))
        << console;
    const std::string text = hook_chain_tests::read_bytes(report);
    if (format == "xml") {
      EXPECT_TRUE(contains(text, "classname=\"hook_chain\">\n      <system-out><![CDATA[" + took +
                                     "\n" + ended + "\n]]></system-out>\n    </testcase>\n"))
          << text;
      EXPECT_TRUE(contains(text, "<testcase name=\"c_thread\" status=\"run\"")) << text;
      EXPECT_EQ(text.find("<system-out>"), text.rfind("<system-out>")) << text;
      continue;
    }
    const auto json = nlohmann::json::parse(text);
    const auto& tests = json["testsuites"][0]["testsuite"];
    ASSERT_EQ(tests.size(), 2u) << text;
    for (const auto& test : tests) {
      if (test["name"] == "c_noted") {
        EXPECT_EQ(test["notes"], nlohmann::json::array({took, ended})) << text;
      } else {
        EXPECT_FALSE(test.contains("notes")) << text;
      }
    }
  }
}

// What stands at a report's path, as the run starts or once a case (a tool of the same user) put
// it there: a report is written into a file of its own and renamed into place, never through a
// link, never into a FIFO (which would block), never over a folder. Such a path fails the run
// with a message, at once; anything else gets the whole report and nothing beside it.
TEST(Runner, AReportIsWrittenWholeAndNeverIntoWhatStandsAtItsPath) {
  namespace fs = std::filesystem;
  struct Row {
    std::string kind;  // what the path holds: "" for nothing, "fifo", "folder", "link"
    bool before_the_run;
    std::string shown;  // as the message names it
  };
  std::vector<Row> rows = {
      {"", true, ""}, {"folder", true, "a folder"}, {"folder", false, "a folder"}};
#ifndef _WIN32
  rows.insert(rows.end(), {{"fifo", true, "a FIFO"},
                           {"fifo", false, "a FIFO"},
                           {"link", true, "a symbolic link"},
                           {"link", false, "a symbolic link"}});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + (row.before_the_run ? " before the run" : " made by a case"));
    const hook_chain_tests::ScratchDir scratch;
    const fs::path folder = scratch.path() / "reports";
    fs::create_directory(folder);
    const fs::path report = folder / "report.xml";
    const fs::path target = folder / "report.xml.target";
    std::set<std::string> entries = {"report.xml"};
    if (row.kind == "link") {
      write_text(target, "outside\n");
      entries.insert("report.xml.target");
    }
    std::vector<std::pair<std::string, std::string>> environment;
    if (row.before_the_run) {
      if (row.kind == "fifo") hook_chain_tests::make_fifo(report);
      if (row.kind == "folder") fs::create_directory(report);
      if (row.kind == "link") fs::create_symlink(target, report);
    } else {
      environment = {{"PROBE_REPLACE_KIND", row.kind},
                     {"PROBE_REPLACE_PATH", hook_chain::path_utf8(report)}};
    }
    const ProbeRun run = run_probe({"--gtest_filter=hook_chain.e_replaces_the_report",
                                    "--gtest_output=xml:" + hook_chain::path_utf8(report)},
                                   environment);
    const fs::file_status status = fs::symlink_status(report);
    EXPECT_EQ(hook_chain_tests::entries_of(folder), entries)
        << "a file of the writer's stayed beside the report";
    if (row.kind.empty()) {
      EXPECT_EQ(run.result.exit_code, 0) << run.result.stderr_bytes;
      EXPECT_TRUE(hook_chain_tests::read_bytes(report).ends_with("</testsuites>\n"));
      continue;
    }
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_TRUE(contains(run.result.stderr_bytes,
                         "hook_chain: cannot write the report " + hook_chain::path_utf8(report) +
                             ": it is " + row.shown + ", which a report does not replace"))
        << run.result.stderr_bytes;
    EXPECT_EQ(run.log.empty(), row.before_the_run) << "the case ran: " << !run.log.empty();
    EXPECT_EQ(fs::is_fifo(status), row.kind == "fifo");
    EXPECT_EQ(fs::is_directory(status), row.kind == "folder");
    EXPECT_EQ(fs::is_symlink(status), row.kind == "link");
    if (row.kind == "link") {
      EXPECT_EQ(hook_chain_tests::read_bytes(target), "outside\n");
    }
  }
}

// A run that ends at once halfway (killed) leaves no report: the earlier one went before the first
// case, and the run's own is written only as the run ends.
TEST(Runner, ARunThatEndsEarlyLeavesNoReport) {
  const hook_chain_tests::ScratchDir scratch;
  const auto report = scratch.path() / "report.json";
  write_text(report, "{\"an earlier run's report\": true}\n");
  const ProbeRun run = run_probe({"--gtest_filter=hook_chain.d_ends_the_process",
                                  "--gtest_output=json:" + hook_chain::path_utf8(report)});
  EXPECT_EQ(run.result.exit_code, 3);
  EXPECT_EQ(run.log, std::vector<std::string>{"d_ends_the_process started"});
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
