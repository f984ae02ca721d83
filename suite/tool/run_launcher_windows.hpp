// Windows only: what the suite and its run launcher say to each other. The launcher is a program
// of its own (run_launcher_windows.cpp), started once for a run of jobs with a console of its own
// without a window; it starts each tool the suite asks for, and each tool takes that console, so
// no run pays for a console of its own. Requests come on the launcher's standard input, replies go
// to its standard output, one after the other, in the layout below (both ends are the same build).
#pragma once

#include <cstdint>

namespace hook_chain {

// The launcher's one argument; without it the program says what it is and exits 2.
inline constexpr char run_launcher_argument[] = "--serve-hook-chain-runs";

inline constexpr std::uint32_t launch_request_magic = 0x4C524348;  // "HCRL"

// Written once by the launcher when it is ready, before it reads its first request. Under Wine the
// launcher starts its console's host itself as it starts, and that host inherits every inheritable
// handle the launcher holds at that moment: the suite copies a child's streams into the launcher
// only after this word, so that nothing but the child ever holds them.
inline constexpr std::uint32_t launcher_ready = 0x59444552;  // "REDY"

// Followed by the program, the command line and the environment block, in UTF-16, of the lengths
// given (in characters, each without an ending NUL except the block's own).
struct LaunchRequest {
  std::uint32_t magic = launch_request_magic;
  std::uint32_t program_chars = 0;
  std::uint32_t command_line_chars = 0;
  std::uint32_t environment_chars = 0;
  // The child's standard input, output and error: inheritable handles the suite copied into the
  // launcher, which the launcher closes once the child has them.
  std::uint64_t streams[3] = {};
};

// The most characters a request's texts may hold together; a request that says more is refused.
inline constexpr std::uint32_t launch_request_chars_limit = 1u << 20;

struct LaunchReply {
  // 0 when the child was created, suspended; otherwise the Windows error that refused it.
  std::uint32_t error = 0;
  // Nonzero when the launcher's console was left in a state it cannot put right: the launcher
  // takes no more requests and exits after this reply.
  std::uint32_t retiring = 0;
  // The child's process and thread handles in the launcher, which the suite moves to itself.
  std::uint64_t process = 0;
  std::uint64_t thread = 0;
};

}  // namespace hook_chain
