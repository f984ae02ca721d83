// Windows only: what keeps the programs a run starts from acting on the suite itself. They run as
// the suite's user, who may open any process and thread of that user with the rights their
// access lists grant; the suite's lists take away the rights that would let a tool leave its job
// through the suite, copy the suite's handles (its other runs' jobs among them), freeze it, or
// run code in it. Ending the suite stays allowed, as from Task Manager. The lists hold on Windows;
// Wine keeps them but does not enforce them.
#pragma once

#include "api_windows.hpp"

namespace hook_chain {

// Denied to the suite's user on the suite's process: starting a process as its child, copying its
// handles, suspending it, writing its memory, starting a thread in it, and changing its access
// list or owner. PROCESS_TERMINATE is not among them.
inline constexpr DWORD denied_process_rights =
    PROCESS_CREATE_PROCESS | PROCESS_DUP_HANDLE | PROCESS_SUSPEND_RESUME | PROCESS_VM_WRITE |
    PROCESS_VM_OPERATION | PROCESS_CREATE_THREAD | WRITE_DAC | WRITE_OWNER;
// Denied to the suite's user on each of the suite's threads: suspending it, changing its context,
// and changing its access list or owner.
inline constexpr DWORD denied_thread_rights =
    THREAD_SUSPEND_RESUME | THREAD_SET_CONTEXT | WRITE_DAC | WRITE_OWNER;
// What the OWNER RIGHTS entry leaves the owner of the process or a thread: reading the access
// list, and not the implicit right to change it.
inline constexpr DWORD owner_rights = READ_CONTROL;

// Denied to the suite's user on a run launcher's process (run_launcher_windows.hpp): the suite's
// rights, and ending it too. Another run's tool can then neither start a process through it nor
// end it; the suite ends it through the job it runs in.
inline constexpr DWORD denied_launcher_rights = denied_process_rights | PROCESS_TERMINATE;

// Gives the suite's process its access list (once), and each of its threads that has none of its
// own yet. Called on every thread before it starts a run: it covers the calling thread, and, unless
// an earlier call found that thread, every thread of the process that exists at that moment.
// Throws ProcessError.
void guard_suite_process();

// Gives a run launcher, created suspended, its access lists: `process` denies
// denied_launcher_rights and `thread` denied_thread_rights. Throws ProcessError.
void guard_run_launcher(HANDLE process, HANDLE thread);

// A security descriptor whose access list admits only the suite's user, for the suite's pipes.
// Built once; lives as long as the process. Throws ProcessError.
SECURITY_DESCRIPTOR* own_user_only();

}  // namespace hook_chain
