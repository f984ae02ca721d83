// The fixed facts about the kiv tool the suite drives: where its executable is, how long one run
// of it may take and how much it may write. All are fixed when the suite is built (see the
// generated tool_config.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hook_chain {

// Absolute path of the tool's executable.
extern const std::string_view tool_path;

// How long one tool run may take before the suite ends it and fails the case; zero means no limit.
extern const std::chrono::seconds run_time_limit;

// How many MiB one tool run may write to each of standard output and standard error before the
// suite ends it and fails the case; zero means no limit.
extern const std::uint32_t run_output_limit_mib;

// tool_path with every backslash turned into a forward slash, as the agent host's settings hold it.
std::string settings_path();

}  // namespace hook_chain
