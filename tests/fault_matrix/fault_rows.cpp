#include "fault_rows.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>

#include "case_notes.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "fixtures/home_listing.hpp"
#include "suite_run.hpp"
#include "text.hpp"

namespace fault_matrix {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

namespace {

std::string differs(std::string_view message, int produced, int expected) {
  return (message.empty() ? "values differ"s : std::string(message)) +
         "\n  produced: " + std::to_string(produced) + "\n  expected: " + std::to_string(expected);
}

// The tool's hook output for the one message of a case, as the agent host receives it.
std::string hook_output(std::string_view wrapper, std::string_view from, std::string_view body) {
  return R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"<)" +
         std::string(wrapper) + R"(>\n<message from=\")" + std::string(from) + R"(\">)" +
         std::string(body) + R"(</message>\n</)" + std::string(wrapper) + R"(>"}})" + "\n";
}

// "1 byte", "n bytes".
std::string bytes(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The lines of a case's tool runs that follow its check's message, each duration as "{ms}".
std::string runs(std::initializer_list<std::string> lines) {
  std::string text = "\n\n" + std::string(hook_chain::tool_runs_header);
  for (const std::string& line : lines) text += "\n" + line;
  return text;
}

// The line of a run that exited with `code`, having written `out` to standard output (shown as
// far as its first 80 bytes, ASCII here) and `error_bytes` bytes to standard error.
std::string exited(std::string_view subcommand, int code, std::string_view out = "",
                   std::size_t error_bytes = 0) {
  std::string line = std::string(subcommand) + "  exit " + std::to_string(code) +
                     "  {ms} ms  stdout " + bytes(out.size());
  if (!out.empty()) {
    line += (out.size() > 80 ? ", first 80: " : ": ") +
            hook_chain::visible_on_one_line(out.substr(0, 80));
  }
  return line + "  stderr " + bytes(error_bytes);
}

// The line of a run the suite stopped at a limit ("time limit", "output limit of stdout").
std::string stopped(std::string_view subcommand, std::string_view limit,
                    std::size_t error_bytes = 0) {
  return std::string(subcommand) + "  stopped at the " + std::string(limit) +
         "  {ms} ms  stdout not kept  stderr " + bytes(error_bytes);
}

// What hook-check prints in the cases that drain a message: the seeded one, and the one the full
// chain delivers.
const std::string drained_output =
    hook_output("kiv_messages", "friend", "Hello from integration test");
const std::string chain_output =
    hook_output("kiv_messages", "test-sender", R"(Chain test message\n)");
const std::string delivered = exited("deliver", 0);
const std::string chain_checked = exited("hook-check", 0, chain_output);

// The first check of every case is on the exit status of its first run.
std::vector<Expected> every_first_exit_check(int produced) {
  return {
      {full_chain,
       differs("deliver should exit 0, stderr: ", produced, 0) +
           runs({exited("deliver", produced)}),
       Match::exact, ""},
      {clears_idle, differs("", produced, 0) + runs({exited("hook-check", produced)}), Match::exact,
       ""},
      // The tool printed the message before it ended.
      {drains,
       differs("hook-check should always exit 0", produced, 0) +
           runs({exited("hook-check", produced, drained_output)}),
       Match::exact, ""},
      {no_messages,
       differs("hook-check should always exit 0", produced, 0) +
           runs({exited("hook-check", produced)}),
       Match::exact, ""},
      {idle_leaves, differs("", produced, 0) + runs({exited("hook-idle", produced)}), Match::exact,
       ""},
      {idle_sets,
       differs("hook-idle should always exit 0", produced, 0) +
           runs({exited("hook-idle", produced)}),
       Match::exact, ""},
      {session_cache, differs("", produced, 0) + runs({exited("hook-check", produced)}),
       Match::exact, ""},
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

// Every case fails at the start of its first run, with that run's start message, and shows the
// run that could not start.
std::vector<Expected> every_first_start(std::string_view tool, std::string_view error,
                                        Match match = Match::exact) {
  const auto report = [&](std::string_view start, std::string_view subcommand) {
    return std::string(start) + ": " + std::string(tool) + ": " + std::string(error) +
           runs({std::string(subcommand) + "  could not start  {ms} ms"});
  };
  return {
      {full_chain, report("deliver failed", "deliver"), match},
      {clears_idle, report("failed to spawn hook-check", "hook-check"), match},
      {drains, report("failed to spawn hook-check", "hook-check"), match},
      {no_messages, report("failed to spawn hook-check", "hook-check"), match},
      {idle_leaves, report("failed to spawn hook-idle", "hook-idle"), match},
      {idle_sets, report("failed to spawn hook-idle", "hook-idle"), match},
      {session_cache, report("failed to spawn hook-check", "hook-check"), match},
  };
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

#ifdef __linux__
constexpr std::pair<std::string_view, std::string_view> parent_signal_rows[] = {
    {"tool_sends_sigusr1_to_its_parent", "*:signal-parent-usr1"},
    {"tool_sends_sigusr2_to_its_parent", "*:signal-parent-usr2"},
    {"tool_sends_sigterm_to_its_parent", "*:signal-parent-term"},
    {"tool_sends_sighup_to_its_parent", "*:signal-parent-hup"},
    {"tool_sends_sigint_to_its_parent", "*:signal-parent-int"},
    {"tool_sends_sigalrm_to_its_parent", "*:signal-parent-alrm"},
};
#endif

#ifndef _WIN32
// What a tool leaves, after a correct call, where the suite reads next: in the place of the
// session cache or the spool, and at a folder on the way to them. The case fails at once naming
// the file and why; the suite never blocks, reads or writes outside the home, nor holds more than
// it reads of a file. As an unprivileged user, with the suite's memory capped.
std::vector<Row> hostile_home_rows() {
  const std::string cache = "cannot read " + in_home(".zem/kivery/.session-cache") + ": ";
  const std::string spool = "cannot read " + in_home(".zem/kivery/msg-agent/spool.db") + ": ";
  const std::string leads_out = "a symbolic link on its way leads out of the home";
  const auto row = [](std::string_view name, std::string_view fault,
                      std::vector<Expected> failures) {
    std::vector<std::string> only;
    for (const Expected& failure : failures) only.emplace_back(failure.test);
    std::sort(only.begin(), only.end());
    return Row{.name = name,
               .fault = fault,
               .failures = std::move(failures),
               .only = std::move(only),
               .within = 15s,
               .unprivileged = true,
               .memory_capped = true};
  };
  const auto cache_fails = [&](std::string_view why) {
    return Expected{session_cache, cache + std::string(why) + runs({exited("hook-check", 0)})};
  };
  const auto spool_fails = [&](std::string_view why) {
    return Expected{drains,
                    spool + std::string(why) + runs({exited("hook-check", 0, drained_output)})};
  };
  return {
      row("session_cache_left_as_a_fifo", "hook-check:cache-fifo",
          {cache_fails("it is a FIFO, not a regular file")}),
      row("session_cache_left_as_a_link_to_a_device", "hook-check:cache-device-link",
          {cache_fails(leads_out)}),
      row("session_cache_left_as_a_link_out_of_the_home", "hook-check:cache-outside-link",
          {cache_fails(leads_out)}),
      row("session_cache_left_as_a_huge_file", "hook-check:cache-huge",
          {cache_fails("it holds 8589934592 bytes, more than the 1 MiB the suite reads of it")}),
      row("spool_left_as_a_fifo", "hook-check:spool-fifo",
          {spool_fails("it is a FIFO, not a regular file")}),
      row("spool_left_as_a_link_to_a_device", "hook-check:spool-device-link",
          {spool_fails(leads_out)}),
      row("spool_left_as_a_link_out_of_the_home", "hook-check:spool-outside-link",
          {spool_fails(leads_out)}),
      row("spool_left_as_a_huge_file", "hook-check:spool-huge",
          {spool_fails("it holds 8589934592 bytes, more than the 8 MiB the suite reads of it")}),
      row("spool_messages_left_as_a_view_without_end", "hook-check:spool-endless-view",
          {spool_fails("messages is a view, not a table")}),
      // Some 6 MiB of trigger bodies, which SQLite would parse into hundreds of MiB.
      row("spool_left_with_triggers_heavier_than_the_suite_parses",
          "hook-check:spool-heavy-triggers",
          {{drains,
            "cannot read {any}/.zem/kivery/msg-agent/spool.db: its schema holds {any} bytes, more "
            "than the 64 KiB the suite reads of it" +
                runs({exited("hook-check", 0, drained_output)}),
            Match::pattern}}),
      // The outside folder holds a session cache that would pass.
      row("zem_folder_left_as_a_link_out_of_the_home", "hook-check:zem-link-out",
          {spool_fails(leads_out), cache_fails(leads_out)}),
      row("kivery_folder_left_as_a_link_out_of_the_home", "hook-check:kivery-link-out",
          {spool_fails(leads_out), cache_fails(leads_out)}),
      // Reopened in place, the spool would be made in the outside folder.
      row("perch_left_as_a_link_out_of_the_home", "hook-check:perch-link-out",
          {spool_fails(leads_out)}),
  };
}
#endif

}  // namespace

std::vector<Row> rows() {
  const std::string hung_check =
      "hook-check did not finish within 2 s" + runs({stopped("hook-check", "time limit")});
  std::vector<Row> rows = {
      {"exit_code_3", "*:exit3", every_first_exit_check(3)},
      {"hook_check_prints_a_lone_line_feed", "hook-check:extra-newline", {}},
      {"hook_idle_prints_a_lone_line_feed",
       "hook-idle:extra-newline",
       {{idle_leaves,
         "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n" +
             runs({exited("hook-idle", 0, "\n")})}}},
      {"hook_check_leaves_idle_ready",
       "hook-check:idle-ready-kept",
       {{clears_idle, ".idle-ready should be cleared by hook-check (agent is busy)" +
                          runs({exited("hook-check", 0)})},
        {full_chain, "assertion failed: !perch.join(\".idle-ready\").exists()" +
                         runs({delivered, chain_checked})}}},
      {"hook_check_leaves_an_idle_ready_folder",
       "hook-check:idle-ready-folder",
       {{clears_idle, ".idle-ready should be cleared by hook-check (agent is busy)" +
                          runs({exited("hook-check", 0)})},
        {full_chain, "assertion failed: !perch.join(\".idle-ready\").exists()" +
                         runs({delivered, chain_checked})}}},
      {"session_cache_written_into_the_perch",
       "hook-check:cache-in-perch",
       {{session_cache, "session cache should be populated after hook-check lookup" +
                            runs({exited("hook-check", 0)})}}},
      {"session_cache_holds_only_the_session_id",
       "hook-check:cache-session-only",
       {{session_cache,
         "session cache should map session_id to kiv_id, got: {\n"
         "  \"test-session-cache-006\": null\n}\n" +
             runs({exited("hook-check", 0)})}}},
      // The cache the tool writes is 46 bytes long; the fault adds a 0xFF after it.
      {"session_cache_is_not_utf8",
       "hook-check:cache-not-utf8",
       {{session_cache, in_home(".zem/kivery/.session-cache") +
                            " is not valid UTF-8 at byte offset 46 (0xFF)" +
                            runs({exited("hook-check", 0)})}}},
      {"row_deleted_instead_of_marked",
       "hook-check:row-deleted",
       {{drains, differs("spool message should be marked delivered after hook-check", 0, 1) +
                     runs({exited("hook-check", 0, drained_output)})}}},
      // The spool shows its counts, never its bytes.
      {"row_left_pending",
       "hook-check:row-pending",
       {{drains,
         differs("spool message should be marked delivered after hook-check", 0, 1) +
             runs({exited("hook-check", 0, drained_output)}),
         Match::exact, "",
         listed_home("msg-agent", "test-session-msg-002",
                     {{"spool.db", "file, {any} bytes, rows: 0 delivered, 1 pending"}})}}},
      {"pending_row_added",
       "hook-check:row-added",
       {{drains, differs("no pending messages should remain after hook-check", 1, 0) +
                     runs({exited("hook-check", 0, drained_output)})}}},
      {"has_messages_left_behind",
       "hook-check:has-messages-kept",
       {{drains, ".has-messages sentinel should be cleared after hook-check drain" +
                     runs({exited("hook-check", 0, drained_output)})},
        {full_chain, "assertion failed: !perch.join(\".has-messages\").exists()" +
                         runs({delivered, chain_checked})}}},
      {"output_without_kiv_messages",
       "hook-check:no-kiv-messages",
       {{drains,
         "hook-check should wrap messages in kiv_messages XML, got: " +
             hook_output("messages", "friend", "Hello from integration test") +
             runs({exited("hook-check", 0,
                          hook_output("messages", "friend", "Hello from integration test"))})}}},
      {"body_in_another_case",
       "hook-check:body-case",
       {{drains,
         "hook-check should include message body in output, got: " +
             hook_output("kiv_messages", "friend", "hELLO FROM INTEGRATION TEST") +
             runs({exited("hook-check", 0,
                          hook_output("kiv_messages", "friend", "hELLO FROM INTEGRATION TEST"))})},
        {full_chain, "hook-check should output the delivered message, got: " +
                         hook_output("kiv_messages", "test-sender", R"(cHAIN TEST MESSAGE\n)") +
                         runs({delivered, exited("hook-check", 0,
                                                 hook_output("kiv_messages", "test-sender",
                                                             R"(cHAIN TEST MESSAGE\n)"))})}}},
      {"no_output",
       "hook-check:no-output",
       {{drains, "hook-check should output hookSpecificOutput JSON, got: " +
                     runs({exited("hook-check", 0)})},
        {full_chain, "hook-check should output the delivered message, got: " +
                         runs({delivered, exited("hook-check", 0)})}}},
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
       {{idle_leaves, differs("inbox message should remain for poll to deliver", 0, 1) +
                          runs({exited("hook-idle", 0)})}}},
      {"inbox_message_duplicated",
       "hook-idle:inbox-duplicated",
       {{idle_leaves, differs("inbox message should remain for poll to deliver", 2, 1) +
                          runs({exited("hook-idle", 0)})}}},
      {"inbox_message_renamed_to_upper_case",
       "hook-idle:inbox-renamed",
       {{idle_leaves, differs("inbox message should remain for poll to deliver", 0, 1) +
                          runs({exited("hook-idle", 0)})}}},
      {"drained_message_printed_again",
       "hook-idle:drained-printed",
       {{full_chain,
         "hook-idle should NOT re-output already drained messages" +
             runs({delivered, chain_checked, exited("hook-idle", 0, chain_output)}),
         Match::exact, ""}}},
      {"hook_idle_does_not_set_idle_ready",
       "hook-idle:idle-ready-unset",
       {{idle_sets, ".idle-ready should be set by hook-idle" + runs({exited("hook-idle", 0)})},
        {idle_leaves,
         ".idle-ready should be set after hook-idle completes" + runs({exited("hook-idle", 0)})},
        {full_chain, ".idle-ready should be set after hook-idle" +
                         runs({delivered, chain_checked, exited("hook-idle", 0)})}}},
      {"deliver_fails_with_invalid_utf8_on_stderr",
       "deliver:fail-invalid-utf8",
       // The report carries deliver's whole standard error already: no excerpt repeats it.
       {{full_chain,
         differs("deliver should exit 0, stderr: " + invalid_stderr, 1, 0) +
             runs({exited("deliver", 1, "", 43)}),
         Match::exact, ""}}},
      // Nothing after a NUL is lost: the captured text shows it as U+2400, and the values follow.
      {"hook_check_prints_utf16",
       "hook-check:utf16-output",
       {{no_messages,
         "hook-check with no messages should produce empty stdout, got: a\u2400b\u2400\n\u2400" +
             runs({exited("hook-check", 0, "a\0b\0\n\0"sv)}),
         Match::exact, ""}}},
      {"deliver_fails_with_a_nul_on_stderr",
       "deliver:fail-nul",
       {{full_chain,
         differs("deliver should exit 0, stderr: kiv deliver: cannot store the message\u2400: "
                 "disk full\n",
                 1, 0) +
             runs({exited("deliver", 1, "", 50)}),
         Match::exact, ""}}},
      {"deliver_fails_with_empty_stderr",
       "deliver:fail-silent",
       {{full_chain,
         differs("deliver should exit 0, stderr: ", 1, 0) + runs({exited("deliver", 1)}),
         Match::exact, ""}}},
      {"deliver_does_not_set_has_messages",
       "deliver:has-messages-unset",
       {{full_chain, ".has-messages should be set after deliver" + runs({delivered})}}},
      {"tool_closes_stdin_and_exits",
       "*:close-stdin",
       {{full_chain, ".has-messages should be set after deliver" + runs({delivered})},
        {clears_idle, ".idle-ready should be cleared by hook-check (agent is busy)" +
                          runs({exited("hook-check", 0)})},
        {drains, "hook-check should output hookSpecificOutput JSON, got: " +
                     runs({exited("hook-check", 0)})},
        {idle_leaves,
         ".idle-ready should be set after hook-idle completes" + runs({exited("hook-idle", 0)})},
        {idle_sets, ".idle-ready should be set by hook-idle" + runs({exited("hook-idle", 0)})},
        {session_cache, "session cache should be populated after hook-check lookup" +
                            runs({exited("hook-check", 0)})}}},
      {.name = "hook_idle_hangs",
       .fault = "hook-idle:hang",
       .failures = {{idle_sets, "hook-idle did not finish within 2 s" +
                                    runs({stopped("hook-idle", "time limit")})}},
       .only = {std::string(idle_sets)},
       .within = 10s},
      // The five cases that run hook-check; each waits for its own time limit, and in a parallel
      // run they wait together.
      {.name = "every_hook_check_hangs",
       .fault = "hook-check:hang",
       .failures = {{full_chain, "hook-check did not finish within 2 s" +
                                     runs({delivered, stopped("hook-check", "time limit")})},
                    {clears_idle, hung_check},
                    {drains, hung_check},
                    {no_messages, hung_check},
                    {session_cache, hung_check}},
       .only = {std::string(full_chain), std::string(clears_idle), std::string(drains),
                std::string(no_messages), std::string(session_cache)}},
      {.name = "background_process_holds_stdout",
       .fault = "hook-check:background",
       .failures = {{no_messages, hung_check}},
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
       .failures = {{no_messages,
                     "hook-check wrote more than 64 MiB to standard output" +
                         runs({stopped("hook-check", "output limit of stdout")}),
                     Match::exact, ""}},
       .only = {std::string(no_messages)},
       .suite = unhurried_faulty_suite,
       .within = 60s},
      {.name = "hook_check_writes_standard_error_without_end",
       .fault = "hook-check:endless-stderr",
       .failures = {{no_messages,
                     "hook-check wrote more than 1 MiB to standard error" +
                         runs({stopped("hook-check", "output limit of stderr", 1 << 20)}),
                     Match::exact,
                     "\n\n--- standard error of the last tool run (hook-check, last 4 KiB) ---\n" +
                         std::string(4096, 'e')}},
       .only = {std::string(no_messages)},
       .suite = capped_faulty_suite,
       .within = 60s},
      {.name = "read_only_tree_left_in_the_home",
       .fault = "*:read-only-tree",
       .failures = {},
       .leaves_in_home = true,
       .unprivileged = true},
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
      // Few levels of long names: Wine makes each folder of a deep chain slowly.
      {.name = "long_chain_left_in_the_home",
       .fault = "*:long-chain",
       .failures = {},
       .only = {std::string(no_messages)},
       .leaves_in_home = true},
  };
#else
  std::vector<Row> platform_rows = {
      {"killed_by_sigkill", "*:sigkill", every_first_exit_check(-9)},
      {"killed_by_sigsegv", "*:sigsegv", every_first_exit_check(-11)},
      {.name = "symbolic_link_to_an_outside_folder",
       .fault = "*:symlink",
       .failures = {},
       .leaves_in_home = true},
      // One case: the chain costs seconds to make and to remove on a slow disk. POSIX only: Wine
      // resolves the full path of each new folder one component at a time, and a chain of 3000
      // takes the tool minutes to make there.
      {.name = "deep_chain_left_in_the_home",
       .fault = "*:deep-chain",
       .failures = {},
       .only = {std::string(no_messages)},
       .leaves_in_home = true},
      {.name = "temporary_folder_missing",
       .fault = "",
       .failures = every_case_without_home(
           "cannot use the temporary folder {temp}/missing: No such file or directory"),
       .temp = Temp::missing},
      // The link is shown with its target, never followed: nothing of the outside folder shows.
      {.name = "failed_case_lists_its_home_with_a_link_out_of_it",
       .fault = "hook-idle:symlink-exit3",
       .failures = {{idle_sets,
                     differs("hook-idle should always exit 0", 3, 0) +
                         runs({exited("hook-idle", 3)}),
                     Match::exact, "",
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
       .failures = every_first_start(
           not_executable_tool,
           "Permission denied; the file is not executable (no run bit is set): chmod +x " +
               std::string(not_executable_tool)),
       .suite = not_executable_suite},
      {.name = "tool_is_a_folder",
       .fault = "",
       .failures =
           every_first_start(folder_tool, "Permission denied; it is a folder, not a program"),
       .suite = folder_suite},
      // A script that exists but whose interpreter cannot run: the report says why after the
      // system's own text.
      {.name = "script_with_crlf_line_endings",
       .fault = "",
       .failures = every_first_start(
           crlf_script_tool,
           "No such file or directory; the script's #! line ends in a carriage return (CRLF line "
           "endings), so the system looks for the interpreter \"/bin/sh\u240D\", which does not "
           "exist: save the script with LF line endings"),
       .suite = crlf_script_suite},
      {.name = "script_interpreter_not_executable",
       .fault = "",
       .failures =
           every_first_start(interpreter_not_executable_tool,
                             "Permission denied; the script's #! line names the "
                             "interpreter \"" +
                                 std::string(not_executable_tool) + "\", which is not executable"),
       .suite = interpreter_not_executable_suite},
  };
#ifdef __linux__
  // Out of the tool's process group, the helper still comes back to the run as an orphan. Other
  // POSIX systems end the tool's process group only.
  platform_rows.push_back({.name = "helper_in_a_session_of_its_own_writes_into_the_home_later",
                           .fault = "hook-check:late-helper-setsid",
                           .failures = {},
                           .leaves_background = true});
  // A tool may signal its parent, the process that watches its run: a catchable signal changes
  // no verdict; a stop or a kill fails the run at its wait, and all of the run still ends.
  for (const auto& [name, fault] : parent_signal_rows) {
    platform_rows.push_back({.name = name, .fault = fault, .failures = {}});
  }
  // The hook-check run whose watching process the tool stopped or killed.
  const std::string not_waited_on =
      "hook-check  could not be waited on  {ms} ms  stdout not kept  stderr 0 bytes";
  platform_rows.push_back(
      {.name = "tool_stops_its_parent",
       .fault = "hook-check:signal-parent-stop",
       .failures = {{no_messages,
                     "failed to wait on hook-check: the run's watching process was stopped by "
                     "signal 19" +
                         runs({not_waited_on})}},
       .only = {std::string(no_messages)},
       .within = 10s});
  platform_rows.push_back(
      {.name = "tool_kills_its_parent_after_leaving_a_helper_in_a_session_of_its_own",
       .fault = "hook-check:kill-parent-after-setsid-helper",
       .failures = {{no_messages,
                     "failed to wait on hook-check: the run's watching process was killed by "
                     "signal 9" +
                         runs({not_waited_on})}},
       .only = {std::string(no_messages)},
       .leaves_background = true,
       .within = 10s});
  // A storm of processes in sessions of their own, each starting more, under a process limit of
  // the unprivileged user: the run still ends within a second or so, and everything with it.
  // Not in sanitized builds: there each of the storm's processes costs several times as much, and
  // on two cores the storm takes so much of the processor that the passes ending it run out of
  // their second (the case then fails naming the processes: the limit the README states).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  platform_rows.push_back({.name = "tool_leaves_a_storm_of_processes_in_sessions_of_their_own",
                           .fault = "hook-check:storm",
                           .failures = {},
                           .only = {std::string(no_messages)},
                           .within = 10s,
                           .unprivileged = true});
#endif
  // Relays of processes in sessions of their own, whose ids change all the time: the run still
  // ends at once, and everything with it.
  platform_rows.push_back({.name = "tool_leaves_relays_of_processes_in_sessions_of_their_own",
                           .fault = "hook-check:relay-storm",
                           .failures = {},
                           .only = {std::string(no_messages)},
                           .within = 10s});
  // A helper whose main thread ended alone reads as a zombie in /proc, yet another of its threads
  // runs on: the run's end kills it by its id and waits until it is reaped, by the fork gate as an
  // unprivileged user and through the run's control group as the superuser (whose kill of the
  // whole group does not end it).
  for (const bool unprivileged : {true, false}) {
    platform_rows.push_back(
        {.name = unprivileged ? "helper_whose_main_thread_ended_alone_as_an_unprivileged_user"
                              : "helper_whose_main_thread_ended_alone",
         .fault = "hook-check:lone-thread",
         .failures = {},
         .only = {std::string(no_messages)},
         .leaves_background = true,
         .unprivileged = unprivileged});
  }
  // Where nothing stops a run's processes from starting others, the end finds and kills them pass
  // by pass (a helper that left the tool's session included).
  platform_rows.push_back({.name = "helper_in_a_session_of_its_own_is_ended_by_process_passes",
                           .fault = "hook-check:late-helper-setsid",
                           .failures = {},
                           .leaves_background = true,
                           .unprivileged = true,
                           .without_fork_gate = true});
  // A process the tool's user cannot kill, as a set-user-ID program that became the superuser
  // is, holds neither the run nor the suite: the case fails naming it a second or two after the
  // tool exited, long before the process's minute of sleep is over. As an unprivileged user, whose
  // signals it refuses (the superuser may kill any process), and without the fork gate, behind
  // which no program gains rights.
  platform_rows.push_back(
      {.name = "tool_leaves_a_process_it_cannot_kill",
       .fault = "hook-check:unkillable",
       .failures = {{no_messages,
                     "processes the run started may outlive it: {any} (" +
                         std::string(sleeper_name) + ")" +
                         runs({"hook-check  exit 0, left processes that may outlive it  {ms} ms  "
                               "stdout 0 bytes  stderr 0 bytes"}),
                     Match::pattern}},
       .only = {std::string(no_messages)},
       .within = 15s,
       .unprivileged = true,
       .leaves_unkillable = true,
       .without_fork_gate = true});
  // Each run has its own watcher: a tool that lowers the limits of its parent and of the
  // watcher waiting for the next run changes no verdict. One case, whose three runs follow each
  // other: the watcher of a run going on beside it is the tool's to harm, as any process of its
  // user.
  platform_rows.push_back({.name = "tool_lowers_the_limits_of_its_parent_and_the_waiting_watchers",
                           .fault = "*:lower-watcher-limits",
                           .failures = {},
                           .only = {std::string(full_chain)}});
  // The suite's process is closed to its tools: a tool of its user can open neither its
  // descriptors (its pipes, its terminal) nor its memory through /proc.
  platform_rows.push_back({.name = "tool_reaches_into_the_suite",
                           .fault = "*:reach-into-the-suite",
                           .failures = {},
                           .unprivileged = true});
  // A watcher stopped while it waits is replaced, and the suite still ends.
  platform_rows.push_back({.name = "tool_stops_the_waiting_watchers",
                           .fault = "*:stop-sibling-watchers",
                           .failures = {},
                           .only = {std::string(no_messages)},
                           .within = 30s});
#endif
  for (Row& row : hostile_home_rows()) platform_rows.push_back(std::move(row));
#endif
  rows.insert(rows.end(), platform_rows.begin(), platform_rows.end());
  return rows;
}
std::string_view suite_of(const Row& row) {
  const bool waits = std::any_of(row.failures.begin(), row.failures.end(), [](const Expected& e) {
    return e.report.find("did not finish within") != std::string::npos;
  });
  return row.suite == faulty_suite && !waits ? unhurried_faulty_suite : row.suite;
}

}  // namespace fault_matrix
