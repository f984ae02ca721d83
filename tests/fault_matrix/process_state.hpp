// Whether a process the tool recorded still runs, one file per platform behind this header
// (process_state_posix.cpp, process_state_windows.cpp).
#pragma once

namespace fault_matrix {

// False once the process has ended, even when nobody has collected its exit status yet.
bool process_running(int pid);

// The parent of the process `pid` as /proc shows it; 0 when it cannot be read, as for a process
// that has gone. Linux only.
int parent_of(int pid);

}  // namespace fault_matrix
