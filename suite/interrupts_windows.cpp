// Windows interrupts: a console control handler for Ctrl-C, Ctrl-Break and the console closing.
// The system calls it on a thread of its own. The state is one atomic: 0 while the run goes on,
// the first event's type plus 1 once one came, -1 once the run ended without one.
#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "api_windows.hpp"
#include "interrupts.hpp"

namespace hook_chain {
namespace {

struct Watched {
  DWORD type;
  std::string_view name;
};

constexpr std::array<Watched, 3> watched{{{CTRL_C_EVENT, "Ctrl-C"},
                                          {CTRL_BREAK_EVENT, "Ctrl-Break"},
                                          {CTRL_CLOSE_EVENT, "the console closing"}}};

std::atomic<int> state{0};
std::atomic<void (*)()> first_handler{nullptr};

[[noreturn]] void end_at_once() {
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  int expected = 0;
  if (!state.compare_exchange_strong(expected, static_cast<int>(type) + 1)) end_at_once();
  first_handler.load()();
  // The system ends the process once the handler of a closing console returns: the runner ends it
  // itself when its clean-up is done.
  if (type == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void watch_interrupts(void (*on_first)()) {
  static const bool started = [&] {
    first_handler = on_first;
    return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }();
  static_cast<void>(started);
}

std::string_view interrupted_by() {
  const int value = state.load();
  for (const Watched& event : watched) {
    if (static_cast<int>(event.type) + 1 == value) return event.name;
  }
  return {};
}

void end_if_interrupted() {
  int expected = 0;
  if (state.compare_exchange_strong(expected, -1)) return;
  if (expected <= 0) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace hook_chain
