// The three ways a case runs the kiv tool. Each runs it once as a child process against the
// case's home and returns what it printed and how it ended; a run that cannot be carried out
// fails the case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// The captured result of one run. The texts are named after the streams, with a suffix: the C
// runtime may define `stdout` and `stderr` as macros.
struct HookRun {
  std::string stdout_text;  // every byte written, decoded as UTF-8 (invalid parts become U+FFFD)
  std::string stderr_text;
  std::int32_t exit_code = 0;  // negative signal number for a child ended by a signal
};

HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id);
HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id);
HookRun run_deliver(const std::filesystem::path& home, std::string_view agent_id,
                    std::string_view sender_id, std::string_view body);

}  // namespace hook_chain
