// Whether a process the tool recorded still runs, and its end, one file per platform behind this
// header (process_state_posix.cpp, process_state_windows.cpp).
#pragma once

#include <string_view>

namespace fault_matrix {

// False once the process has ended, even when nobody has collected its exit status yet.
bool process_running(int pid);

// The parent of the process `pid` as /proc shows it; 0 when it cannot be read, as for a process
// that has gone. Linux only.
int parent_of(int pid);

// Kills the process `pid` (SIGKILL) if it still runs under the name `name`: a recorded id the
// system has since given to another process is left alone. False when it could not be killed.
// Linux only; elsewhere it throws std::runtime_error.
bool end_process_named(int pid, std::string_view name);

}  // namespace fault_matrix
