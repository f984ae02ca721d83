// The run watcher, on Linux: a small single-threaded process started afresh from the suite's own
// executable (never forked from the suite, so it holds nothing of the suite's memory), kept for
// the suite's life and lent to one run at a time. It starts the tool with posix_spawn in the
// suite's working folder, reports how the start went and how the tool ended, and on the suite's
// word ends and reaps everything the run left. It is a child subreaper, so every descendant of the
// tool that outlives its parent comes back to it, one that left the tool's group included, and it
// finds those through /proc. It ignores every signal it can. The suite's side of a run, which
// starts the watchers, is in process_posix.cpp.
// Linux only: elsewhere the suite starts the tool itself.
#ifdef __linux__

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "process_parts_posix.hpp"

namespace hook_chain {
namespace {

using namespace process_parts;
using namespace std::chrono_literals;

// One run at a time, from the watcher's side. The tool stays a zombie until its run ends, so that
// its id, which is also its group's, cannot pass to another process while the group may still be
// signalled.
class Watch {
 public:
  explicit Watch(int socket) : socket_(socket) {}

  // Reaps the children that have ended, the tool excepted, and reports the tool's end once.
  void reap_ended() {
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      if (info.si_pid != tool_) {
        ::waitpid(info.si_pid, nullptr, 0);
        continue;
      }
      if (std::exchange(reported_, true)) {
        // The tool's zombie hides the other children from waitid, but not from /proc.
        for (const pid_t pid : children_of_this_process().value_or(std::vector<pid_t>{})) {
          if (pid != tool_) ::waitpid(pid, nullptr, WNOHANG);
        }
      } else {
        tell(socket_, Kind::exited, info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
      }
      return;
    }
  }

  // Reads the start request that `envelope` began and starts the tool in the suite's folder.
  void start(const Envelope& envelope) {
    std::string text(envelope.header.size, '\0');
    if (::recv(socket_, text.data(), text.size(), MSG_WAITALL) != std::ssize(text)) std::_Exit(0);
    std::vector<std::string> strings;
    for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
      strings.emplace_back(text.c_str() + at);
    }
    const auto variables = strings.begin() + 1 + envelope.header.value;
    Launch launch{strings.front(), {strings.begin() + 1, variables}, {variables, strings.end()}};
    SpawnSettings settings;
    const auto& fds = envelope.fds;
    const int error =
        ::fchdir(fds[3]) != 0 ? errno : settings.spawn(tool_, launch, {fds[0], fds[1], fds[2]});
    if (error != 0) tool_ = 0;
    reported_ = false;
    tell(socket_, Kind::started, error);
  }

  // Ends the tool's group and every other process the run left, which came back here as orphans,
  // and reaps them. Returns false when some could not be found.
  bool end_the_run() {
    if (tool_ > 0) {
      ::kill(tool_, SIGKILL);
      ::kill(-tool_, SIGKILL);
      ::waitpid(std::exchange(tool_, 0), nullptr, 0);
    }
    pid_t reaped = 0;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if ((reaped < 0 && errno == ECHILD) || end_children()) return true;
    // Without /proc: what was in the group ends by itself; a little time for it to come back.
    for (const auto give_up = Clock::now() + 200ms; Clock::now() < give_up;) {
      if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  int socket_;
  pid_t tool_ = 0;
  bool reported_ = false;
};

// The watcher's life: serves the suite on `socket` until the suite closes it.
[[noreturn]] void serve(int socket) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGCHLD) ::signal(signal_number, SIG_IGN);
  }
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  const Fd child_signals(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Watch watch(socket);
  for (;;) {
    std::array<pollfd, 2> watched{{{socket, POLLIN, 0}, {child_signals.get(), POLLIN, 0}}};
    ::poll(watched.data(), watched.size(), -1);
    if (watched[1].revents != 0) {
      signalfd_siginfo drained{};
      while (::read(child_signals.get(), &drained, sizeof drained) > 0) {
      }
      watch.reap_ended();
    }
    if (watched[0].revents == 0) continue;
    Envelope envelope;
    if (::recvmsg(socket, &envelope.message, MSG_WAITALL | MSG_CMSG_CLOEXEC) != sizeof(Message)) {
      watch.end_the_run();  // the suite has ended
      std::_Exit(0);
    }
    envelope.take_fds();
    if (envelope.header.kind == Kind::start) watch.start(envelope);
    for (const int fd : envelope.fds) {
      if (fd >= 0) ::close(fd);
    }
    if (envelope.header.kind == Kind::finish)
      tell(socket, Kind::ended, watch.end_the_run() ? 0 : 1);
  }
}

// Runs before main in every program that runs tools, so that a watcher serves before anything of
// the program's own starts. A program started with a standard descriptor closed gets /dev/null
// there, or the next file or pipe it opens would take its place. The value: the suite's own
// executable by the path it was started with, for a watcher where /proc/self/exe is not there.
const std::string started_as = [] {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  if (std::getenv(watcher_variable) != nullptr) serve(STDIN_FILENO);
  const char* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::error_code error;
  return path == nullptr ? std::string() : std::filesystem::absolute(path, error).string();
}();

}  // namespace

const std::string& process_parts::own_executable() { return started_as; }

}  // namespace hook_chain

#endif
