// The fault matrix: the suite driven against faulty_kiv with one misbehaviour per row, and against
// tools that cannot be run at all. A row names the cases that must fail, each with its exact
// report (and so with exactly one failure: the later checks of the case did not run); every other
// case must pass. After every row the suite's homes are gone, the outside folder the home may link
// to is untouched, and no process the tool started is still running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fault_matrix_paths.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "fixtures/home_listing.hpp"
#include "process_state.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "wide_text.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view no_messages = "hook_check_no_messages_returns_empty";
constexpr std::string_view drains = "hook_check_drains_pending_message";
constexpr std::string_view clears_idle = "hook_check_clears_idle_ready";
constexpr std::string_view idle_sets = "hook_idle_sets_idle_ready";
constexpr std::string_view idle_leaves = "hook_idle_leaves_messages_for_poll";
constexpr std::string_view session_cache = "session_cache_populated_on_lookup";
constexpr std::string_view full_chain = "full_hook_chain_deliver_check_idle";

constexpr std::string_view excerpt_separator = "\n\n--- standard error of the last tool run (";
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view home_mark = "{home}";
constexpr std::string_view any_mark = "{any}";
constexpr std::string_view outside_mark = "{outside}";
constexpr std::string_view temp_mark = "{temp}";

// pattern: the whole report, with each "{any}" standing for any run of characters.
enum class Match { exact, contains, pattern };

// The TMPDIR a row's suite runs with: the row's temporary folder by its absolute path, "." with
// that folder as the working folder, or a folder inside it that does not exist.
enum class Temp { absolute, dot, missing };

struct Expected {
  std::string_view test;
  // The report up to any standard-error excerpt. "{home}" stands for the case's home, whose name
  // is random, and "{temp}" for the row's temporary folder.
  std::string report;
  Match match = Match::exact;
  // The standard-error excerpt after the report, header included ("" for none); nothing: not
  // checked.
  std::optional<std::string> excerpt = std::nullopt;
  // The listing of the home after the excerpt, header included ("" for none), one pattern line
  // per line: "{any}" stands for any text within the line, "{outside}" for the row's outside
  // folder. Nothing: a listing must be there, its lines are not checked.
  std::optional<std::string> listing = std::nullopt;
};

struct Row {
  std::string_view name;
  std::string_view fault;  // KIV_FAULT; empty for the rows whose tool never runs
  std::vector<Expected> failures;
  std::vector<std::string> only = {};  // run just these cases (sorted); empty: all seven
  std::string_view suite = faulty_suite;
  bool leaves_background = false;
  bool leaves_in_home = false;  // a link or a read-only tree that must go with the home
  std::optional<std::chrono::seconds> within = std::nullopt;
  Temp temp = Temp::absolute;
};

// Failing rows show their name, not their bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string differs(std::string_view message, int produced, int expected) {
  return (message.empty() ? "values differ"s : std::string(message)) +
         "\n  produced: " + std::to_string(produced) + "\n  expected: " + std::to_string(expected);
}

// The first check of every case is on the exit status of its first run.
std::vector<Expected> every_first_exit_check(int produced) {
  return {
      {full_chain, differs("deliver should exit 0, stderr: ", produced, 0), Match::exact, ""},
      {clears_idle, differs("", produced, 0), Match::exact, ""},
      {drains, differs("hook-check should always exit 0", produced, 0), Match::exact, ""},
      {no_messages, differs("hook-check should always exit 0", produced, 0), Match::exact, ""},
      {idle_leaves, differs("", produced, 0), Match::exact, ""},
      {idle_sets, differs("hook-idle should always exit 0", produced, 0), Match::exact, ""},
      {session_cache, differs("", produced, 0), Match::exact, ""},
  };
}

// Every case fails with the same report before it has a home.
std::vector<Expected> every_case_without_home(const std::string& report,
                                              Match match = Match::exact) {
  std::vector<Expected> failures;
  for (const std::string& name : all_cases) {
    failures.push_back(
        {.test = name, .report = report, .match = match, .excerpt = "", .listing = ""});
  }
  return failures;
}

// "{home}" and the path below it as the suite names it, with the system's separator.
std::string in_home(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
  return std::string(home_mark) + "\\" + path;
#else
  return std::string(home_mark) + "/" + path;
#endif
}

// Every case fails at the start of its first run, with that run's start message.
std::vector<Expected> every_first_start(std::string_view tool, std::string_view error,
                                        Match match = Match::exact) {
  const auto report = [&](std::string_view start) {
    return std::string(start) + ": " + std::string(tool) + ": " + std::string(error);
  };
  return {
      {full_chain, report("deliver failed"), match},
      {clears_idle, report("failed to spawn hook-check"), match},
      {drains, report("failed to spawn hook-check"), match},
      {no_messages, report("failed to spawn hook-check"), match},
      {idle_leaves, report("failed to spawn hook-idle"), match},
      {idle_sets, report("failed to spawn hook-idle"), match},
      {session_cache, report("failed to spawn hook-check"), match},
  };
}

// The tool's hook output for the one message of a case, as the agent host receives it.
std::string hook_output(std::string_view wrapper, std::string_view from, std::string_view body) {
  return R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"<)" +
         std::string(wrapper) + R"(>\n<message from=\")" + std::string(from) + R"(\">)" +
         std::string(body) + R"(</message>\n</)" + std::string(wrapper) + R"(>"}})" + "\n";
}

const std::string invalid_stderr = "kiv deliver: cannot store the message: "s +
                                   std::string(replacement) + "(" + std::string(replacement) + "\n";

// The listing pattern of a home after the tool found the agent's perch by its session (and so
// wrote the session cache): the agent host's files, the perch with `perch_entries` (name and
// details, besides inbox, info.json and ready) and then `home_entries` lines of the home's own.
std::string listed_home(std::string_view agent, std::string_view session,
                        std::map<std::string, std::string> perch_entries,
                        std::string_view home_entries = "") {
  const std::string perch = ".zem/kivery/" + std::string(agent);
  const std::string cache =
      "{\n  \"" + std::string(session) + "\": \"" + std::string(agent) + "\"\n}\n";
  perch_entries.emplace("inbox", "folder");
  perch_entries.emplace(
      "info.json", "file, {any} bytes, first 80: {\"kiv_id\":\"" + std::string(agent) + "\",{any}");
  perch_entries.emplace("ready", "file, 0 bytes");
  std::string listing =
      "\n\n" + std::string(hook_chain::listing_header) + "\n" +
      ".claude  folder\n"
      ".claude/LIVE_AGENT_IDS.json  file, 25 bytes: {\"ids\":[],\"last_used\":\"\"}\n"
      ".claude/settings.json  file, {any} bytes, first 80: {\"env\":{\"KIV\":\"{any}\n"
      ".zem  folder\n"
      ".zem/kivery  folder\n"
      ".zem/kivery/.session-cache  file, " +
      std::to_string(cache.size()) + " bytes: " + hook_chain::visible_on_one_line(cache) + "\n" +
      perch + "  folder\n";
  for (const auto& [name, details] : perch_entries) {
    listing += perch + "/" + name + "  " + details + "\n";
  }
  return listing + std::string(home_entries);
}

std::vector<Row> rows() {
  std::vector<Row> rows = {
      {"exit_code_3", "*:exit3", every_first_exit_check(3)},
      {"hook_check_prints_a_lone_line_feed", "hook-check:extra-newline", {}},
      {"hook_idle_prints_a_lone_line_feed",
       "hook-idle:extra-newline",
       {{idle_leaves,
         "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"}}},
      {"hook_check_leaves_idle_ready",
       "hook-check:idle-ready-kept",
       {{clears_idle, ".idle-ready should be cleared by hook-check (agent is busy)"},
        {full_chain, "assertion failed: !perch.join(\".idle-ready\").exists()"}}},
      {"hook_check_leaves_an_idle_ready_folder",
       "hook-check:idle-ready-folder",
       {{clears_idle, ".idle-ready should be cleared by hook-check (agent is busy)"},
        {full_chain, "assertion failed: !perch.join(\".idle-ready\").exists()"}}},
      {"session_cache_written_into_the_perch",
       "hook-check:cache-in-perch",
       {{session_cache, "session cache should be populated after hook-check lookup"}}},
      {"session_cache_holds_only_the_session_id",
       "hook-check:cache-session-only",
       {{session_cache,
         "session cache should map session_id to kiv_id, got: {\n"
         "  \"test-session-cache-006\": null\n}\n"}}},
      // The cache the tool writes is 46 bytes long; the fault adds a 0xFF after it.
      {"session_cache_is_not_utf8",
       "hook-check:cache-not-utf8",
       {{session_cache, "cannot read " + in_home(".zem/kivery/.session-cache") +
                            ": stream did not contain valid UTF-8 (byte 46)"}}},
      {"row_deleted_instead_of_marked",
       "hook-check:row-deleted",
       {{drains, differs("spool message should be marked delivered after hook-check", 0, 1)}}},
      // The spool shows its counts, never its bytes.
      {"row_left_pending",
       "hook-check:row-pending",
       {{drains, differs("spool message should be marked delivered after hook-check", 0, 1),
         Match::exact, "",
         listed_home("msg-agent", "test-session-msg-002",
                     {{"spool.db", "file, {any} bytes, rows: 0 delivered, 1 pending"}})}}},
      {"pending_row_added",
       "hook-check:row-added",
       {{drains, differs("no pending messages should remain after hook-check", 1, 0)}}},
      {"has_messages_left_behind",
       "hook-check:has-messages-kept",
       {{drains, ".has-messages sentinel should be cleared after hook-check drain"},
        {full_chain, "assertion failed: !perch.join(\".has-messages\").exists()"}}},
      {"output_without_kiv_messages",
       "hook-check:no-kiv-messages",
       {{drains, "hook-check should wrap messages in kiv_messages XML, got: " +
                     hook_output("messages", "friend", "Hello from integration test")}}},
      {"body_in_another_case",
       "hook-check:body-case",
       {{drains, "hook-check should include message body in output, got: " +
                     hook_output("kiv_messages", "friend", "hELLO FROM INTEGRATION TEST")},
        {full_chain, "hook-check should output the delivered message, got: " +
                         hook_output("kiv_messages", "test-sender", R"(cHAIN TEST MESSAGE\n)")}}},
      {"no_output",
       "hook-check:no-output",
       {{drains, "hook-check should output hookSpecificOutput JSON, got: "},
        {full_chain, "hook-check should output the delivered message, got: "}}},
      {"spool_left_as_no_database",
       "hook-check:spool-not-db",
       {{drains, "file is not a database", Match::contains, "",
         listed_home(
             "msg-agent", "test-session-msg-002",
             {{"spool.db", "file, 4118 bytes, rows cannot be read: file is not a database"}})}}},
      {"spool_without_messages_table",
       "hook-check:spool-no-table",
       {{drains, "no such table: messages", Match::contains}}},
      {"inbox_message_moved_out",
       "hook-idle:inbox-moved",
       {{idle_leaves, differs("inbox message should remain for poll to deliver", 0, 1)}}},
      {"inbox_message_duplicated",
       "hook-idle:inbox-duplicated",
       {{idle_leaves, differs("inbox message should remain for poll to deliver", 2, 1)}}},
      {"inbox_message_renamed_to_upper_case",
       "hook-idle:inbox-renamed",
       {{idle_leaves, differs("inbox message should remain for poll to deliver", 0, 1)}}},
      {"drained_message_printed_again",
       "hook-idle:drained-printed",
       {{full_chain, "hook-idle should NOT re-output already drained messages", Match::exact, ""}}},
      {"hook_idle_does_not_set_idle_ready",
       "hook-idle:idle-ready-unset",
       {{idle_sets, ".idle-ready should be set by hook-idle"},
        {idle_leaves, ".idle-ready should be set after hook-idle completes"},
        {full_chain, ".idle-ready should be set after hook-idle"}}},
      {"deliver_fails_with_invalid_utf8_on_stderr",
       "deliver:fail-invalid-utf8",
       // The report carries deliver's whole standard error already: no excerpt repeats it.
       {{full_chain, differs("deliver should exit 0, stderr: " + invalid_stderr, 1, 0),
         Match::exact, ""}}},
      // Nothing after a NUL is lost: the captured text shows it as U+2400, and the values follow.
      {"hook_check_prints_utf16",
       "hook-check:utf16-output",
       {{no_messages,
         "hook-check with no messages should produce empty stdout, got: a\u2400b\u2400\n\u2400",
         Match::exact, ""}}},
      {"deliver_fails_with_a_nul_on_stderr",
       "deliver:fail-nul",
       {{full_chain,
         differs("deliver should exit 0, stderr: kiv deliver: cannot store the message\u2400: "
                 "disk full\n",
                 1, 0),
         Match::exact, ""}}},
      {"deliver_fails_with_empty_stderr",
       "deliver:fail-silent",
       {{full_chain, differs("deliver should exit 0, stderr: ", 1, 0), Match::exact, ""}}},
      {"deliver_does_not_set_has_messages",
       "deliver:has-messages-unset",
       {{full_chain, ".has-messages should be set after deliver"}}},
      {"tool_closes_stdin_and_exits",
       "*:close-stdin",
       {{full_chain, ".has-messages should be set after deliver"},
        {clears_idle, ".idle-ready should be cleared by hook-check (agent is busy)"},
        {drains, "hook-check should output hookSpecificOutput JSON, got: "},
        {idle_leaves, ".idle-ready should be set after hook-idle completes"},
        {idle_sets, ".idle-ready should be set by hook-idle"},
        {session_cache, "session cache should be populated after hook-check lookup"}}},
      {.name = "hook_idle_hangs",
       .fault = "hook-idle:hang",
       .failures = {{idle_sets, "hook-idle did not finish within 2 s"}},
       .only = {std::string(idle_sets)},
       .within = 10s},
      {.name = "background_process_holds_stdout",
       .fault = "hook-check:background",
       .failures = {{no_messages, "hook-check did not finish within 2 s"}},
       .only = {std::string(no_messages)},
       .leaves_background = true,
       .within = 10s},
      // Every case passes, but the helper must not outlive its run: left alive, it would bring
      // the removed home back a second later.
      {.name = "helper_writes_into_the_home_after_the_tool_exited",
       .fault = "hook-check:late-helper",
       .failures = {},
       .leaves_background = true},
      // The output limit fails the run at once, with the run's leftovers ended; the default
      // limit, and one set by the build.
      {.name = "hook_check_writes_standard_output_without_end",
       .fault = "hook-check:endless-stdout",
       .failures = {{no_messages, "hook-check wrote more than 64 MiB to standard output",
                     Match::exact, ""}},
       .only = {std::string(no_messages)},
       .suite = unhurried_faulty_suite,
       .within = 60s},
      {.name = "hook_check_writes_standard_error_without_end",
       .fault = "hook-check:endless-stderr",
       .failures = {{no_messages, "hook-check wrote more than 1 MiB to standard error",
                     Match::exact,
                     "\n\n--- standard error of the last tool run (hook-check, last 4 KiB) ---\n" +
                         std::string(4096, 'e')}},
       .only = {std::string(no_messages)},
       .suite = capped_faulty_suite,
       .within = 60s},
      {.name = "read_only_tree_left_in_the_home",
       .fault = "*:read-only-tree",
       .failures = {},
       .leaves_in_home = true},
      // Relative to the suite's working folder, the homes still reach the tool as absolute paths.
      {.name = "relative_temporary_folder_and_a_tool_that_changes_folder",
       .fault = "*:chdir",
       .failures = {},
       .temp = Temp::dot},
  };
#ifdef _WIN32
  // Windows has no signals; a crash ends the tool with the exception's code, read as signed. The
  // links rows are not here: a link needs a privilege on Windows, and Wine makes none at all.
  // The system's error texts differ between Windows versions and Wine; their codes do not.
  const std::vector<Row> platform_rows = {
      {"crashed_with_an_access_violation", "*:sigsegv", every_first_exit_check(-1073741819)},
      {.name = "temporary_folder_missing",
       .fault = "",
       .failures = every_case_without_home("cannot use the temporary folder {temp}\\missing: ",
                                           Match::contains),
       .temp = Temp::missing},
      {.name = "tool_missing",
       .fault = "",
       .failures = every_first_start(missing_tool, "{any}(Windows error 2)", Match::pattern),
       .suite = missing_tool_suite},
      {.name = "tool_not_executable",
       .fault = "",
       .failures =
           every_first_start(not_executable_tool, "{any}(Windows error 193)", Match::pattern),
       .suite = not_executable_suite},
      {.name = "tool_is_a_folder",
       .fault = "",
       .failures = every_first_start(folder_tool, "{any}(Windows error {any})", Match::pattern),
       .suite = folder_suite},
  };
#else
  std::vector<Row> platform_rows = {
      {"killed_by_sigkill", "*:sigkill", every_first_exit_check(-9)},
      {"killed_by_sigsegv", "*:sigsegv", every_first_exit_check(-11)},
      {.name = "symbolic_link_to_an_outside_folder",
       .fault = "*:symlink",
       .failures = {},
       .leaves_in_home = true},
      {.name = "temporary_folder_missing",
       .fault = "",
       .failures = every_case_without_home(
           "cannot use the temporary folder {temp}/missing: No such file or directory"),
       .temp = Temp::missing},
      // The link is shown with its target, never followed: nothing of the outside folder shows.
      {.name = "failed_case_lists_its_home_with_a_link_out_of_it",
       .fault = "hook-idle:symlink-exit3",
       .failures = {{idle_sets, differs("hook-idle should always exit 0", 3, 0), Match::exact, "",
                     listed_home("idle-set-agent", "test-session-idle-004",
                                 {{".idle-ready", "file, 0 bytes"}},
                                 "outside-{any}  link -> {outside}\n")}},
       .only = {std::string(idle_sets)},
       .leaves_in_home = true},
      {.name = "tool_missing",
       .fault = "",
       .failures = every_first_start(missing_tool, "No such file or directory"),
       .suite = missing_tool_suite},
      {.name = "tool_not_executable",
       .fault = "",
       .failures = every_first_start(not_executable_tool, "Permission denied"),
       .suite = not_executable_suite},
      {.name = "tool_is_a_folder",
       .fault = "",
       .failures = every_first_start(folder_tool, "Permission denied"),
       .suite = folder_suite},
  };
#ifdef __linux__
  // Out of the tool's process group, the helper still comes back to the run as an orphan. Other
  // POSIX systems end the tool's process group only.
  platform_rows.push_back({.name = "helper_in_a_session_of_its_own_writes_into_the_home_later",
                           .fault = "hook-check:late-helper-setsid",
                           .failures = {},
                           .leaves_background = true});
#endif
#endif
  rows.insert(rows.end(), platform_rows.begin(), platform_rows.end());
  return rows;
}

// At most the first 2 KiB of a text, for failure messages.
std::string_view head(std::string_view text) { return text.substr(0, 2048); }

// Equality of texts that may be many MiB long: short ones are shown whole, long ones by their
// sizes and the first difference.
void expect_same_text(std::string_view produced, std::string_view expected, std::string_view what) {
  if (produced.size() <= 4096 && expected.size() <= 4096) {
    EXPECT_EQ(produced, expected) << what;
    return;
  }
  if (produced == expected) return;
  const auto [at, unused] =
      std::mismatch(produced.begin(), produced.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(at - produced.begin());
  ADD_FAILURE() << what << " differs: " << produced.size() << " bytes produced, " << expected.size()
                << " expected; first difference at byte " << offset << ": produced \""
                << produced.substr(offset, 64) << "\", expected \"" << expected.substr(offset, 64)
                << "\"";
}

// Whether `text` is `pattern` with "{home}" (at most once) standing for `<temp>/.tmpXXXXXX`.
bool matches_with_home(std::string_view text, std::string_view pattern, const fs::path& temp) {
  const std::size_t mark = pattern.find(home_mark);
  const std::string_view prefix = pattern.substr(0, mark);
  const std::string_view suffix = pattern.substr(mark + home_mark.size());
  const std::string home_start = hook_chain::path_utf8(temp / ".tmp");
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  if (!text.starts_with(home_start)) return false;
  text.remove_prefix(home_start.size());
  if (text.size() < 6 ||
      !std::all_of(text.begin(), text.begin() + 6, [](char c) { return std::isalnum(c) != 0; })) {
    return false;
  }
  return text.substr(6) == suffix;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether `line` is `pattern` with each "{any}" standing for any run of characters.
bool line_matches(std::string_view line, std::string_view pattern) {
  std::size_t mark = pattern.find(any_mark);
  if (mark == std::string_view::npos) return line == pattern;
  if (!line.starts_with(pattern.substr(0, mark))) return false;
  std::size_t at = mark;
  pattern.remove_prefix(mark + any_mark.size());
  while ((mark = pattern.find(any_mark)) != std::string_view::npos) {
    const std::size_t found = line.find(pattern.substr(0, mark), at);
    if (found == std::string_view::npos) return false;
    at = found + mark;
    pattern.remove_prefix(mark + any_mark.size());
  }
  return line.size() >= at + pattern.size() && line.ends_with(pattern);
}

// `pattern` with each `mark` replaced by `path`.
std::string with_path(std::string pattern, std::string_view mark, const fs::path& path) {
  for (std::size_t at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark, at)) {
    pattern.replace(at, mark.size(), hook_chain::path_utf8(path));
  }
  return pattern;
}

void expect_listing(std::string_view listing, std::string pattern, const fs::path& outside) {
  pattern = with_path(std::move(pattern), outside_mark, outside);
  const auto lines = lines_of(listing);
  const auto patterns = lines_of(pattern);
  bool same = lines.size() == patterns.size();
  for (std::size_t i = 0; same && i < lines.size(); ++i) same = line_matches(lines[i], patterns[i]);
  EXPECT_TRUE(same) << "listing:" << listing << "\nexpected:" << pattern;
}

void expect_failure_text(std::string_view text, const Expected& expected, const fs::path& temp,
                         const fs::path& outside) {
  const std::string listing_separator = "\n\n" + std::string(hook_chain::listing_header) + "\n";
  const std::size_t listing_at = text.find(listing_separator);
  const std::string_view listing =
      listing_at == std::string_view::npos ? std::string_view() : text.substr(listing_at);
  text = text.substr(0, listing_at);
  if (!expected.listing) {
    EXPECT_FALSE(listing.empty()) << "no listing of the home";
  } else if (expected.listing->empty()) {
    EXPECT_EQ(listing, "");
  } else {
    expect_listing(listing, *expected.listing, outside);
  }

  const std::size_t split = text.find(excerpt_separator);
  const std::string_view report = text.substr(0, split);
  const std::string_view excerpt =
      split == std::string_view::npos ? std::string_view() : text.substr(split);
  const std::string wanted = with_path(expected.report, temp_mark, temp);
  if (expected.match == Match::contains) {
    EXPECT_NE(report.find(wanted), std::string_view::npos)
        << "report: " << head(report) << "\nshould hold: " << wanted;
  } else if (expected.match == Match::pattern) {
    EXPECT_TRUE(line_matches(report, wanted)) << "report: " << report << "\nexpected: " << wanted;
  } else if (wanted.find(home_mark) != std::string::npos) {
    EXPECT_TRUE(matches_with_home(report, wanted, temp))
        << "report: " << report << "\nexpected: " << wanted;
  } else {
    expect_same_text(report, wanted, "the report");
  }
  if (expected.excerpt) expect_same_text(excerpt, *expected.excerpt, "the stderr excerpt");
}

// Every selected case ran; the expected ones failed once with their reports, the others passed.
void expect_verdicts(const SuiteRun& run, const std::vector<Expected>& expected,
                     const std::vector<std::string>& only, const fs::path& temp,
                     const fs::path& outside) {
  EXPECT_EQ(run.process.exit_code, expected.empty() ? 0 : 101)
      << "suite output: " << head(run.process.stdout_bytes) << head(run.process.stderr_bytes);
  ASSERT_TRUE(run.report.is_object())
      << "no JSON report; stderr: " << head(run.process.stderr_bytes);
  const auto failures = case_failures(run.report);

  std::vector<std::string> ran;
  for (const auto& [name, texts] : failures) ran.push_back(name);
  EXPECT_EQ(ran, only.empty() ? all_cases : only);

  for (const Expected& failure : expected) {
    EXPECT_TRUE(failures.contains(std::string(failure.test))) << failure.test << " did not run";
  }
  for (const auto& [name, texts] : failures) {
    SCOPED_TRACE(name);
    const auto wanted = std::find_if(expected.begin(), expected.end(),
                                     [&test = name](const Expected& e) { return e.test == test; });
    if (wanted == expected.end()) {
      EXPECT_TRUE(texts.empty()) << "failed: " << head(texts.front());
    } else if (texts.size() != 1) {
      ADD_FAILURE() << texts.size() << " failures, expected exactly one";
    } else {
      expect_failure_text(texts.front(), *wanted, temp, outside);
    }
  }
}

struct Recorded {
  int pid;
  std::string role;  // "<subcommand> <fault or ->" or "background"
};

// One row's private world: the TMPDIR the suite makes its homes in, an outside folder the home
// may link to, and the file the tool records its pids in.
class RowSandbox {
 public:
  RowSandbox() {
    fs::create_directory(temp());
    fs::create_directories(outside() / "nested");
    for (const auto& [name, text] : outside_files) {
      std::ofstream(outside() / name, std::ios::binary) << text;
    }
  }

  fs::path temp() const { return scratch_.path() / "tmp"; }
  fs::path outside() const { return scratch_.path() / "outside"; }
  fs::path pids_file() const { return scratch_.path() / "pids"; }

  SuiteRun run(std::string_view suite, std::string_view fault, const std::vector<std::string>& only,
               Temp setting) const {
    std::vector<std::string> arguments;
    if (!only.empty()) {
      std::string filter = "--gtest_filter=";
      for (const std::string& name : only) filter += "hook_chain." + name + ":";
      arguments.push_back(filter);
    }
    std::string tmpdir = hook_chain::path_utf8(temp());
    std::optional<hook_chain_tests::ScopedWorkingFolder> working;
    if (setting == Temp::dot) {
      tmpdir = ".";
      working.emplace(temp());
    } else if (setting == Temp::missing) {
      tmpdir = hook_chain::path_utf8(temp() / "missing");
    }
    return run_suite(hook_chain::utf8_path(suite), arguments,
                     {{faulty_kiv::fault_variable, std::string(fault)},
                      {faulty_kiv::pids_variable, hook_chain::path_utf8(pids_file())},
                      {faulty_kiv::target_variable, hook_chain::path_utf8(outside())},
                      {temp_variable, tmpdir}},
                     scratch_.path() / "report.json");
  }

  std::vector<Recorded> recorded() const {
    std::vector<Recorded> records;
    std::ifstream file(pids_file());
    for (std::string line; std::getline(file, line);) {
      std::istringstream fields(line);
      Recorded record{};
      fields >> record.pid >> std::ws;
      std::getline(fields, record.role);
      records.push_back(record);
    }
    return records;
  }

  // What every row must leave: none of the recorded processes running (a killed process gets a
  // moment to be gone), and then, since none is left to write there, no home in TMPDIR and the
  // outside folder as it was.
  void expect_nothing_left() const {
    for (const Recorded& record : recorded()) {
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (process_running(record.pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(process_running(record.pid))
          << record.pid << " (" << record.role << ") still runs";
    }
    EXPECT_EQ(folder_entries(temp()), std::vector<std::string>{}) << "left in TMPDIR";
    std::vector<std::string> outside_now;
    for (const auto& entry : fs::recursive_directory_iterator(outside())) {
      std::string name = hook_chain::path_utf8(entry.path().lexically_relative(outside()));
      std::replace(name.begin(), name.end(), '\\', '/');
      outside_now.push_back(name);
    }
    std::sort(outside_now.begin(), outside_now.end());
    EXPECT_EQ(outside_now, (std::vector<std::string>{"keep.txt", "nested", "nested/also.txt"}));
    for (const auto& [name, text] : outside_files) {
      EXPECT_EQ(hook_chain_tests::read_bytes(outside() / name), text) << name;
    }
  }

 private:
  static constexpr std::pair<std::string_view, std::string_view> outside_files[] = {
      {"keep.txt", "outside the home\n"}, {"nested/also.txt", "also outside\n"}};
  hook_chain_tests::ScratchDir scratch_;
};

// The tool recorded a run with the row's fault switched on.
bool fault_switched_on(const std::vector<Recorded>& records, std::string_view fault) {
  const std::size_t colon = fault.find(':');
  const std::string_view subcommand = fault.substr(0, colon);
  const std::string name(fault.substr(colon + 1));
  return std::any_of(records.begin(), records.end(), [&](const Recorded& record) {
    const std::size_t space = record.role.find(' ');
    return space != std::string::npos && record.role.substr(space + 1) == name &&
           (subcommand == "*" || record.role.substr(0, space) == subcommand);
  });
}

void run_row(const Row& row) {
  const RowSandbox sandbox;
  const SuiteRun run = sandbox.run(row.suite, row.fault, row.only, row.temp);
  expect_verdicts(run, row.failures, row.only, sandbox.temp(), sandbox.outside());
  if (row.within) {
    EXPECT_LT(run.elapsed, *row.within);
  }

  const auto records = sandbox.recorded();
  if (row.fault.empty()) {
    EXPECT_TRUE(records.empty()) << "the tool ran";
  } else {
    EXPECT_TRUE(fault_switched_on(records, row.fault)) << "no run had " << row.fault;
  }
  const bool background = std::any_of(records.begin(), records.end(), [](const Recorded& r) {
    return r.role == faulty_kiv::background_role;
  });
  EXPECT_EQ(background, row.leaves_background);
  // What the tool left in a home was there, inside the home, and went with it.
  bool left_in_home = false;
  for (const Recorded& record : records) {
    if (!record.role.starts_with(faulty_kiv::left_role)) continue;
    left_in_home = true;
    const fs::path path = hook_chain::utf8_path(record.role.substr(faulty_kiv::left_role.size()));
    EXPECT_TRUE(
        hook_chain::path_utf8(path).starts_with(hook_chain::path_utf8(sandbox.temp() / ".tmp")))
        << hook_chain::path_utf8(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is still there";
  }
  EXPECT_EQ(left_in_home, row.leaves_in_home);
  sandbox.expect_nothing_left();
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, VerdictsFollowTheFault) { run_row(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Kept out of the table: its expected report is 16 MiB long. The flooded case whose output holds
// the message must still pass; each flooded run costs about a second, so the others stay out, and
// the suite build it runs has time to spare.
TEST(FaultMatrixAnyTool, FloodOfSixteenMebibytesOnEachStreamIsCapturedWhole) {
#ifdef _WIN32
  // Under Wine the suite's 17 MB report takes minutes through the pipe to this test; the process
  // layer's own tests move 16 MiB on each stream on Windows.
  GTEST_SKIP() << "the flood row runs on POSIX only";
#endif
  const std::string errors = faulty_kiv::flood_text('e');
  run_row(
      {.name = "flood",
       .fault = "hook-check:flood",
       .failures = {{no_messages,
                     "hook-check with no messages should produce empty stdout, got: " +
                         faulty_kiv::flood_text('o'),
                     Match::exact,
                     "\n\n--- standard error of the last tool run (hook-check, last 4 KiB) ---\n" +
                         errors.substr(errors.size() - 4096)}},
       .only = {std::string(drains), std::string(no_messages)},
       .suite = unhurried_faulty_suite});
}

TEST(FaultMatrixAnyTool, UnrunnableToolPathsAreWhatTheirRowsSayTheyAre) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(hook_chain::utf8_path(missing_tool))));
  ASSERT_TRUE(fs::is_regular_file(hook_chain::utf8_path(not_executable_tool)));
#ifndef _WIN32
  EXPECT_EQ(fs::status(hook_chain::utf8_path(not_executable_tool)).permissions() &
                (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
#endif
  EXPECT_TRUE(fs::is_directory(hook_chain::utf8_path(folder_tool)));
}

}  // namespace
}  // namespace fault_matrix
