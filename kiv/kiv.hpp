// The kiv tool: hooks that hand an agent its pending messages, and delivery into a perch.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kiv/io.hpp"
#include "kiv/messages.hpp"
#include "kiv/paths.hpp"
#include "kiv/session.hpp"
#include "kiv/spool.hpp"

namespace kiv {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

std::string usage_text();

// The hook-check work on a known perch: clears .idle-ready, gathers pending spool rows (by id,
// expired rows skipped) and inbox messages (by name), writes them through out, and only when
// that succeeded marks the rows delivered, removes the inbox files and clears .has-messages.
// Writes nothing when nothing is pending. The spool stays locked (BEGIN IMMEDIATE) from
// reading the rows to the commit. Problems go to warn; nothing is thrown for spool trouble.
void check_perch(const std::filesystem::path& perch, const Writer& out, const Warn& warn);

// Hooks read the payload from input, find the perch of the session and always return 0.
int hook_check(const Env& env, const Streams& io);
int hook_idle(const Env& env, const Streams& io);

// Stores the body read from input as a pending spool row for agent and flags .has-messages.
// Returns 2 for an invalid id or a missing perch, 1 for other failures, 0 on success.
int deliver(std::string_view agent, std::string_view sender, const Env& env, const Streams& io);

// args are the command and its arguments, without the program name.
int run_kiv(std::span<const std::string> args, const Env& env, const Streams& io);

// Process entry point: prepares the process (a closed reader shows up as a failed write, the
// standard streams carry bytes unchanged) and runs with its arguments, environment and
// standard streams.
int run_kiv(int argc, char** argv);

}  // namespace kiv
