// hook_chain_run_watcher: the program that starts the suite's tool runs, one at a time, and ends
// them, on Linux. The suite starts it (process_posix.cpp) with its socket as standard input and
// the descriptor limit the suite itself was started with as the one argument. It starts the tool
// in a session of its own in the suite's working folder, in the run's control group when the run
// has one and behind the fork gate when the suite asks for it, reports how the start went and how
// the tool ended, and on the suite's word, or when the suite is gone, ends everything the run
// left and reports what it ended and what it could not. While the run goes on it lets each
// process the run starts go on through the gate. Before each run it checks that its resource
// limits and priority are those it started with, and refuses to serve otherwise. It is a child
// subreaper, so every descendant of the tool that outlives its parent comes back to it, it ignores
// every signal it can, and the tool, which runs as the same user, can neither trace it nor read
// its memory.
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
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

// What the child of start_tool needs to become the tool, shared with it until its exec, and what
// it leaves behind when that fails.
struct ToolStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> streams;
  int group_procs = -1;  // the run's cgroup.procs, or -1
  const GateProgram* gate = nullptr;
  int listener = -1;  // the gate's, once the child has closed it behind itself
  int error = 0;
  const char* step = nullptr;  // the step that failed, when it was not the exec
};

// The child's side of start_tool, up to its exec: every signal at its default disposition and none
// blocked, a session of its own, the run's control group, the fork gate, the run's standard
// streams. Only system calls: it shares the watcher's memory. Returns only when it failed.
int become_the_tool(void* data) {
  auto& start = *static_cast<ToolStart*>(data);
  const auto fail = [&](const char* step) {
    start.error = errno;
    start.step = step;
    return 127;
  };
  for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
  const sigset_t none{};
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8) != 0) {
    return fail("sigprocmask");
  }
  if (::setsid() < 0) return fail("setsid");
  if (start.group_procs >= 0 && ::write(start.group_procs, "0", 1) != 1) {
    return fail("the run's control group");
  }
  if (start.gate != nullptr) {
    // The listener lands in the descriptors this child shares with the watcher; the child then
    // takes a copy of its own, where the listener closes at the exec.
    start.listener = close_behind_gate(*start.gate);
    if (start.listener < 0) return fail("the fork gate");
    if (::unshare(CLONE_FILES) != 0) return fail("the fork gate");
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(start.streams[fd], fd) < 0) return fail("dup2");
  }
  ::execve(start.program, start.argv, start.envp);
  return fail(nullptr);
}

// Starts `launch` with `streams` as its standard streams, as posix_spawn would but with the
// run's control group and gate: the child shares the watcher's memory (and, behind the gate, its
// descriptors) until its exec, which costs far less than a copy of the watcher, while the watcher
// waits. Returns the child's id, or sets `start.error`.
pid_t start_tool(ToolStart& start) {
  alignas(16) static std::array<char, 64 * 1024> stack;
  const int flags = CLONE_VM | CLONE_VFORK | (start.gate != nullptr ? CLONE_FILES : 0) | SIGCHLD;
  const pid_t pid = ::clone(become_the_tool, stack.data() + stack.size(), flags, &start);
  if (pid < 0) {
    start.error = errno;
    start.step = "clone";
  }
  return pid;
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

// Lets one process of the run that waits at the gate go on; it may have gone meanwhile.
void let_through(int listener) {
  seccomp_notif request{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;
  seccomp_notif_resp response{};
  response.id = request.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// One run, from the watcher's side. The tool stays a zombie until its run ends, so that its id,
// which is also its group's and session's, cannot pass to another process meanwhile.
class Watch {
 public:
  explicit Watch(int socket)
      : socket_(socket), limits_(limits()), priority_(::getpriority(PRIO_PROCESS, 0)) {}

  int listener() const { return listener_.get(); }
  void drop_listener() { listener_.reset(); }

  // Reaps the children that have ended, the tool excepted, and reports the tool's end once.
  void reap_ended() {
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      if (info.si_pid != tool_) {
        ::waitpid(info.si_pid, nullptr, WNOHANG);
        continue;
      }
      if (!std::exchange(reported_, true)) {
        tell(socket_, Kind::exited, info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
      }
      // The tool's zombie hides the other children from waitid, but not from the list of them.
      const std::string children = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
      for (const pid_t child : listed_pids(read_file_at(AT_FDCWD, children.c_str()).value_or(""))) {
        if (child != tool_) ::waitpid(child, nullptr, WNOHANG);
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
    gated_ = (envelope.header.flags & gated) != 0;
    std::vector<char*> argv = pointers_to(launch->arguments);
    std::vector<char*> envp = pointers_to(launch->environment);
    ToolStart start{launch->program.c_str(),
                    argv.data(),
                    envp.data(),
                    {fds[0].get(), fds[1].get(), fds[2].get()}};
    Fd group_procs;
    if (group_.open()) {
      group_procs = Fd(::openat(group_.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
      start.group_procs = group_procs.open() ? group_procs.get() : -1;
    }
    const GateProgram gate = gated_ ? gate_program() : GateProgram();
    if (gated_) start.gate = &gate;
    pid_t pid = -1;
    if (::fchdir(fds[3].get()) != 0) {
      start.error = errno;
      start.step = "the suite's working folder";
    } else if (group_.open() && !group_procs.open()) {
      start.error = errno;
      start.step = "the run's control group";
    } else {
      pid = start_tool(start);
    }
    listener_ = Fd(start.listener);
    if (pid > 0 && start.error == 0) {
      tool_ = pid;
      return tell(socket_, Kind::started, pid);
    }
    // A child that failed after the clone is reaped with the others.
    listener_.reset();
    return tell(socket_, Kind::started, -start.error, start.step != nullptr ? start.step : "");
  }

  // Ends everything the run left and reaps it: the gate is closed first, so that nothing the run
  // started can start another process from here on.
  RunEnding end_the_run() {
    listener_.reset();
    RunScope scope;
    scope.tool = std::exchange(tool_, 0);
    scope.group = group_.get();
    scope.converges = gated_ || group_.open();
    RunEnding ending = end_run(scope);
    group_.reset();
    reported_ = false;
    return ending;
  }

 private:
  int socket_;
  std::vector<std::pair<rlim_t, rlim_t>> limits_;
  int priority_;
  pid_t tool_ = 0;
  bool reported_ = false;
  bool gated_ = false;
  Fd group_;     // the run's control group, when the tool started in one
  Fd listener_;  // the run's fork gate, while it is open
};

// Serves the suite on `socket` until the suite closes it or a run did not end whole; returns the
// exit status.
int serve(int socket, const Fd& child_signals) {
  Watch watch(socket);
  for (;;) {
    std::array<pollfd, 3> watched{
        {{socket, POLLIN, 0}, {child_signals.get(), POLLIN, 0}, {watch.listener(), POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
      tell(socket, Kind::failed, 0, error_text("poll", errno));
      watch.end_the_run();
      return 1;
    }
    if ((watched[2].revents & POLLIN) != 0) let_through(watch.listener());
    // Nothing is left that could reach the gate: the run's processes have all been reaped.
    if ((watched[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) watch.drop_listener();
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
      return 0;
    }
    if (envelope.header.kind == Kind::start) {
      if (watch.start(envelope)) continue;
      watch.end_the_run();  // the suite is gone
      return 1;
    }
    std::array<Fd, 5> unexpected;
    envelope.take_fds(unexpected);
    if (envelope.header.kind != Kind::finish) {
      watch.end_the_run();  // not the suite's word
      return 1;
    }
    const RunEnding ending = watch.end_the_run();
    std::string report = ending.outlived;
    for (const std::string& name : ending.ended) report += '\0' + name;
    if (!tell(socket, Kind::ended, 0, report) || !ending.outlived.empty()) return 0;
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
  } else {
    status = serve(STDIN_FILENO, child_signals);
  }
  // Nothing needs continuing from here on, and a continue would cancel the stop of a tracer that
  // looks at the process as it exits (a sanitizer's leak check), which would then wait for good.
  ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
  return status;
}
