// Whether a process the tool recorded still runs, one file per platform behind this header
// (process_state_posix.cpp, process_state_windows.cpp).
#pragma once

namespace fault_matrix {

// False once the process has ended, even when nobody has collected its exit status yet.
bool process_running(int pid);

}  // namespace fault_matrix
