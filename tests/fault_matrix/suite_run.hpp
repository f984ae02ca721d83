// Running a build of the suite as a child and reading its verdicts from GoogleTest's JSON report.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/process.hpp"

namespace fault_matrix {

// The variable a program's temporary folder comes from.
#ifdef _WIN32
inline constexpr const char* temp_variable = "TMP";
#else
inline constexpr const char* temp_variable = "TMPDIR";
#endif

// The seven cases, in the order the suite registers them (by name).
inline const std::vector<std::string> all_cases = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup",
};

struct SuiteRun {
  hook_chain::ProcessResult process;
  nlohmann::json report;  // null when the suite wrote none
  std::chrono::steady_clock::duration elapsed{};
};

// Runs `suite` with `arguments` and --gtest_output=json:<report_file>, the variables of
// `environment` set on top of this process's. A suite that runs for more than a minute is ended.
SuiteRun run_suite(const std::filesystem::path& suite, std::vector<std::string> arguments,
                   std::vector<std::pair<std::string, std::string>> environment,
                   const std::filesystem::path& report_file);

// Every case the report shows, with the texts of its failures. A case that passed has none.
std::map<std::string, std::vector<std::string>> case_failures(const nlohmann::json& report);

// Each run of digits between `before` and `after` in `text` becomes `with`.
void replace_numbers(std::string& text, std::string_view before, std::string_view after,
                     std::string_view with);

// `text` with each run's duration in the tool-run lines of its reports ("  <digits> ms") shown as
// "  {ms} ms": the one part of those lines that differs from run to run.
std::string blank_run_durations(std::string text);

// The names in a folder, sorted; a folder that cannot be listed shows as one "<error>" entry.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

// Whether any user may run `program`: it and every folder above it grant others their execute
// bit. A clone below a closed folder (a home of mode 700, say) keeps the unprivileged user out.
bool others_may_run(const std::filesystem::path& program);

}  // namespace fault_matrix
