// POSIX interrupts: SIGHUP, SIGINT and SIGTERM are blocked in every thread and taken by a thread
// that waits for them in sigwait. The state is one atomic: 0 while the run goes on, the first
// signal's number once one came, -1 once the run ended without one.
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "interrupts.hpp"

namespace hook_chain {
namespace {

struct Watched {
  int number;
  std::string_view name;
};

constexpr std::array<Watched, 3> watched{
    {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}}};

std::atomic<int> state{0};

// Ends the process with the signal's default action, from the calling thread.
[[noreturn]] void die_by(int number) {
  ::signal(number, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  std::_Exit(128 + number);  // reached only when the default action does not end the process
}

void take_signals(sigset_t signals, void (*on_first)()) {
  for (;;) {
    int number = 0;
    if (::sigwait(&signals, &number) != 0) continue;
    int expected = 0;
    if (!state.compare_exchange_strong(expected, number)) die_by(number);
    on_first();
  }
}

}  // namespace

void watch_interrupts(void (*on_first)()) {
  static const bool started = [&] {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (const Watched& signal : watched) {
      struct sigaction action {};
      if (::sigaction(signal.number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
        ::sigaddset(&signals, signal.number);
      }
    }
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
    try {
      std::thread(take_signals, signals, on_first).detach();
    } catch (const std::system_error&) {
      // Without the thread the signals end the suite as they would have.
      ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
      return false;
    }
    return true;
  }();
  static_cast<void>(started);
}

std::string_view interrupted_by() {
  const int number = state.load();
  for (const Watched& signal : watched) {
    if (signal.number == number) return signal.name;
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
  die_by(expected);
}

}  // namespace hook_chain
