// Windows only: the suite's side of the run launcher (run_launcher_windows.hpp), the program that
// creates the tools on a console they share. A run takes a launcher no other run uses, or starts
// one, and gives it back when the run has ended.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tool/handle_windows.hpp"

namespace hook_chain {

// A start that fails with ERROR_INTERNAL_ERROR: the new process ended while the system was still
// preparing it, before any code of the program ran (Wine does this now and then on a loaded
// machine). Tools and launchers are created suspended, so nothing of the program has run yet, and
// the start is tried again, a tool's with fresh pipes, a few times at most; any other error fails
// the start at once. A launcher that fails is replaced, once.
inline constexpr int start_attempts = 3;
inline constexpr std::chrono::milliseconds start_retry_pause{20};

class RunLauncher;

// Starts launchers, with their consoles, until `count` wait for a run, so that a run's time does
// not pay for them. Throws ProcessError (RunEnd::not_started).
void prepare_launchers(std::size_t count);

// A launcher for the length of one run, given back when the run has ended.
class LauncherLease {
 public:
  LauncherLease();
  LauncherLease(const LauncherLease&) = delete;
  LauncherLease& operator=(const LauncherLease&) = delete;
  ~LauncherLease();

  // Has the launcher create `program` suspended with `streams` as its standard input, output and
  // error. Returns the error that refused the child (ERROR_SUCCESS: `created` holds it, its
  // handles the suite's own), or nothing when the launcher failed (it ended, or broke its
  // protocol), and `trouble()` then says how. Waits for a new launcher to be ready as long as it
  // takes, then for its answer until `deadline`, and throws ProcessError (time_limit) when that
  // passes, or (interrupted) when the runs are interrupted, which sets `wake` (run_platform.hpp).
  std::optional<DWORD> create(const std::wstring& program, const std::wstring& command_line,
                              const std::wstring& environment, const std::array<HANDLE, 3>& streams,
                              std::optional<Clock::time_point> deadline, HANDLE wake,
                              PROCESS_INFORMATION& created);
  const std::string& trouble() const noexcept;
  // Ends the launcher in use, which failed, and starts a fresh one.
  void replace();

 private:
  std::unique_ptr<RunLauncher> launcher_;
};

}  // namespace hook_chain
