// The seven hook-chain cases. Each builds its own home, seeds it as its scenario needs, runs the
// kiv tool and checks what it printed and left behind; the first failed check ends the case, and
// everything it holds is released by scope, the home last.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "fixtures/files.hpp"
#include "fixtures/home.hpp"
#include "fixtures/home_files.hpp"
#include "fixtures/inbox.hpp"
#include "fixtures/spool.hpp"
#include "fixtures/system.hpp"
#include "registry.hpp"
#include "text.hpp"
#include "tool/tool_run.hpp"

namespace hook_chain {
namespace {

// Builds the path without touching the disk, so session_cache_populated_on_lookup can use the same
// value to prove the file absent before the run and to read it afterwards.
std::filesystem::path session_cache_path(const std::filesystem::path& home) {
  return home / names::zem / names::kivery / names::session_cache;
}

// Each case's tool calls, in the order it makes them. A kept home's report names those a failed
// case never got to; a test holds each row against the calls a passing run of its case makes.
struct CaseCalls {
  // Has to equal the case's identifier letter for letter: plan_calls matches on this text, and the
  // compiler does not check it.
  std::string_view name;
  std::vector<PlannedCall> calls;
};

// The table is built on the first call and shared by all later ones, so callers can hold the
// reference without copying the rows.
const std::vector<CaseCalls>& case_calls() {
  // The session ids, agent, sender and message text here repeat the literals in the case bodies.
  // Change both together: "test-session-msg-002", for one, stands in its row, in create_perch and
  // in run_hook_check.
  static const std::vector<CaseCalls> table{
      {"hook_check_no_messages_returns_empty", {hook_check_call("test-session-empty-001")}},
      {"hook_check_drains_pending_message", {hook_check_call("test-session-msg-002")}},
      {"hook_check_clears_idle_ready", {hook_check_call("test-session-idle-003")}},
      {"hook_idle_sets_idle_ready", {hook_idle_call("test-session-idle-004")}},
      {"hook_idle_leaves_messages_for_poll", {hook_idle_call("test-session-idle-drain-005")}},
      {"session_cache_populated_on_lookup", {hook_check_call("test-session-cache-006")}},
      {"full_hook_chain_deliver_check_idle",
       {deliver_call("chain-agent", "test-sender", "Chain test message\n"),
        hook_check_call("test-session-chain-007"), hook_idle_call("test-session-chain-007")}},
  };
  return table;
}

// Tells the case's report which calls the case `name` is about to make against `home`.
void plan_calls(const TempHome& home, std::string_view name) {
  // A name that matches no row plans nothing and raises no error, so a renamed case needs its row
  // renamed too.
  for (const CaseCalls& row : case_calls()) {
    if (row.name == name) plan_tool_calls(home.path(), row.calls);
  }
}

HOOK_CHAIN_CASE(hook_check_no_messages_returns_empty) {
  const TempHome home = setup_home();
  // Planned before create_perch, so that when the fixture itself fails, the call that was never
  // reached is already known to the report.
  plan_calls(home, "hook_check_no_messages_returns_empty");
  create_perch(home.path(), "empty-agent", "test-session-empty-001");

  const HookRun run = run_hook_check(home.path(), "test-session-empty-001");

  check_eq(run.exit_code, 0, "hook-check should always exit 0");
  // Trimmed first, so a lone newline still counts as empty; the report shows the output untrimmed.
  // The hook-idle case is stricter and compares the raw text.
  check(trim_white_space(run.stdout_text).empty(),
        "hook-check with no messages should produce empty stdout, got: ", run.stdout_text);
}

HOOK_CHAIN_CASE(hook_check_drains_pending_message) {
  const TempHome home = setup_home();
  plan_calls(home, "hook_check_drains_pending_message");
  const auto perch = create_perch(home.path(), "msg-agent", "test-session-msg-002");
  const auto spool = spool_path(perch);
  {
    // The inner block ends this connection's scope before the tool starts, so the suite does not
    // hold the spool open while hook-check works on it.
    const SpoolConnection connection = open_spool(spool);
    create_spool_schema(connection);
    seed_pending_message(connection);
  }
  // The message was seeded straight into the spool, so the marker is set by hand. Without it the
  // later check that hook-check clears the marker would pass with nothing to clear.
  write_file(perch / names::has_messages, "");

  const HookRun run = run_hook_check(home.path(), "test-session-msg-002");

  check_eq(run.exit_code, 0, "hook-check should always exit 0");
  // These three checks search for substrings and do not parse the output, so its layout may change
  // freely. The body searched for has to stay in step with what seed_pending_message stores.
  check(contains(run.stdout_text, "hookSpecificOutput"),
        "hook-check should output hookSpecificOutput JSON, got: ", run.stdout_text);
  check(contains(run.stdout_text, "Hello from integration test"),
        "hook-check should include message body in output, got: ", run.stdout_text);
  check(contains(run.stdout_text, "kiv_messages"),
        "hook-check should wrap messages in kiv_messages XML, got: ", run.stdout_text);
  check(!path_exists(perch / names::has_messages),
        ".has-messages sentinel should be cleared after hook-check drain");

  // Opened afresh after the tool has exited, to count what it left in the spool. Both counts
  // matter: a tool that added a delivered row but kept the pending one would pass the first check
  // (1 delivered) and fail the second (1 pending instead of 0).
  const SpoolConnection connection = read_spool(home, spool);
  check_eq(count_messages(connection, 1), 1,
           "spool message should be marked delivered after hook-check");
  check_eq(count_messages(connection, 0), 0, "no pending messages should remain after hook-check");
}

HOOK_CHAIN_CASE(hook_check_clears_idle_ready) {
  const TempHome home = setup_home();
  plan_calls(home, "hook_check_clears_idle_ready");
  const auto perch = create_perch(home.path(), "idle-agent", "test-session-idle-003");
  write_file(perch / names::idle_ready, "");
  // Proves the marker is there before the run, so its absence afterwards can be put down to
  // hook-check.
  check(path_exists(perch / names::idle_ready), idle_ready_exists_default);

  const HookRun run = run_hook_check(home.path(), "test-session-idle-003");

  check_eq(run.exit_code, 0);
  check(!path_exists(perch / names::idle_ready),
        ".idle-ready should be cleared by hook-check (agent is busy)");
}

HOOK_CHAIN_CASE(hook_idle_sets_idle_ready) {
  const TempHome home = setup_home();
  plan_calls(home, "hook_idle_sets_idle_ready");
  const auto perch = create_perch(home.path(), "idle-set-agent", "test-session-idle-004");
  // The reverse precondition: if create_perch left the marker behind, finding it after the run
  // would say nothing about hook-idle.
  check(!path_exists(perch / names::idle_ready), idle_ready_absent_default);

  const HookRun run = run_hook_idle(home.path(), "test-session-idle-004");

  check_eq(run.exit_code, 0, "hook-idle should always exit 0");
  check(path_exists(perch / names::idle_ready), ".idle-ready should be set by hook-idle");
}

HOOK_CHAIN_CASE(hook_idle_leaves_messages_for_poll) {
  const TempHome home = setup_home();
  plan_calls(home, "hook_idle_leaves_messages_for_poll");
  const auto perch = create_perch(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
  // Here the message is a file in the inbox, not a spool row as in
  // hook_check_drains_pending_message, and its name is made from the current time.
  const auto message = perch / names::inbox / inbox_message_name(precise_now());
  write_file(message, late_message_text);

  const HookRun run = run_hook_idle(home.path(), "test-session-idle-drain-005");

  check_eq(run.exit_code, 0);
  // Compared untrimmed, so even a single newline on stdout fails the case.
  check(run.stdout_text.empty(),
        "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ",
        run.stdout_text);
  // An exact count catches both a message taken (0) and an entry added (2).
  check_eq(count_message_entries(home, perch / names::inbox), std::size_t{1},
           "inbox message should remain for poll to deliver");
  // The marker is expected although a message is still waiting: unread mail does not keep the
  // agent from being idle.
  check(path_exists(perch / names::idle_ready),
        ".idle-ready should be set after hook-idle completes");
}

HOOK_CHAIN_CASE(session_cache_populated_on_lookup) {
  const TempHome home = setup_home();
  plan_calls(home, "session_cache_populated_on_lookup");
  create_perch(home.path(), "cache-agent", "test-session-cache-006");
  const auto cache = session_cache_path(home.path());
  // Rules out a cache made by the setup, so the file found below comes from the hook-check run.
  check(!path_exists(cache), "session cache should not pre-exist");

  const HookRun run = run_hook_check(home.path(), "test-session-cache-006");

  check_eq(run.exit_code, 0);
  // Checked before the read, so a missing cache is reported with this message and not as a failed
  // read.
  check(path_exists(cache), "session cache should be populated after hook-check lookup");
  const std::string text = read_home_text(home, cache, session_cache_read_limit);
  check(contains(text, "test-session-cache-006"),
        "session cache should contain the session_id, got: ", text);
  check(contains(text, "cache-agent"),
        "session cache should map session_id to kiv_id, got: ", text);
}

HOOK_CHAIN_CASE(full_hook_chain_deliver_check_idle) {
  const TempHome home = setup_home();
  plan_calls(home, "full_hook_chain_deliver_check_idle");
  // All three runs share this perch, and each starts from what the one before left: deliver sets
  // .has-messages, hook-check prints the message and clears the marker, hook-idle then sets
  // .idle-ready. The order of the runs is part of the test.
  const auto perch = create_perch(home.path(), "chain-agent", "test-session-chain-007");

  // The tool places the message itself, with no seeding by the suite, so this covers the real path
  // from deliver to hook-check. Its stderr goes into the report because the exit code alone would
  // not explain a failure.
  const HookRun delivered =
      run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
  check_eq(delivered.exit_code, 0, "deliver should exit 0, stderr: ", delivered.stderr_text);
  check(path_exists(perch / names::has_messages), ".has-messages should be set after deliver");

  const HookRun checked = run_hook_check(home.path(), "test-session-chain-007");
  check_eq(checked.exit_code, 0);
  // The delivered text ends in a newline that the search leaves out, so the match holds whether
  // the output carries the newline raw, escaped or not at all.
  check(contains(checked.stdout_text, "Chain test message"),
        "hook-check should output the delivered message, got: ", checked.stdout_text);
  // Both absences have to be tested between the two hook runs: once hook-idle has run, .idle-ready
  // is expected to exist.
  check(!path_exists(perch / names::has_messages), has_messages_absent_default);
  check(!path_exists(perch / names::idle_ready), idle_ready_absent_default);

  const HookRun idled = run_hook_idle(home.path(), "test-session-chain-007");
  check_eq(idled.exit_code, 0);
  // Looks only for the old message; unlike hook_idle_leaves_messages_for_poll, this case does not
  // require stdout to be empty.
  check(!contains(idled.stdout_text, "Chain test message"),
        "hook-idle should NOT re-output already drained messages");
  check(path_exists(perch / names::idle_ready), ".idle-ready should be set after hook-idle");
}

}  // namespace

std::vector<CaseEntry> hook_chain_cases() {
  // A case defined above but not entered here is not returned to the caller. A new case needs its
  // definition, this entry and a row in case_calls.
  std::vector<CaseEntry> cases{
      HOOK_CHAIN_ENTRY(hook_check_no_messages_returns_empty),
      HOOK_CHAIN_ENTRY(hook_check_drains_pending_message),
      HOOK_CHAIN_ENTRY(hook_check_clears_idle_ready),
      HOOK_CHAIN_ENTRY(hook_idle_sets_idle_ready),
      HOOK_CHAIN_ENTRY(hook_idle_leaves_messages_for_poll),
      HOOK_CHAIN_ENTRY(session_cache_populated_on_lookup),
      HOOK_CHAIN_ENTRY(full_hook_chain_deliver_check_idle),
  };
  // Sorting makes the order independent of the list above: full_hook_chain_deliver_check_idle is
  // entered last but comes out first.
  std::sort(cases.begin(), cases.end(),
            [](const CaseEntry& a, const CaseEntry& b) { return a.name < b.name; });
  return cases;
}

}  // namespace hook_chain
