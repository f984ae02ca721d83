// The interrupts that end a run of the suite early: SIGINT, SIGTERM and SIGHUP on POSIX systems;
// Ctrl-C, Ctrl-Break and the console closing on Windows. One interface; the platform's part lives
// in interrupts_<platform>.cpp beside this header.
//
// Nothing runs in signal context: on POSIX systems the signals are blocked in every thread and a
// thread of the watch's own takes them with sigwait; on Windows the system calls the console
// handler on a thread of its own. An interrupt the suite was started to ignore (SIG_IGN, as nohup
// leaves SIGHUP) stays ignored.
#pragma once

#include <string_view>

namespace hook_chain {

// Starts watching, once per process, before the process starts any thread of its own (the signal
// mask is inherited by the threads started later). On the first interrupt `on_first` runs, once,
// on the watch's thread; every later interrupt ends the process at once, as that interrupt ends a
// program that does not handle it.
void watch_interrupts(void (*on_first)());

// The name of the first interrupt ("SIGINT", "Ctrl-C", ...), or an empty text while none came.
// Any thread.
std::string_view interrupted_by();

// After the first interrupt: ends the process as that interrupt ends a program that does not
// handle it (on POSIX systems the default action of the signal, raised again; on Windows the
// status STATUS_CONTROL_C_EXIT), once the standard streams are flushed. Without one, returns; any
// interrupt from then on ends the process at once.
void end_if_interrupted();

}  // namespace hook_chain
