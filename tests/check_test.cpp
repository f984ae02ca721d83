// The checks a case is made of, and the runner boundary that turns a failed check into a
// GoogleTest failure with the last tool run's standard error appended.
#include "check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "case_notes.hpp"
#include "fixtures/home.hpp"
#include "fixtures/home_listing.hpp"
#include "registry.hpp"
#include "test_support.hpp"
#include "tool/tool_run.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using hook_chain::CaseEntry;
using hook_chain::check;
using hook_chain::check_eq;

TEST(Check, EqualityReportShowsMessageThenProducedThenExpected) {
  EXPECT_EQ(case_failure([] { check_eq(3, 0, "hook-check should always exit 0"); }),
            "hook-check should always exit 0\n  produced: 3\n  expected: 0");
  EXPECT_EQ(case_failure([] { check_eq(std::size_t{2}, std::size_t{1}); }),
            "values differ\n  produced: 2\n  expected: 1");
  // Compared as numbers, not as bit patterns.
  EXPECT_EQ(case_failure([] { check_eq(std::int32_t{-1}, std::uint32_t{4294967295u}); }),
            "values differ\n  produced: -1\n  expected: 4294967295");
  check_eq(std::int64_t{5}, std::size_t{5}, "equal values pass");
}

TEST(Check, ConditionFailsWithItsReport) {
  EXPECT_EQ(case_failure([] { check(false, "stdout should be empty, got: x"); }),
            "stdout should be empty, got: x");
  check(true, "a true condition passes");
}

TEST(Check, PathExistsFollowsLinksAndTreatsErrorsAsAbsent) {
  const ScratchDir scratch;
  const fs::path& root = scratch.path();
  std::ofstream(root / "file") << "x";
  fs::create_directory(root / "folder");
  struct Case {
    fs::path path;
    bool exists;
  };
  std::vector<Case> cases = {
      {root / "file", true},
      {root / "folder", true},
      {root / "missing", false},
      {root / "file" / "below", false},
      {root / std::string(300, 'n'), false},
  };
#if !defined(_WIN32)
  // Windows programs under Wine cannot make links (system_windows_test.cpp says so).
  fs::create_symlink(root / "file", root / "link");
  fs::create_symlink(root / "missing", root / "dangling");
  fs::create_symlink(root / "loop_b", root / "loop_a");
  fs::create_symlink(root / "loop_a", root / "loop_b");
  cases.push_back({root / "link", true});
  cases.push_back({root / "dangling", false});
  cases.push_back({root / "loop_a", false});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hook_chain::path_exists(c.path), c.exists);
  }

#if !defined(_WIN32)
  // A denied lookup counts as absent.
  hook_chain_tests::expect_where_permissions_apply(root, [&] {
    fs::create_directory(root / "locked");
    std::ofstream(root / "locked" / "inside") << "";
    fs::permissions(root / "locked", fs::perms::none);
    bool absent = false;
    {
      const hook_chain_tests::UnprivilegedUser user(root);
      absent = !hook_chain::path_exists(root / "locked" / "inside");
    }
    fs::permissions(root / "locked", fs::perms::owner_all);
    return absent;
  });
#endif
}

// What the case bodies below act on; a case body is a plain function.
fs::path case_home;
std::string noted_subcommand;
std::string noted_stderr;

void passing_body() { check_eq(1, 1); }

void failing_body() { check_eq(3, 0, "hook-check should always exit 0"); }

std::string listing_at_failure;

void home_body() {
  const hook_chain::TempHome home = hook_chain::setup_home();
  case_home = home.path();
  std::ofstream(home.path() / "left.txt") << "left by the tool";
  listing_at_failure = hook_chain::home_listing(home.path());
  check(false, "stop with the home still held");
}

void nul_body() {
  hook_chain::note_tool_stderr("deliver", "x\0y\n"sv);
  check(false, "got: ", "a\0b\x01\x7F\tc\r\n"sv);
}

void stderr_in_message_body() {
  hook_chain::note_tool_stderr("deliver", "oops\n");
  check_eq(1, 0, "deliver should exit 0, stderr: ", "oops\n");
}

void other_text_in_message_body() {
  hook_chain::note_tool_stderr("deliver", "oops\n");
  check_eq(1, 0, "deliver should exit 0, stderr: ", "oops");
}

void noted_body() {
  hook_chain::note_tool_stderr(noted_subcommand, noted_stderr);
  check(false, "report");
}

void stderr_then_quiet_body() {
  hook_chain::note_tool_stderr("hook-check", "first run's error\n");
  hook_chain::note_tool_stderr("hook-idle", "");
  check(false, "report");
}

void tool_run_body() {
  const hook_chain::HookRun run = hook_chain::run_hook_idle(case_home, "s");
  check_eq(run.exit_code, 0, "hook-idle should always exit 0");
}

void two_runs_body() {
  hook_chain::run_deliver(case_home, "a", "b", "body");
  hook_chain::run_hook_check(case_home, "s");
  check(false, "report");
}

void passing_run_body() { check_eq(hook_chain::run_hook_idle(case_home, "s").exit_code, 0); }

// The results run_case reports to GoogleTest for `body`; on_a_worker: judged on a thread of its
// own, as a parallel run does, and reported here.
std::vector<testing::TestPartResult> results_of(hook_chain::CaseBody body,
                                                bool on_a_worker = false) {
  const CaseEntry entry{"some_case", "cases/some_case.cpp", 42, body};
  hook_chain::CaseOutcome outcome;
  if (on_a_worker) std::thread([&] { outcome = hook_chain::judge_case(entry); }).join();
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    if (on_a_worker) {
      hook_chain::report_outcome(entry, outcome);
    } else {
      hook_chain::run_case(entry);
    }
  }
  std::vector<testing::TestPartResult> copied;
  for (int i = 0; i < results.size(); ++i) copied.push_back(results.GetTestPartResult(i));
  return copied;
}

// The one failure message run_case reported, at the case's own place.
std::string failure_message(hook_chain::CaseBody body, bool on_a_worker = false) {
  const std::vector<testing::TestPartResult> results = results_of(body, on_a_worker);
  if (results.size() != 1) {
    ADD_FAILURE() << results.size() << " results instead of one failure";
    return {};
  }
  EXPECT_TRUE(results[0].nonfatally_failed());
  EXPECT_STREQ(results[0].file_name(), "cases/some_case.cpp");
  EXPECT_EQ(results[0].line_number(), 42);
  // The report is the whole message: nothing of GoogleTest's ("Failed") comes before it.
  return results[0].message();
}

std::string excerpt_header(std::string_view subcommand, bool cut) {
  return "\n\n--- standard error of the last tool run (" + std::string(subcommand) +
         (cut ? ", last 4 KiB" : "") + ") ---\n";
}

// What leads the tool-run lines of a report.
std::string runs_header() { return "\n\n" + std::string(hook_chain::tool_runs_header); }

// `text` with each run's duration ("  <digits> ms") shown as "  {ms} ms".
std::string blank_durations(std::string text) {
  for (std::size_t at = text.find("  "); at != std::string::npos; at = text.find("  ", at)) {
    at += 2;
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at && std::string_view(text).substr(end).starts_with(" ms")) {
      text.replace(at, end - at, "{ms}");
    }
  }
  return text;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string result;
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

TEST(RunCase, PassingCaseReportsNothing) { EXPECT_TRUE(results_of(&passing_body).empty()); }

TEST(RunCase, CaseFailureBecomesOneFailureWithTheReport) {
  EXPECT_EQ(failure_message(&failing_body),
            "hook-check should always exit 0\n  produced: 3\n  expected: 0");
}

TEST(RunCase, FailedCheckReleasesWhatTheCaseHeld) {
  const ScratchDir temp;
  const ScopedEnv tmpdir(temporary_folder_variable, hook_chain::path_utf8(temp.path()));
  case_home.clear();
  // The listing is taken as the check fails, while the home is still there.
  const std::string message = failure_message(&home_body);
  ASSERT_FALSE(case_home.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(case_home)));
  EXPECT_TRUE(listing_at_failure.find("\nleft.txt  file, 16 bytes: left by the tool\n") !=
              std::string::npos)
      << listing_at_failure;
  EXPECT_EQ(message, "stop with the home still held" + listing_at_failure);
}

void home_then_throw_body() {
  const hook_chain::TempHome home = hook_chain::setup_home();
  case_home = home.path();
  throw std::length_error("no room left");
}

void home_passing_body() {
  const hook_chain::TempHome home = hook_chain::setup_home();
  case_home = home.path();
}

// With failed homes kept, a case that fails, by a failed check or by any other exception, leaves
// its home in place and names it; a case that passes leaves nothing.
TEST(RunCase, FailedCaseKeepsItsHomeWhenAskedAndNamesIt) {
  const ScratchDir temp;
  const ScopedEnv tmpdir(temporary_folder_variable, hook_chain::path_utf8(temp.path()));
  const KeptHomes kept;
  const auto kept_part = [] {
    return std::string(hook_chain::kept_home_header) + hook_chain::path_utf8(case_home) +
           " ---\nThe case made no tool call.\n";
  };

  const std::string message = failure_message(&home_body);
  EXPECT_TRUE(fs::exists(case_home / "left.txt"));
  EXPECT_EQ(message, "stop with the home still held" + listing_at_failure + "\n" + kept_part());

  const CaseEntry entry{"some_case", "cases/some_case.cpp", 42, &home_then_throw_body};
  const hook_chain::CaseOutcome outcome = hook_chain::judge_case(entry);
  EXPECT_TRUE(outcome.exception);
  EXPECT_EQ(outcome.failure, kept_part());
  EXPECT_TRUE(fs::exists(case_home / ".claude/settings.json"));

  EXPECT_TRUE(results_of(&home_passing_body).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(case_home)));
}

// A parallel run judges each case on a pool thread, whose notes are the case's own, and reports
// the outcome from the case's GoogleTest test: report, excerpt and listing as a serial run has
// them, at the same place.
TEST(RunCase, CaseJudgedOnAWorkerIsReportedAsInItsOwnTest) {
  noted_subcommand = "hook-check";
  noted_stderr = "boom\n";
  for (const hook_chain::CaseBody body :
       {&passing_body, &failing_body, &nul_body, &noted_body, &stderr_in_message_body}) {
    const std::vector<testing::TestPartResult> here = results_of(body);
    const std::vector<testing::TestPartResult> elsewhere = results_of(body, true);
    ASSERT_EQ(elsewhere.size(), here.size());
    for (std::size_t i = 0; i < here.size(); ++i) {
      EXPECT_EQ(elsewhere[i].type(), here[i].type());
      EXPECT_STREQ(elsewhere[i].file_name(), here[i].file_name());
      EXPECT_EQ(elsewhere[i].line_number(), here[i].line_number());
      EXPECT_STREQ(elsewhere[i].message(), here[i].message());
    }
  }

  const ScratchDir temp;
  const ScopedEnv tmpdir(temporary_folder_variable, hook_chain::path_utf8(temp.path()));
  case_home.clear();
  const std::string message = failure_message(&home_body, true);
  EXPECT_EQ(message, "stop with the home still held" + listing_at_failure);
  ASSERT_FALSE(case_home.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(case_home)));
}

void throwing_body() { throw std::length_error("no room left"); }

TEST(RunCase, ExceptionOfAWorkerIsRethrownForGoogleTestToReport) {
  const CaseEntry entry{"some_case", "cases/some_case.cpp", 42, &throwing_body};
  hook_chain::CaseOutcome outcome;
  std::thread([&] { outcome = hook_chain::judge_case(entry); }).join();
  EXPECT_TRUE(outcome.failed());
  EXPECT_FALSE(outcome.failure);
  EXPECT_THROW(hook_chain::report_outcome(entry, outcome), std::length_error);
}

TEST(RunCase, ControlCharactersOfReportAndExcerptReachGoogleTestAsPictures) {
  // The message GoogleTest keeps is a C string: a NUL would end it.
  EXPECT_EQ(failure_message(&nul_body),
            "got: a\u2400b\u2401\u2421\tc\r\n" + excerpt_header("deliver", false) + "x\u2400y\n");
}

TEST(RunCase, ExcerptIsLeftOutWhenTheMessageCarriesTheWholeStandardError) {
  EXPECT_EQ(failure_message(&stderr_in_message_body),
            "deliver should exit 0, stderr: oops\n\n  produced: 1\n  expected: 0");
  EXPECT_EQ(failure_message(&other_text_in_message_body),
            "deliver should exit 0, stderr: oops\n  produced: 1\n  expected: 0" +
                excerpt_header("deliver", false) + "oops\n");
}

TEST(RunCase, StandardErrorOfTheLastToolRunIsAppended) {
  const struct {
    std::string_view name;
    std::string_view subcommand;
    std::string stderr_text;
    std::string excerpt;
  } cases[] = {
      {"no standard error", "hook-check", "", ""},
      {"short", "hook-check", "boom\n", excerpt_header("hook-check", false) + "boom\n"},
      {"exactly 4 KiB", "deliver", std::string(4096, 'a'),
       excerpt_header("deliver", false) + std::string(4096, 'a')},
      {"one byte over", "hook-idle", "b" + std::string(4096, 'a'),
       excerpt_header("hook-idle", true) + std::string(4096, 'a')},
      // 6000 bytes of three-byte characters: the last 4096 start inside one, so the excerpt
      // starts at the next character.
      {"cut inside a character", "hook-idle", repeated("\u20AC", 2000),
       excerpt_header("hook-idle", true) + repeated("\u20AC", 1365)},
  };
  for (const auto& c : cases) {
    noted_subcommand = c.subcommand;
    noted_stderr = c.stderr_text;
    // Run outside the trace's scope, which would add itself to the intercepted message.
    const std::string message = failure_message(&noted_body);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message, "report" + c.excerpt);
  }
}

TEST(RunCase, OnlyTheLastRunOfTheSameCaseCounts) {
  EXPECT_EQ(failure_message(&stderr_then_quiet_body), "report");

  // Notes belong to one case: outside a case they go nowhere, and the next case starts clean.
  hook_chain::note_tool_stderr("hook-check", "outside any case");
  noted_subcommand = "deliver";
  noted_stderr = "";
  EXPECT_EQ(failure_message(&noted_body), "report");
}

TEST(RunCase, ToolRunStandardErrorReachesTheReport) {
  const ScratchDir home;
  case_home = home.path();
  const ScopedEnv mode("ECHO_CHILD_MODE", "err=6f6f70730a,exit=3");
  EXPECT_EQ(blank_durations(failure_message(&tool_run_body)),
            "hook-idle should always exit 0\n  produced: 3\n"
            "  expected: 0" +
                runs_header() + "\nhook-idle  exit 3  {ms} ms  stdout 0 bytes  stderr 5 bytes" +
                excerpt_header("hook-idle", false) + "oops\n");
}

// One byte is counted as one byte, not "1 bytes".
TEST(RunCase, ASingleByteIsCountedInTheSingular) {
  const ScratchDir home;
  case_home = home.path();
  const ScopedEnv mode("ECHO_CHILD_MODE", "out=0a,err=21,exit=3");
  EXPECT_EQ(blank_durations(failure_message(&tool_run_body)),
            "hook-idle should always exit 0\n  produced: 3\n"
            "  expected: 0" +
                runs_header() +
                "\nhook-idle  exit 3  {ms} ms  stdout 1 byte: \u240A  stderr 1 byte" +
                excerpt_header("hook-idle", false) + "!");
}

TEST(RunCase, RunOverTheTimeLimitStillShowsWhatItWroteToStandardError) {
  // The test build's limit is 3 s; the tool says why it is stuck, then never ends.
  const ScratchDir home;
  case_home = home.path();
  const ScopedEnv mode("ECHO_CHILD_MODE", "err=7374756b0a,sleep=20000");
  const std::string message = failure_message(&tool_run_body);
  EXPECT_EQ(blank_durations(message),
            "hook-idle did not finish within 3 s" + runs_header() +
                "\nhook-idle  stopped at the time limit  {ms} ms  stdout not kept  stderr 5 bytes" +
                excerpt_header("hook-idle", false) + "stuk\n");
  // The run's duration is its own: at least the limit it was stopped at.
  const std::size_t duration = message.find("limit  ") + 7;
  EXPECT_GE(std::stol(message.substr(duration)), 3000) << message;
}

TEST(RunCase, RunOverTheOutputLimitShowsTheEndOfWhatItWroteToStandardError) {
  // The test build's limit is 1 MiB. An invalid byte, then 6000 bytes of three-byte characters:
  // the excerpt is the end of the decoded whole, starting at a character boundary.
  const ScratchDir home;
  case_home = home.path();
  const ScopedEnv mode("ECHO_CHILD_MODE", "err=ff" + repeated("e282ac", 2000) + ",flood=out");
  EXPECT_EQ(blank_durations(failure_message(&tool_run_body)),
            "hook-idle wrote more than 1 MiB to standard output" + runs_header() +
                "\nhook-idle  stopped at the output limit of stdout  {ms} ms  stdout not kept  "
                "stderr 6001 bytes" +
                excerpt_header("hook-idle", true) + repeated("\u20AC", 1365));
}

// Every run of the case, in order, whichever check failed after them. Of standard output the line
// shows the size and the first 80 bytes, cut back to a character boundary and on one line.
TEST(RunCase, EveryToolRunOfTheCaseIsListed) {
  const ScratchDir home;
  case_home = home.path();
  // 78 times "a", a tab, an "é" across the 80th byte, then 9 times "b": 90 bytes.
  const ScopedEnv mode("ECHO_CHILD_MODE",
                       "out=" + to_hex(std::string(78, 'a') + "\t\xC3\xA9" + std::string(9, 'b')) +
                           ",err=6f6f70730a,exit=3");
  const std::string line_end =
      "  {ms} ms  stdout 90 bytes, first 79: " + std::string(78, 'a') + "\u2409  stderr 5 bytes";
  const std::string expected = "report" + runs_header() + "\ndeliver  exit 3" + line_end +
                               "\nhook-check  exit 3" + line_end +
                               excerpt_header("hook-check", false) + "oops\n";
  EXPECT_EQ(blank_durations(failure_message(&two_runs_body)), expected);
  // Judged on a worker thread, the case keeps its own runs.
  EXPECT_EQ(blank_durations(failure_message(&two_runs_body, true)), expected);
}

TEST(RunCase, PassingCaseThatRanTheToolReportsNothing) {
  const ScratchDir home;
  case_home = home.path();
  const ScopedEnv mode("ECHO_CHILD_MODE", "out=6f6b,exit=0");
  EXPECT_TRUE(results_of(&passing_run_body).empty());
  EXPECT_TRUE(results_of(&passing_run_body, true).empty());
}

#if !defined(_WIN32)
// A case whose home stays after its release: the folder above it lets no one remove it.
fs::path closed_parent;

void keep_home_from_going(const hook_chain::TempHome& home) {
  case_home = home.path();
  std::ofstream(home.path() / "inner.txt") << "removed";
  fs::permissions(closed_parent, fs::perms(0500));
}

void passing_home_body() {
  const hook_chain::TempHome home(hook_chain::create_unique_folder(closed_parent, "home"));
  keep_home_from_going(home);
}

void failing_home_body() {
  const hook_chain::TempHome home(hook_chain::create_unique_folder(closed_parent, "home"));
  keep_home_from_going(home);
  check(false, "stop with the home still held");
}

TEST(RunCase, HomeThatStaysFailsTheCaseNamingWhatStayed) {
  const ScratchDir temp;
  closed_parent = temp.path() / "closed";
  expect_where_permissions_apply(temp.path(), [&] {
    const UnprivilegedUser user(temp.path());
    bool held = true;
    for (const hook_chain::CaseBody body : {&passing_home_body, &failing_home_body}) {
      fs::create_directory(closed_parent);
      const hook_chain::CaseOutcome outcome =
          hook_chain::judge_case({"some_case", "cases/some_case.cpp", 42, body});
      const std::string left =
          "cannot remove the home " + hook_chain::path_utf8(case_home) + ": .: Permission denied";
      const std::string failure = outcome.failure.value_or("passed");
      const bool reported = body == &passing_home_body
                                ? failure == left
                                : failure.starts_with("stop with the home still held\n") &&
                                      failure.ends_with("\n\n" + left);
      if (!reported) std::cerr << "got: " << failure << "\n";
      held = held && reported && fs::is_directory(case_home) && fs::is_empty(case_home);
      fs::permissions(closed_parent, fs::perms(0700));
      fs::remove_all(closed_parent);
    }
    return held;
  });
}
#endif

TEST(CaseNotes, Utf8TailCutsForwardToACharacterBoundary) {
  const struct {
    std::string_view text;
    std::size_t limit;
    std::string_view tail;
  } cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abcd"},
      {"xabcd", 4, "abcd"},
      {"\u20AC\u20AC", 4, "\u20AC"},
      {"\u20AC\u20AC", 3, "\u20AC"},
      {"\u20AC\u20AC", 5, "\u20AC"},
      {"\u20AC\U0001F600", 4, "\U0001F600"},
      {"\u20AC\U0001F600", 3, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.text) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(hook_chain::utf8_tail(c.text, c.limit), c.tail);
  }
}

}  // namespace
}  // namespace hook_chain_tests
