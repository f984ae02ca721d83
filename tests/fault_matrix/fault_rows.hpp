// The rows of the fault matrix: the suite build each row runs, the misbehaviour it switches on in
// faulty_kiv, the cases it runs and the failures it expects. fault_matrix_test checks every
// verdict; parallel_verdicts_test runs every row once more, serially and in parallel.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fault_matrix_paths.hpp"

namespace fault_matrix {

inline constexpr std::string_view no_messages = "hook_check_no_messages_returns_empty";
inline constexpr std::string_view drains = "hook_check_drains_pending_message";
inline constexpr std::string_view clears_idle = "hook_check_clears_idle_ready";
inline constexpr std::string_view idle_sets = "hook_idle_sets_idle_ready";
inline constexpr std::string_view idle_leaves = "hook_idle_leaves_messages_for_poll";
inline constexpr std::string_view session_cache = "session_cache_populated_on_lookup";
inline constexpr std::string_view full_chain = "full_hook_chain_deliver_check_idle";

// The name of the set-user-ID copy of setuid_sleeper, which /proc shows for its process.
inline constexpr std::string_view sleeper_name = "setuid_sleeper";

inline constexpr std::string_view excerpt_separator =
    "\n\n--- standard error of the last tool run (";
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr std::string_view home_mark = "{home}";
inline constexpr std::string_view any_mark = "{any}";
inline constexpr std::string_view outside_mark = "{outside}";
inline constexpr std::string_view temp_mark = "{temp}";

// pattern: the whole report, with each "{any}" standing for any run of characters.
enum class Match { exact, contains, pattern };

// The TMPDIR a row's suite runs with: the row's temporary folder by its absolute path, "." with
// that folder as the working folder, or a folder inside it that does not exist.
enum class Temp { absolute, dot, missing };

struct Expected {
  std::string_view test;
  // The report up to any standard-error excerpt: the failed check's message and the lines of the
  // case's tool runs, each run's duration shown as "{ms}". "{home}" stands for the case's home,
  // whose name is random, and "{temp}" for the row's temporary folder.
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
  // Permission bits matter: when the tests run as the superuser, whom they do not stop, the suite
  // runs as an unprivileged user (POSIX).
  bool unprivileged = false;
  // The tool leaves a process its user cannot end: a set-user-ID copy of setuid_sleeper that the
  // tests make and end as the superuser, and without which the row is skipped (Linux).
  bool leaves_unkillable = false;
  // The suite runs where no seccomp filter may be installed, so that its runs end by process
  // passes alone, without the fork gate (Linux, an unprivileged row run by the superuser).
  bool without_fork_gate = false;
  // The suite runs with its address space capped at memory_cap_mib (POSIX, not in sanitized
  // builds, whose runtimes reserve far more address space than they use).
  bool memory_capped = false;
};

// The cap of a memory_capped row: several times what the suite takes with a case or two, and far
// less than the fault would make it take were reads below the home not bounded.
inline constexpr std::size_t memory_cap_mib = 256;

// Failing rows show their name, not their bytes.
void PrintTo(const Row& row, std::ostream* out);

// Every row of this platform.
std::vector<Row> rows();

// The suite build a row runs on: the row's own, or, for a row that does not wait for the time
// limit, the same tool with time to spare. A sanitized build of the tool on a busy machine can
// take longer than the 2 s that only the hanging rows need.
std::string_view suite_of(const Row& row);

}  // namespace fault_matrix
