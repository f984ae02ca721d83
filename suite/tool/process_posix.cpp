// POSIX process creation for run_process.
//
// The tool starts through posix_spawn in a process group of its own, with default signal handling
// and its three pipe ends as its standard streams. On Linux it is started by a run watcher: a small
// process started afresh from the suite's own executable (never forked from the suite, so it holds
// nothing of the suite's memory), kept for the suite's life and lent to one run at a time. The
// watcher is a child subreaper, so every descendant of the tool that outlives its parent comes
// back to it, one that left the tool's group included. It ignores every signal it can, reports
// how the tool ended, and on the suite's word ends and reaps everything the run left, finding the
// processes outside the tool's group through /proc. The suite is a subreaper too: when a watcher
// dies, or is stopped and then killed, what it watched comes back to the suite, which ends it the
// same way. Without a /proc that shows this pid namespace, what left the tool's group cannot be
// found; the run then fails and says so. Elsewhere the suite starts the tool itself and ends its
// process group.
//
// The suite's side of a run is one poll loop on the calling thread that feeds standard input,
// drains both outputs, and checks the deadline and the output limit on every pass.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "process.hpp"

extern char** environ;

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Moves a descriptor above the three standard ones, so that placing it on 0, 1 or 2 in a child is
// always a real duplication (which drops close-on-exec) and never a no-op.
Fd above_standard_streams(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw ProcessError(ProcessStage::start, "pipe: " + error_text(errno));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec from the moment they exist, so a program started by another thread
// at the same time never inherits them.
Pipe make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw ProcessError(ProcessStage::start, "pipe: " + error_text(errno));
  }
  return {above_standard_streams(Fd(ends[0])), above_standard_streams(Fd(ends[1]))};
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

// A program with its arguments (its own path first) and environment, as posix_spawn takes them.
struct Launch {
  Launch(std::string program, std::vector<std::string> arguments, std::vector<std::string> env)
      : program(std::move(program)), arguments(std::move(arguments)), environment(std::move(env)) {
    argv = pointers_to(this->arguments);
    envp = pointers_to(environment);
  }

  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Launch launch_for(const ProcessSpec& request) {
  std::vector<std::string> arguments{request.program.string()};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  return {request.program.string(), std::move(arguments), child_environment(request)};
}

// posix_spawn's two settings objects, released by scope; the process starts in a process group
// of its own, with default dispositions and no blocked signals (the suite ignores SIGPIPE, and an
// ignored signal would stay ignored across exec).
struct SpawnSettings {
  SpawnSettings() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Starts `launch` with `streams` as its standard input, output and error. Returns the errno of
  // a failed start, a failed exec's included, or 0.
  int spawn(pid_t& pid, Launch& launch, std::array<int, 3> streams) {
    for (int fd = 0; fd < 3; ++fd) ::posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
    return ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, launch.argv.data(),
                         launch.envp.data());
  }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

// The exit status, or the negative number of the signal that ended the process.
int exit_code_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

std::optional<Clock::time_point> deadline_for(const ProcessSpec& request) {
  if (request.time_limit.count() <= 0) return std::nullopt;
  return Clock::now() + request.time_limit;
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Milliseconds until the deadline, at most `most`.
int poll_timeout(std::optional<Clock::time_point> deadline, std::chrono::milliseconds most) {
  if (!deadline) return static_cast<int>(most.count());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, most.count()));
}

[[noreturn]] void throw_time_limit() {
  throw ProcessError(ProcessStage::time_limit, "time limit reached");
}

constexpr std::string_view not_found =
    "processes the run started may outlive it: without a /proc that shows this system's "
    "processes, those that left the tool's process group cannot be found and ended";

#ifdef __linux__

// The children of this process, read from /proc; nothing when /proc does not show this process
// (not mounted, or another pid namespace's).
std::optional<std::vector<pid_t>> children_of_this_process() {
  const pid_t self = ::getpid();
  std::error_code error;
  if (std::filesystem::read_symlink("/proc/self", error) != std::to_string(self)) {
    return std::nullopt;
  }
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, nothing after it does.
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= text.size()) continue;
    if (std::atol(text.c_str() + name_end + 4) == self) children.push_back(std::stoi(name));
  }
  return children;
}

// Kills and reaps every child of this process but `spared`, until none is left; processes that
// come back as orphans meanwhile included. Only this process reaps the children it finds, so a
// process id read here cannot pass to another process before the kill. Returns false when /proc
// cannot show the children.
bool end_children(const std::vector<pid_t>& spared) {
  for (;;) {
    std::optional<std::vector<pid_t>> found = children_of_this_process();
    if (!found) return false;
    std::erase_if(*found, [&](pid_t pid) {
      return std::find(spared.begin(), spared.end(), pid) != spared.end();
    });
    if (found->empty()) return true;
    for (const pid_t pid : *found) ::kill(pid, SIGKILL);
    for (const pid_t pid : *found) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// --- The watcher's side: a single-threaded process of its own, serving one run at a time.

// What the suite and a watcher say to each other on the watcher's socket. The suite's start
// request carries the tool's three pipe ends and the suite's working folder, and then `size`
// bytes: the program, `value` arguments and the environment, each ending with a NUL.
enum class Kind : std::int32_t {
  start = 1,    // suite: start the tool
  finish,       // suite: end the run
  started,      // watcher: value: the tool's process id
  not_started,  // watcher: value: the errno of the failed start
  exited,       // watcher: value: the tool's exit code
  ended,        // watcher: the run has ended; value: 1 when some of it could not be found
};

struct Message {
  Kind kind{};
  std::int32_t value = 0;
  std::uint32_t size = 0;
};

constexpr const char* watcher_variable = "HOOK_CHAIN_RUN_WATCHER";

void tell(int socket, Kind kind, std::int32_t value) {
  const Message message{kind, value, 0};
  while (::send(socket, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The tool a watcher has started, and whether its end has been reported.
struct Tool {
  pid_t pid = 0;
  bool reported = false;
};

// Reaps the children that have ended, but the tool: it stays a zombie until the run ends, so that
// its id, which is also its group's, cannot pass to another process while the group may still be
// signalled. Reports the tool's end once.
void reap_ended(int socket, Tool& tool) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (info.si_pid != tool.pid) {
      ::waitpid(info.si_pid, nullptr, 0);
      continue;
    }
    if (!tool.reported) {
      tell(socket, Kind::exited, exit_code_of(info));
      tool.reported = true;
      return;
    }
    // The tool's zombie hides the others from waitid: reap those found through /proc.
    for (const pid_t pid : children_of_this_process().value_or(std::vector<pid_t>{})) {
      if (pid != tool.pid) ::waitpid(pid, nullptr, WNOHANG);
    }
    return;
  }
}

// Ends the tool's group and every other process the run left, which came back here as orphans,
// and reaps them. Returns false when some could not be found.
bool end_the_run(Tool& tool) {
  if (tool.pid > 0) {
    ::kill(tool.pid, SIGKILL);
    ::kill(-tool.pid, SIGKILL);
    while (::waitpid(tool.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  tool = {};
  pid_t reaped = 0;
  while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
  }
  if ((reaped < 0 && errno == ECHILD) || end_children({})) return true;
  // Without /proc: what was in the group ends by itself; a little time for it to come back.
  for (const auto give_up = Clock::now() + 200ms; Clock::now() < give_up;) {
    if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Reads a start request and starts the tool; tells the suite how the start went.
void start_tool(int socket, const Message& header, const std::array<int, 4>& fds, Tool& tool) {
  std::string text(header.size, '\0');
  if (::recv(socket, text.data(), text.size(), MSG_WAITALL) != static_cast<ssize_t>(text.size())) {
    std::_Exit(0);
  }
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
    strings.emplace_back(text.c_str() + at);
  }
  const auto first_variable = strings.begin() + 1 + header.value;
  Launch launch(strings.front(), {strings.begin() + 1, first_variable},
                {first_variable, strings.end()});
  SpawnSettings settings;
  pid_t pid = 0;
  const int error =
      ::fchdir(fds[3]) != 0 ? errno : settings.spawn(pid, launch, {fds[0], fds[1], fds[2]});
  if (error != 0) return tell(socket, Kind::not_started, error);
  tool = {pid, false};
  tell(socket, Kind::started, pid);
}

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
  Tool tool;
  for (;;) {
    std::array<pollfd, 2> watched{{{socket, POLLIN, 0}, {child_signals.get(), POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[1].revents != 0) {
      signalfd_siginfo drained{};
      while (::read(child_signals.get(), &drained, sizeof drained) > 0) {
      }
      reap_ended(socket, tool);
    }
    if (watched[0].revents == 0) continue;
    Message header;
    std::array<int, 4> fds{-1, -1, -1, -1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fds)> control{};
    iovec part{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t count = ::recvmsg(socket, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    if (count < 0 && errno == EINTR) continue;
    if (count != sizeof header) {  // the suite has ended
      end_the_run(tool);
      std::_Exit(0);
    }
    if (const cmsghdr* fields = CMSG_FIRSTHDR(&message); fields != nullptr) {
      std::memcpy(fds.data(), CMSG_DATA(fields), sizeof fds);
    }
    if (header.kind == Kind::start) start_tool(socket, header, fds, tool);
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (header.kind == Kind::finish) tell(socket, Kind::ended, end_the_run(tool) ? 0 : 1);
  }
}

// --- The suite's side.

// The suite's own executable by the path it was started with: where /proc/self/exe cannot be
// read, a watcher starts from it.
std::string started_as() {
  const char* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::error_code error;
  return path == nullptr ? std::string() : std::filesystem::absolute(path, error).string();
}

// Runs before main in every program that runs tools, so that a watcher serves before anything of
// the program's own starts. A program started with a standard descriptor closed gets /dev/null
// there, or the next file it opens would take its place and receive what is meant for the stream.
const std::string own_executable = [] {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  if (const char* mode = std::getenv(watcher_variable); mode != nullptr) {
    ::unsetenv(watcher_variable);
    serve(STDIN_FILENO);
  }
  return started_as();
}();

// A watcher from the suite's side: its process and the suite's end of its socket.
struct Watcher {
  pid_t pid = -1;
  Fd socket;

  // What became of it: nothing while it runs; a stop shows too. With `wait`, waits until it has
  // ended.
  std::optional<std::string> fate(bool wait = false) const {
    siginfo_t info{};
    const int flags = WEXITED | WSTOPPED | WNOWAIT | (wait ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0 || info.si_pid == 0) {
      return wait ? std::optional<std::string>("ended") : std::nullopt;
    }
    const std::string signal = "signal " + std::to_string(info.si_status);
    return "the run's watching process " +
           (info.si_code == CLD_EXITED    ? "exited with status " + std::to_string(info.si_status)
            : info.si_code == CLD_STOPPED ? "was stopped by " + signal
                                          : "was killed by " + signal);
  }
};

// The watchers of this process: those lent to a run and those waiting for one. The suite is the
// subreaper of last resort for the runs of a watcher that died.
class Watchers {
 public:
  Watchers() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  ~Watchers() {
    for (auto& watcher : idle_) end(std::move(watcher));
  }
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  std::unique_ptr<Watcher> take() {
    std::unique_lock lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Watcher> watcher = std::move(idle_.back());
      idle_.pop_back();
      if (!watcher->fate()) return watcher;
      lock.unlock();
      retire(std::move(watcher));
      lock.lock();
    }
    return start();
  }

  void give_back(std::unique_ptr<Watcher> watcher) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(watcher));
  }

  // Kills a watcher that failed, reaps it, and ends what came back to the suite from it. Returns
  // false when /proc could not show what came back.
  bool retire(std::unique_ptr<Watcher> watcher) {
    ::kill(watcher->pid, SIGKILL);
    const std::lock_guard lock(mutex_);
    end(std::move(watcher));
    return end_children(alive_);
  }

 private:
  // Under the lock, so that a watcher is known before anything looks for the suite's children.
  std::unique_ptr<Watcher> start() {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
      throw ProcessError(ProcessStage::start, "socketpair: " + error_text(errno));
    }
    auto watcher = std::make_unique<Watcher>();
    watcher->socket = above_standard_streams(Fd(ends[0]));
    const Fd theirs = above_standard_streams(Fd(ends[1]));
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(watcher_variable) + "=1");
    int error = ENOENT;
    for (const std::string& path : {std::string("/proc/self/exe"), own_executable}) {
      Launch launch(path, {path}, environment);
      SpawnSettings settings;
      ::posix_spawn_file_actions_adddup2(&settings.actions, theirs.get(), 0);
      ::posix_spawn_file_actions_addopen(&settings.actions, 1, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
      error = ::posix_spawn(&watcher->pid, path.c_str(), &settings.actions, &settings.attributes,
                            launch.argv.data(), launch.envp.data());
      if (error == 0) break;
    }
    if (error != 0) {
      throw ProcessError(ProcessStage::start,
                         "cannot start the run's watching process: " + error_text(error));
    }
    alive_.push_back(watcher->pid);
    return watcher;
  }

  // Closes the watcher's socket, on which it ends, and reaps it; under the lock.
  void end(std::unique_ptr<Watcher> watcher) {
    watcher->socket.reset();
    while (::waitpid(watcher->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::erase(alive_, watcher->pid);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Watcher>> idle_;
  std::vector<pid_t> alive_;
};

Watchers& watchers() {
  static Watchers all;
  return all;
}

// One run's tool, from the suite's side: started by a watcher, which ends it with everything it
// started when the run ends.
class ToolRun {
 public:
  ToolRun() : watcher_(watchers().take()) {}
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() { end(); }

  // Has the watcher start the tool with `streams` as its standard streams, in the suite's working
  // folder; throws ProcessError when it could not be started.
  void start(Launch& launch, std::array<int, 3> streams,
             std::optional<Clock::time_point> deadline) {
    std::string text = launch.program + '\0';
    for (const std::string& argument : launch.arguments)
      text += argument.c_str() + std::string(1, '\0');
    for (const std::string& variable : launch.environment)
      text += variable.c_str() + std::string(1, '\0');
    const Fd folder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::array<int, 4> fds{streams[0], streams[1], streams[2], folder.get()};
    Message header{Kind::start, static_cast<std::int32_t>(launch.arguments.size()),
                   static_cast<std::uint32_t>(text.size())};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fds)> control{};
    iovec part{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* fields = CMSG_FIRSTHDR(&message);
    fields->cmsg_level = SOL_SOCKET;
    fields->cmsg_type = SCM_RIGHTS;
    fields->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(fields), fds.data(), sizeof fds);
    if (::sendmsg(socket(), &message, MSG_NOSIGNAL) != sizeof header ||
        ::send(socket(), text.data(), text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size())) {
      usable_ = false;
    }
    const std::optional<Message> reply = receive(deadline, ProcessStage::start);
    if (!reply) throw_time_limit();
    if (reply->kind == Kind::not_started) {
      throw ProcessError(ProcessStage::start, launch.program + ": " + error_text(reply->value));
    }
  }

  int socket() const { return watcher_->socket.get(); }

  // Takes the watcher's report that the tool ended, which is there to read.
  void take_report() {
    const std::optional<Message> message = receive(std::nullopt, ProcessStage::wait);
    if (message && message->kind == Kind::exited) exit_code_ = message->value;
  }

  // Throws when the watcher was stopped or has ended.
  void check(ProcessStage stage) {
    if (std::optional<std::string> fate = watcher_->fate()) {
      usable_ = false;
      throw ProcessError(stage, *fate);
    }
  }

  // Waits until the tool has ended and returns its exit code; nothing when the deadline passed
  // first.
  std::optional<int> await_exit_code(std::optional<Clock::time_point> deadline) {
    while (!exit_code_) {
      const std::optional<Message> message = receive(deadline, ProcessStage::wait);
      if (!message) return std::nullopt;
      if (message->kind == Kind::exited) exit_code_ = message->value;
    }
    return exit_code_;
  }

  // Ends the run with everything it started, once. Returns what could not be ended ("": nothing).
  std::string end() noexcept {
    if (!watcher_) return left_;
    bool all_ended = false;
    if (usable_ && tell_finish()) {
      try {
        for (const auto deadline = Clock::now() + 500ms;;) {
          const std::optional<Message> message = receive(deadline, ProcessStage::wait);
          if (!message) break;
          if (message->kind != Kind::ended) continue;
          if (message->value == 0) {
            watchers().give_back(std::move(watcher_));
            return left_;
          }
          break;
        }
      } catch (const ProcessError&) {
      }
    }
    all_ended = watchers().retire(std::move(watcher_));
    if (!all_ended) left_ = not_found;
    return left_;
  }

 private:
  bool tell_finish() {
    const Message message{Kind::finish, 0, 0};
    return ::send(socket(), &message, sizeof message, MSG_NOSIGNAL) == sizeof message;
  }

  // The next message from the watcher; nothing when the deadline passed first. Throws `stage`'s
  // error when the watcher was stopped or has ended.
  std::optional<Message> receive(std::optional<Clock::time_point> deadline, ProcessStage stage) {
    for (;;) {
      if (!usable_)
        throw ProcessError(stage,
                           watcher_->fate().value_or("the run's watching process does not answer"));
      pollfd watched{socket(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, poll_timeout(deadline, 100ms));
      if (ready < 0 && errno != EINTR) throw ProcessError(stage, error_text(errno));
      if (ready == 0 && passed(deadline)) return std::nullopt;
      if (ready <= 0) {
        check(stage);
        continue;
      }
      Message message;
      const ssize_t count = ::recv(socket(), &message, sizeof message, MSG_WAITALL);
      if (count < 0 && errno == EINTR) continue;
      if (count != sizeof message) {
        usable_ = false;
        throw ProcessError(stage, *watcher_->fate(true));
      }
      return message;
    }
  }

  std::unique_ptr<Watcher> watcher_;
  bool usable_ = true;
  std::optional<int> exit_code_;
  std::string left_;
};

#else

// The tool, started by the suite itself; ending the run ends its process group.
class ToolRun {
 public:
  ToolRun() = default;
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() { end(); }

  void start(Launch& launch, std::array<int, 3> streams, std::optional<Clock::time_point>) {
    SpawnSettings settings;
    const int error = settings.spawn(pid_, launch, streams);
    if (error != 0) {
      throw ProcessError(ProcessStage::start, launch.program + ": " + error_text(error));
    }
  }

  int socket() const { return -1; }
  void take_report() {}
  void check(ProcessStage) {}

  std::optional<int> await_exit_code(std::optional<Clock::time_point> deadline) {
    for (;;) {
      // The tool stays a zombie until the run ends: its id is also its group's.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return exit_code_of(info);
      }
      if (passed(deadline)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_timeout(deadline, 5ms)));
    }
  }

  std::string end() noexcept {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return {};
  }

 private:
  pid_t pid_ = -1;
};

#endif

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
  Launch launch = launch_for(request);

  ProcessResult result;
  Output output{std::move(output_pipe.read), result.stdout_bytes, ProcessStage::stdout_limit,
                "standard output"};
  Output errors{std::move(errors_pipe.read), result.stderr_bytes, ProcessStage::stderr_limit,
                "standard error"};
  // Declared after the pipes, released before them: the run ends, with everything it started,
  // before the suite lets go of its pipe ends.
  std::optional<ToolRun> tool;
  try {
    tool.emplace();
    tool->start(launch, {input.read.get(), output_pipe.write.get(), errors_pipe.write.get()},
                deadline);
    input.read.reset();
    output_pipe.write.reset();
    errors_pipe.write.reset();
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
      std::array<pollfd, 4> watched{{{input.write.get(), POLLOUT, 0},
                                     {output.fd.get(), POLLIN, 0},
                                     {errors.fd.get(), POLLIN, 0},
                                     {tool->socket(), POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline, 100ms));
      if (ready < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        throw ProcessError(ProcessStage::read, error_text(error));
      }
      if (ready == 0) tool->check(ProcessStage::wait);
      if (watched[0].revents != 0 && !feed_input(input.write.get(), request.input, written)) {
        input.write.reset();
      }
      if (watched[1].revents != 0 && !drain_output(output, request.output_limit)) {
        output.fd.reset();
      }
      if (watched[2].revents != 0 && !drain_output(errors, request.output_limit)) {
        errors.fd.reset();
      }
      if (watched[3].revents != 0) tool->take_report();
    }

    const std::optional<int> exit_code = tool->await_exit_code(deadline);
    if (!exit_code) throw_time_limit();
    result.exit_code = *exit_code;
    const std::string left = tool->end();
    if (!left.empty()) throw ProcessError(ProcessStage::wait, left);
    return result;
  } catch (const ProcessError& error) {
    // The run ends here with everything it started; the report keeps what the child said on the
    // way out, and what of the run could not be ended.
    const std::string left = tool ? tool->end() : std::string();
    std::string what = error.what();
    if (!left.empty() && what != left) what += "; " + left;
    throw ProcessError(error.stage(), what, std::move(result.stderr_bytes));
  }
}

}  // namespace hook_chain
