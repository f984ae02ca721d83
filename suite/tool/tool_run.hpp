// The three ways a case runs the kiv tool. Each runs it once as a child process against the
// case's home and returns what it printed and how it ended; a run that cannot be carried out
// fails the case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// The captured result of one run. The texts are named after the streams, with a suffix: the C
// runtime may define `stdout` and `stderr` as macros.
struct HookRun {
  std::string stdout_text;  // every byte written, decoded as UTF-8 (invalid parts become U+FFFD)
  std::string stderr_text;
  std::int32_t exit_code = 0;  // negative signal number for a child ended by a signal
};

// One call of the tool as a case makes it: the subcommand, the arguments after it, the bytes on
// its standard input and, for the hooks, the session id it gets in KIV_SESSION_ID.
struct PlannedCall {
  std::string subcommand;
  std::vector<std::string> arguments;
  std::string input;
  std::optional<std::string> session_id;
};

// The calls run_hook_check, run_hook_idle and run_deliver make.
PlannedCall hook_check_call(std::string_view session_id);
PlannedCall hook_idle_call(std::string_view session_id);
PlannedCall deliver_call(std::string_view agent_id, std::string_view sender_id,
                         std::string_view body);

// Tells the case on this thread which calls it is about to make against `home`, in order, so
// that the report of a kept home can list those it never got to after those it made. No-op
// unless failed homes are kept.
void plan_tool_calls(const std::filesystem::path& home, const std::vector<PlannedCall>& calls);

HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id);
HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id);
HookRun run_deliver(const std::filesystem::path& home, std::string_view agent_id,
                    std::string_view sender_id, std::string_view body);

}  // namespace hook_chain
