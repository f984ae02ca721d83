// The JSON documents the suite writes: the hook payload on the tool's standard input.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

// {"session_id":"<id>"} for hook-check.
std::string hook_check_payload(std::string_view session_id);

// {"session_id":"<id>","hook_event_name":"Stop"} for hook-idle.
std::string hook_idle_payload(std::string_view session_id);

}  // namespace hook_chain
