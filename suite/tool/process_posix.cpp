// POSIX process creation for run_process.
//
// Every run has a supervisor of its own: a small process the suite forks for that run. The
// supervisor starts the tool in a process group of its own, tells the suite how the start went
// and, later, how the tool ended, and then waits until the suite closes the run's control pipe
// (which also happens when the suite itself ends, however it ends). Then it kills and reaps
// whatever the run left behind. On Linux the supervisor is a child subreaper: a descendant of the
// tool that outlives its parent comes back to it, even one that left the tool's group (setsid,
// setpgid), so every process the run started is ended. Elsewhere it kills the tool's group only.
// Since a run's orphans come back to that run's own supervisor, ending them never touches the
// processes of another run going on at the same time.
//
// The suite's side is one poll loop on the calling thread that feeds standard input, drains both
// outputs, and checks the deadline and the output limit on every pass.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "process.hpp"

extern char** environ;

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int error) { return std::generic_category().message(error); }

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool open() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a descriptor above the three standard ones, so that placing it on 0, 1 or 2 in the child
// is always a real duplication (which drops close-on-exec) and never a no-op.
Fd above_standard_streams(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw ProcessError(ProcessStage::start, "pipe: " + error_text(errno));
  return Fd(moved);
}

// Both ends are close-on-exec from the moment they exist, so a program started by another thread
// at the same time never inherits them.
Pipe make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw ProcessError(ProcessStage::start, "pipe: " + error_text(errno));
  }
  Pipe pipe{Fd(ends[0]), Fd(ends[1])};
  pipe.read = above_standard_streams(std::move(pipe.read));
  pipe.write = above_standard_streams(std::move(pipe.write));
  return pipe;
}

// The inherited environment with the request's variables set on top, as owned "NAME=value" strings.
std::vector<std::string> child_environment(const ProcessSpec& request) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(request.environment.begin(), request.environment.end(),
                                      [&](const auto& variable) { return variable.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : request.environment) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The program, its arguments and its environment as execve takes them, made before the fork: the
// forked supervisor must not allocate.
struct Launch {
  explicit Launch(const ProcessSpec& request)
      : program(request.program.string()), environment(child_environment(request)) {
    arguments.push_back(program);
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    argv = pointers_to(arguments);
    envp = pointers_to(environment);
  }

  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// --- The supervisor's side. Forked from a process that may run other threads, the supervisor
// calls only async-signal-safe functions, on memory prepared before the fork, until it exits.

// What the supervisor tells the suite: two 32-bit integers in one write, which a pipe never
// splits.
enum class Report : std::int32_t {
  started = 1,      // value: the tool's process id, also its process group's id
  not_started = 2,  // value: the errno of the failed start
  exited = 3,       // value: the tool's exit status
  signalled = 4,    // value: the signal that ended the tool
};

struct Message {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

// What the supervisor works with, all made before the fork.
struct SupervisorPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int input;  // the tool's ends of its three pipes
  int output;
  int errors;
  int status;   // the supervisor's end of the pipe it reports on
  int control;  // the supervisor's end of the pipe whose end of stream ends the run
  int descriptor_limit;
};

void send(int fd, Report kind, std::int32_t value) noexcept {
  const Message message{static_cast<std::int32_t>(kind), value};
  while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

void set_disposition(int signal_number, void (*handler)(int), int flags = 0) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

// Only there to interrupt pselect.
void on_child_ended(int) {}

void close_descriptors(int first, int last, int limit) noexcept {
  if (first > last) return;
#ifdef __linux__
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) ==
      0) {
    return;
  }
#endif
  for (int fd = first; fd <= last && fd < limit; ++fd) ::close(fd);
}

// Closes every descriptor above the standard ones but the plan's: the fork copied those of every
// run going on, and a supervisor holding another run's write end would keep that run's reading
// from its end. The suite's own standard streams stay; the tool gets its pipes instead.
void close_all_but_the_plans(const SupervisorPlan& plan) noexcept {
  std::array<int, 5> keep{plan.input, plan.output, plan.errors, plan.status, plan.control};
  std::sort(keep.begin(), keep.end());
  int next = 3;
  for (const int fd : keep) {
    close_descriptors(next, fd - 1, plan.descriptor_limit);
    next = fd + 1;
  }
  close_descriptors(next, INT_MAX, plan.descriptor_limit);
}

// A descriptor moved above the standard ones, where placing the tool's streams cannot clobber it
// (a suite started with a standard stream closed hands out 0, 1 or 2 to new descriptors).
int lifted_above_standard_streams(int fd) noexcept {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Runs in the tool's process, between the fork and the exec: a process group of its own (so that
// a time limit can end it with everything it started), default dispositions, no blocked signals
// (the suite ignores SIGPIPE, and an ignored signal would stay ignored across exec), and the
// three pipe ends as its standard streams. A failed exec sends its errno on `exec_errors`.
[[noreturn]] void become_the_tool(const SupervisorPlan& plan, int exec_errors) noexcept {
  ::setpgid(0, 0);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    set_disposition(signal_number, SIG_DFL);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(plan.input, STDIN_FILENO) >= 0 && ::dup2(plan.output, STDOUT_FILENO) >= 0 &&
      ::dup2(plan.errors, STDERR_FILENO) >= 0) {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  const int error = errno;
  while (::write(exec_errors, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Reaps the orphans that came back and ended while the tool still runs, so that a long run that
// leaves many short-lived processes behind does not pile up zombies. The tool itself stays.
void reap_ended_orphans(pid_t tool) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == 0 || info.si_pid == tool) return;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

// Reports how the tool ended, once it has, and returns when the control pipe reaches its end.
// The tool stays unreaped (a zombie) until then, so its process id, which is also its group's
// id, cannot pass to another process while the suite may still signal the group.
void watch_the_tool(pid_t tool, int status, int control, const sigset_t& waiting) noexcept {
  bool reported = false;
  for (;;) {
    if (!reported) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == tool) {
        send(status, info.si_code == CLD_EXITED ? Report::exited : Report::signalled,
             info.si_status);
        reported = true;
      } else {
        reap_ended_orphans(tool);
      }
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(control, &readable);
    // SIGCHLD is blocked outside this wait, so one that arrives after the checks above still
    // interrupts it.
    if (::pselect(control + 1, &readable, nullptr, nullptr, nullptr, &waiting) > 0) {
      char byte = 0;
      const ssize_t count = ::read(control, &byte, 1);
      if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

#ifdef __linux__
// The parent process id in /proc/<pid>/stat ("<pid> (<name>) <state> <ppid> ..."), or -1.
pid_t parent_of(const char* pid_text) noexcept {
  char path[64] = "/proc/";
  std::size_t length = 6;
  for (const char* c = pid_text; *c != '\0' && length < 40; ++c) path[length++] = *c;
  for (const char c : std::string_view("/stat")) path[length++] = c;
  path[length] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t count = ::read(fd, text, sizeof text);
  ::close(fd);
  if (count <= 0) return -1;
  // The name may hold anything, a ')' included, but nothing after it does.
  ssize_t at = count - 1;
  while (at >= 0 && text[at] != ')') --at;
  at += 4;  // past ") S "
  if (at < 4 || at >= count) return -1;
  pid_t parent = 0;
  for (; at < count && text[at] >= '0' && text[at] <= '9'; ++at)
    parent = parent * 10 + (text[at] - '0');
  return parent;
}

// Sends SIGKILL to every child of this process, the orphans that came back to it included. Only
// this process reaps its children, so a process id read here cannot pass to another process
// before the kill.
void kill_children() noexcept {
  const pid_t self = ::getpid();
  const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long count = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (count <= 0) break;
    // Each entry: inode (8 bytes), offset (8), record length (2), type (1), name.
    for (long at = 0; at < count;) {
      unsigned short record = 0;
      std::memcpy(&record, entries + at + 16, sizeof record);
      const char* name = entries + at + 19;
      at += record;
      if (record == 0) break;
      if (*name < '1' || *name > '9') continue;
      pid_t pid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (pid != self && parent_of(name) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(folder);
}
#endif

// Reaps every child that has ended, and ends this process once it has no child left: then nothing
// of the run is left, since an orphan comes back to this process. Returns whether it reaped one.
bool reap_ended_or_finish() noexcept {
  bool reaped = false;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) {
      reaped = true;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) ::_exit(0);  // no child left
    return reaped;
  }
}

// Kills what is left of the run and reaps it, until this process has no child left. A run that
// left nothing ends here at once, without a look through the process table.
[[noreturn]] void end_what_is_left(pid_t tool) noexcept {
  ::kill(-tool, SIGKILL);
  reap_ended_or_finish();
  for (;;) {
#ifdef __linux__
    kill_children();
#endif
    if (!reap_ended_or_finish()) {
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

[[noreturn]] void supervise(const SupervisorPlan& plan) noexcept {
  // A suite ended from its terminal or by SIGTERM closes the control pipe; the supervisor stays
  // to end the run.
  for (const int signal_number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    set_disposition(signal_number, SIG_IGN);
  }
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  sigset_t waiting;
  ::sigprocmask(SIG_BLOCK, &child_ended, &waiting);
  ::sigdelset(&waiting, SIGCHLD);
  set_disposition(SIGCHLD, on_child_ended, SA_NOCLDSTOP);
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
  close_all_but_the_plans(plan);
  int control = plan.control;
  if (control >= FD_SETSIZE) {  // select's limit; few descriptors are open now
    control = ::fcntl(plan.control, F_DUPFD_CLOEXEC, 3);
    ::close(plan.control);
  }

  std::array<int, 2> exec_errors{};
  if (::pipe2(exec_errors.data(), O_CLOEXEC) != 0) {
    send(plan.status, Report::not_started, errno);
    ::_exit(0);
  }
  exec_errors[0] = lifted_above_standard_streams(exec_errors[0]);
  exec_errors[1] = lifted_above_standard_streams(exec_errors[1]);
  const pid_t tool = ::fork();
  if (tool < 0) {
    send(plan.status, Report::not_started, errno);
    ::_exit(0);
  }
  if (tool == 0) become_the_tool(plan, exec_errors[1]);
  ::close(exec_errors[1]);
  ::close(plan.input);
  ::close(plan.output);
  ::close(plan.errors);

  int exec_error = 0;
  ssize_t count = 0;
  while ((count = ::read(exec_errors[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(exec_errors[0]);
  if (count > 0) {
    while (::waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {
    }
    send(plan.status, Report::not_started, exec_error);
    ::_exit(0);
  }
  send(plan.status, Report::started, tool);
  watch_the_tool(tool, plan.status, control, waiting);
  end_what_is_left(tool);
}

// --- The suite's side.

std::optional<Clock::time_point> deadline_for(const ProcessSpec& request) {
  if (request.time_limit.count() <= 0) return std::nullopt;
  return Clock::now() + request.time_limit;
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

[[noreturn]] void throw_time_limit() {
  throw ProcessError(ProcessStage::time_limit, "time limit reached");
}

int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > INT_MAX) {
    return 65'536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// A run's supervisor, from the suite's side. Releasing it ends the run: it kills the tool's
// group, closes the control pipe, on which the supervisor kills and reaps whatever the run left,
// and reaps the supervisor. Nothing of the run is left once it is released.
class Supervisor {
 public:
  Supervisor(Launch& launch, int input, int output, int errors) {
    Pipe status = make_pipe();
    Pipe control = make_pipe();
    const SupervisorPlan plan{
        launch.program.c_str(), launch.argv.data(), launch.envp.data(), input, output, errors,
        status.write.get(),     control.read.get(), descriptor_limit()};
    pid_ = ::fork();
    if (pid_ < 0) {
      const int error = errno;
      throw ProcessError(ProcessStage::start, launch.program + ": " + error_text(error));
    }
    if (pid_ == 0) supervise(plan);
    status_ = std::move(status.read);
    control_ = std::move(control.write);
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() {
    // The supervisor keeps the tool unreaped until the control pipe closes, so the group still
    // exists under the tool's id.
    if (tool_ > 0) ::kill(-tool_, SIGKILL);
    control_.reset();
    status_.reset();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Waits until the tool has started; throws ProcessError when it could not be.
  void await_start(const std::string& program, std::optional<Clock::time_point> deadline) {
    const std::optional<Message> message = receive(deadline, ProcessStage::start);
    if (!message) throw_time_limit();
    if (message->kind == static_cast<std::int32_t>(Report::not_started)) {
      throw ProcessError(ProcessStage::start, program + ": " + error_text(message->value));
    }
    tool_ = static_cast<pid_t>(message->value);
  }

  // Waits until the tool has ended and returns its exit status, or the negative number of the
  // signal that ended it; nothing when the deadline passed first.
  std::optional<int> await_exit_code(std::optional<Clock::time_point> deadline) {
    const std::optional<Message> message = receive(deadline, ProcessStage::wait);
    if (!message) return std::nullopt;
    if (message->kind == static_cast<std::int32_t>(Report::signalled)) return -message->value;
    return message->value;
  }

 private:
  std::optional<Message> receive(std::optional<Clock::time_point> deadline, ProcessStage stage) {
    for (;;) {
      if (passed(deadline)) return std::nullopt;
      pollfd watched{status_.get(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) throw ProcessError(stage, error_text(errno));
      if (ready <= 0) continue;
      Message message;
      const ssize_t count = ::read(status_.get(), &message, sizeof message);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw ProcessError(stage, error_text(errno));
      if (count != sizeof message) {
        throw ProcessError(stage, "the run's supervising process ended unexpectedly");
      }
      return message;
    }
  }

  pid_t pid_ = -1;
  pid_t tool_ = -1;
  Fd status_;
  Fd control_;
};

// Writes as much of `input` from `written` on as the pipe takes now. Returns false once the
// write end should be closed: all written, or the child closed its end (the rest is dropped).
bool feed_input(int fd, std::string_view input, std::size_t& written) {
  while (written < input.size()) {
    const std::size_t chunk = std::min<std::size_t>(input.size() - written, 64 * 1024);
    const ssize_t count = ::write(fd, input.data() + written, chunk);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) throw ProcessError(ProcessStage::write, "write accepted no bytes");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno == EPIPE) return false;
    const int error = errno;
    throw ProcessError(ProcessStage::write, error_text(error));
  }
  return false;
}

// One output stream of the child and what has come of it.
struct Output {
  Fd fd;
  std::string& bytes;
  ProcessStage over_limit;
  std::string_view name;
};

// Beyond a size no sane tool reaches, a limited capture grows to its limit at once: the space is
// only reserved, not touched, so memory follows what was read, and no doubling copies a large
// buffer or leaves its old copy behind.
void make_room(std::string& bytes, std::size_t more, std::size_t limit) {
  constexpr std::size_t sane_size = std::size_t{1} << 20;
  const std::size_t needed = bytes.size() + more;
  if (limit > 0 && needed > bytes.capacity() && needed > sane_size) bytes.reserve(limit);
}

// Reads what is there now, one chunk at most, so that the loop checks the deadline between
// chunks. Returns false at end of stream. A stream that passes `limit` (zero: none) ends the run;
// the bytes already read stay as they are.
bool drain_output(Output& output, std::size_t limit) {
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t count = ::read(output.fd.get(), chunk.data(), chunk.size());
    if (count > 0) {
      const auto size = static_cast<std::size_t>(count);
      if (limit > 0 && size > limit - output.bytes.size()) {
        throw ProcessError(output.over_limit, std::string(output.name) + " passed its limit of " +
                                                  std::to_string(limit) + " bytes");
      }
      make_room(output.bytes, size, limit);
      output.bytes.append(chunk.data(), size);
      return true;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    const int error = errno;
    throw ProcessError(ProcessStage::read, error_text(error));
  }
}

}  // namespace

ProcessResult run_process(const ProcessSpec& request) {
  const auto deadline = deadline_for(request);
  Pipe input = make_pipe();
  Pipe output_pipe = make_pipe();
  Pipe errors_pipe = make_pipe();
  Launch launch(request);

  // Declared after the pipes, released before them: the run ends, with everything it started,
  // before the suite lets go of its pipe ends.
  Supervisor supervisor(launch, input.read.get(), output_pipe.write.get(), errors_pipe.write.get());
  input.read.reset();
  output_pipe.write.reset();
  errors_pipe.write.reset();

  ProcessResult result;
  Output output{std::move(output_pipe.read), result.stdout_bytes, ProcessStage::stdout_limit,
                "standard output"};
  Output errors{std::move(errors_pipe.read), result.stderr_bytes, ProcessStage::stderr_limit,
                "standard error"};
  try {
    supervisor.await_start(launch.program, deadline);
    if (::fcntl(input.write.get(), F_SETFL, O_NONBLOCK) != 0) {
      const int error = errno;
      throw ProcessError(ProcessStage::write, error_text(error));
    }

    std::size_t written = 0;
    if (request.input.empty()) input.write.reset();

    while (input.write.open() || output.fd.open() || errors.fd.open()) {
      // Every pass, not only when a wait times out: a child that keeps a pipe full never lets
      // one time out.
      if (passed(deadline)) throw_time_limit();
      std::array<pollfd, 3> watched{{{input.write.get(), POLLOUT, 0},
                                     {output.fd.get(), POLLIN, 0},
                                     {errors.fd.get(), POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        throw ProcessError(ProcessStage::read, error_text(error));
      }
      if (ready == 0) continue;
      if (watched[0].revents != 0 && !feed_input(input.write.get(), request.input, written)) {
        input.write.reset();
      }
      if (watched[1].revents != 0 && !drain_output(output, request.output_limit)) {
        output.fd.reset();
      }
      if (watched[2].revents != 0 && !drain_output(errors, request.output_limit)) {
        errors.fd.reset();
      }
    }

    const std::optional<int> exit_code = supervisor.await_exit_code(deadline);
    if (!exit_code) throw_time_limit();
    result.exit_code = *exit_code;
    return result;
  } catch (const ProcessError& error) {
    // Leaving here ends the run and everything it started; the report keeps what the child said
    // on the way out.
    throw ProcessError(error.stage(), error.what(), std::move(result.stderr_bytes));
  }
}

}  // namespace hook_chain
