/*
 * Tests a process by a zero-length wait on its handle, which exit signals; killing by name only
 * throws.
 */
#include <windows.h>

#include <stdexcept>

#include "process_state.hpp"

namespace fault_matrix {

bool process_running(int pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Access denied means the process exists; any other failure counts as ended.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

bool end_process_named(int, std::string_view) { throw std::runtime_error("Linux only"); }

}  // namespace fault_matrix
