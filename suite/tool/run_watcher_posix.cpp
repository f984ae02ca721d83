// hook_chain_run_watcher: the program that starts the suite's tool runs, one at a time, and ends
// them, on Linux. The suite starts it (process_posix.cpp) with its socket as standard input and
// the descriptor limit the suite itself was started with as the one argument. It starts the tool
// in a session of its own in the suite's working folder, and in the run's control group when the
// run has one, reports how the start went and how the tool ended, and on the suite's word ends
// everything the run left and reports what could not be ended; after such a run, the suite ends it.
// Before each run it checks that its resource limits and priority are those it started with, and
// refuses to serve otherwise. It is a child subreaper, so every descendant of the tool that
// outlives its parent comes back to it, and it ignores every signal it can. It cannot be traced or
// dumped by the tool, which runs as the same user. It answers the suite's pings while a run goes
// on, so that the suite can tell a watcher that no longer serves from one whose tool is busy.
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "process_parts_posix.hpp"

namespace {

using namespace hook_chain::process_parts;

std::string error_text(const char* step, int error) {
  return std::string(step) + ": " + std::generic_category().message(error);
}

// Every resource limit, soft and hard, to notice a tool that changed its watcher's before the next
// run; none when one cannot be read.
std::vector<std::pair<rlim_t, rlim_t>> limits() {
  std::vector<std::pair<rlim_t, rlim_t>> all;
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit limit{};
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) return {};
    all.emplace_back(limit.rlim_cur, limit.rlim_max);
  }
  return all;
}

// What the child of spawn_in_group needs to become the tool, and where it leaves the errno of a
// start that failed.
struct GroupStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> streams;
  int error = 0;
};

// The child's side of spawn_in_group, up to its exec: every signal at its default disposition and
// none blocked, a session of its own, the run's standard streams. Returns only when it failed.
int become_the_tool(void* data) {
  auto& start = *static_cast<GroupStart*>(data);
  for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
  const sigset_t none{};
  int error =
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8) == 0 && ::setsid() >= 0
          ? 0
          : errno;
  for (int fd = 0; fd < 3 && error == 0; ++fd) {
    if (::dup2(start.streams[fd], fd) < 0) error = errno;
  }
  if (error == 0) {
    ::execve(start.program, start.argv, start.envp);
    error = errno;
  }
  start.error = error;
  return 127;
}

#if defined(__x86_64__)
// clone3 as vfork: the child shares this process's memory and runs `run(data)` on the stack that
// `arguments` names, then exits with what it returns, while this process waits until the child has
// exec'd or exited. Returns the child's id, or the negated errno of a failed clone3.
long clone_and_run(const clone_args& arguments, int (*run)(void*), void* data) {
  register long result asm("rax") = SYS_clone3;
  register const clone_args* first asm("rdi") = &arguments;
  register std::size_t second asm("rsi") = sizeof arguments;
  register int (*function)(void*) asm("r12") = run;
  register void* argument asm("r13") = data;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "mov %%r13, %%rdi\n\t"  // the child, on its own stack
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov $60, %%eax\n\t"  // exit
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "+r"(result)
      : "r"(first), "r"(second), "r"(function), "r"(argument)
      : "rcx", "r11", "memory");
  return result;
}
#endif

// Starts `launch` as posix_spawn does for the tool, but in the control group `group` from its
// first instruction on (clone3's CLONE_INTO_CGROUP), so that nothing it forks escapes the group.
// As posix_spawn does, the child shares the watcher's memory until its exec, with every signal
// blocked here meanwhile, which costs far less than a copy of the watcher. Returns 0, the errno of
// a failed start or exec, or -1 when the system cannot start a process in a group (and on
// processors this file does not know how to clone on).
int spawn_in_group(pid_t& pid, Launch& launch, std::array<int, 3> streams, int group) {
#if defined(__x86_64__)
  std::vector<char*> argv = pointers_to(launch.arguments);
  std::vector<char*> envp = pointers_to(launch.environment);
  GroupStart start{launch.program.c_str(), argv.data(), envp.data(), streams};
  alignas(16) static std::array<char, 64 * 1024> stack;
  clone_args arguments{};
  arguments.flags = CLONE_INTO_CGROUP | CLONE_VM | CLONE_VFORK;
  arguments.exit_signal = SIGCHLD;
  arguments.stack = reinterpret_cast<std::uintptr_t>(stack.data());
  arguments.stack_size = stack.size();
  arguments.cgroup = static_cast<std::uint64_t>(group);
  const sigset_t all = every_signal();
  sigset_t before{};
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, NSIG / 8) != 0) return errno;
  const long child = clone_and_run(arguments, become_the_tool, &start);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, NSIG / 8);
  if (child == -ENOSYS || child == -E2BIG || child == -EINVAL) return -1;
  if (child < 0) return static_cast<int>(-child);
  pid = static_cast<pid_t>(child);
  return start.error;  // a child that failed is reaped with the others
#else
  (void)pid, (void)launch, (void)streams, (void)group;
  return -1;
#endif
}

// The program, its `count` arguments and its environment from a start request's text, each
// ending with a NUL; nothing when the text is not such a list.
std::optional<Launch> launch_in(const std::string& text, std::int32_t count) {
  if (text.empty() || text.back() != '\0' || count < 0) return std::nullopt;
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < text.size(); at += strings.back().size() + 1) {
    strings.emplace_back(text.c_str() + at);
  }
  if (strings.size() <= static_cast<std::size_t>(count)) return std::nullopt;
  const auto variables = strings.begin() + 1 + count;
  return Launch{strings.front(), {strings.begin() + 1, variables}, {variables, strings.end()}};
}

// One run, from the watcher's side. The tool stays a zombie until its run ends, so that its id,
// which is also its group's and session's, cannot pass to another process meanwhile.
class Watch {
 public:
  explicit Watch(int socket)
      : socket_(socket), limits_(limits()), priority_(::getpriority(PRIO_PROCESS, 0)) {}

  // Reaps the children that have ended, the tool excepted, and reports the tool's end once.
  void reap_ended() {
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      if (info.si_pid != tool_) {
        ::waitpid(info.si_pid, nullptr, WNOHANG);
        continue;
      }
      if (std::exchange(reported_, true)) {
        // The tool's zombie hides the other children from waitid, but not from /proc.
        const std::optional<std::vector<ProcessEntry>> table = read_process_table();
        for (const ProcessEntry& entry : table.value_or(std::vector<ProcessEntry>{})) {
          if (entry.parent == ::getpid() && entry.state == 'Z' && entry.pid != tool_) {
            ::waitpid(entry.pid, nullptr, WNOHANG);
          }
        }
      } else {
        tell(socket_, Kind::exited, info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
      }
      return;
    }
  }

  // Reads the start request that `envelope` began and starts the tool in the suite's folder.
  // False when the request is not one the suite sends, or the watcher cannot serve.
  bool start(const Envelope& envelope) {
    std::array<Fd, 5> fds;
    const std::size_t carried = envelope.take_fds(fds);
    const std::optional<std::string> text = read_text(socket_, envelope.header.size);
    std::optional<Launch> launch = text ? launch_in(*text, envelope.header.value) : std::nullopt;
    if (carried < 4 || !launch || tool_ != 0) {
      return tell(socket_, Kind::failed, 0, "a malformed request");
    }
    if (limits() != limits_ || ::getpriority(PRIO_PROCESS, 0) != priority_) {
      return tell(socket_, Kind::failed, 0, "its resource limits or priority were changed");
    }
    group_ = std::move(fds[4]);
    const std::array<int, 3> streams{fds[0].get(), fds[1].get(), fds[2].get()};
    int error = ::fchdir(fds[3].get()) != 0 ? errno : -1;
    if (error < 0 && group_.open()) error = spawn_in_group(tool_, *launch, streams, group_.get());
    if (error < 0) {
      group_.reset();  // the system cannot start a process in a group: the run is watched here
      SpawnSettings settings(true);
      error = settings.spawn(tool_, *launch, streams);
    }
    if (error != 0) tool_ = 0;
    return tell(socket_, Kind::started, error);
  }

  // Ends the tool's session and every other process the run left, which is in the run's group or
  // came back here, and reaps them. Returns "" or the text that names what could not be ended by
  // `deadline`.
  std::string end_the_run(Clock::time_point deadline) {
    const Fd group = std::move(group_);
    RunScope scope;
    scope.session = std::exchange(tool_, 0);
    scope.group = group.get();
    scope.below = !group.open();
    scope.reap_all = true;
    reported_ = false;
    return end_run(scope, deadline);
  }

 private:
  int socket_;
  std::vector<std::pair<rlim_t, rlim_t>> limits_;
  int priority_;
  pid_t tool_ = 0;
  bool reported_ = false;
  Fd group_;  // the run's control group, when the tool started in one
};

// Serves the suite on `socket` until the suite closes it or ends the run; returns the exit status.
int serve(int socket, const Fd& child_signals) {
  Watch watch(socket);
  for (;;) {
    std::array<pollfd, 2> watched{{{socket, POLLIN, 0}, {child_signals.get(), POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
      tell(socket, Kind::failed, 0, error_text("poll", errno));
      watch.end_the_run(Clock::now() + 1s);
      return 1;
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo drained{};
      while (::read(child_signals.get(), &drained, sizeof drained) > 0) {
      }
      watch.reap_ended();
    }
    if (watched[0].revents == 0) continue;
    Envelope envelope;
    if (::recvmsg(socket, &envelope.message, MSG_WAITALL | MSG_CMSG_CLOEXEC) != sizeof(Message)) {
      watch.end_the_run(Clock::now() + 1s);  // the suite has ended
      return 0;
    }
    if (envelope.header.kind == Kind::start) {
      if (watch.start(envelope)) continue;
      watch.end_the_run(Clock::now() + 1s);  // the suite is gone, or the request was not its
      return 1;
    }
    std::array<Fd, 5> unexpected;
    envelope.take_fds(unexpected);
    if (envelope.header.kind == Kind::ping) {
      if (tell(socket, Kind::alive)) continue;
      watch.end_the_run(Clock::now() + 1s);  // the suite has ended
      return 0;
    }
    const auto budget = std::chrono::milliseconds(std::clamp(envelope.header.value, 0, 60000));
    const std::string left = watch.end_the_run(Clock::now() + budget);
    if (!tell(socket, Kind::ended, 0, left) || !left.empty()) return 0;  // the suite ends this one
  }
}

// The steps before the watcher can serve; the first that fails, by its text.
std::optional<std::string> prepare(const char* descriptor_limit, Fd& child_signals) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGCHLD && signal_number != SIGKILL && signal_number != SIGSTOP) {
      ::signal(signal_number, SIG_IGN);  // the C library's own signals refuse, and stay its own
    }
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return error_text("prctl", errno);
  // Continued when the suite ends, however it ends: a watcher that a tool stopped then finds its
  // socket closed, ends what the run left and exits, rather than staying stopped with the run.
  if (::prctl(PR_SET_PDEATHSIG, SIGCONT, 0, 0, 0) != 0) return error_text("prctl", errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return error_text("prctl", errno);
  // The tool starts with the descriptor limit the suite was started with, not the suite's own.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return error_text("getrlimit", errno);
  char* end = nullptr;
  const unsigned long long wanted = std::strtoull(descriptor_limit, &end, 10);
  if (end == descriptor_limit || *end != '\0') return "a malformed descriptor limit";
  files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return error_text("setrlimit", errno);
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &child_ended, nullptr) != 0) return error_text("sigprocmask", errno);
  child_signals = Fd(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!child_signals.open()) return error_text("signalfd", errno);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard input is the socket; without one, or without the limit, this was not started by the
  // suite.
  int type = 0;
  socklen_t size = sizeof type;
  if (argc != 2 || ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      type != SOCK_STREAM) {
    static constexpr char usage[] =
        "hook_chain_run_watcher is started by the hook_chain suite, not by hand\n";
    return ::write(STDERR_FILENO, usage, sizeof usage - 1) < 0 ? 2 : 2;
  }
  Fd child_signals;
  int status = 1;
  if (const std::optional<std::string> failure = prepare(argv[1], child_signals)) {
    tell(STDIN_FILENO, Kind::failed, 0, *failure);
  } else if (tell(STDIN_FILENO, Kind::alive)) {  // pinged only once it has said that it serves
    status = serve(STDIN_FILENO, child_signals);
  }
  // Nothing needs continuing from here on, and a continue would cancel the stop of a tracer that
  // looks at the process as it exits (a sanitizer's leak check), which would then wait for good.
  ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
  return status;
}
