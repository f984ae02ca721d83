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
    std::swap(fd_, other.fd_);  // the descriptor this held closes with `other`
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

// Both ends are close-on-exec from the moment they exist, so a program started by another thread
// at the same time never inherits them.
struct Pipe {
  Pipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      throw ProcessError(ProcessStage::start, "pipe: " + error_text(errno));
    }
    read = Fd(ends[0]);
    write = Fd(ends[1]);
  }
  Fd read;
  Fd write;
};

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A program, its arguments (its own path first) and its environment.
struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

// The request's program with the inherited environment, the request's variables set on top.
Launch launch_for(const ProcessSpec& request) {
  Launch launch{request.program.string(), {request.program.string()}, {}};
  launch.arguments.insert(launch.arguments.end(), request.arguments.begin(),
                          request.arguments.end());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(request.environment.begin(), request.environment.end(),
                                      [&](const auto& variable) { return variable.first == name; });
    if (!replaced) launch.environment.emplace_back(text);
  }
  for (const auto& [name, value] : request.environment) {
    launch.environment.push_back(name + "=" + value);
  }
  return launch;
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

  // Starts `launch`, with `streams` as its standard input, output and error unless they are -1.
  // Returns the errno of a failed start, a failed exec's included, or 0.
  int spawn(pid_t& pid, Launch& launch, std::array<int, 3> streams = {-1, -1, -1}) {
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] >= 0) ::posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
    }
    std::vector<char*> argv = pointers_to(launch.arguments);
    std::vector<char*> envp = pointers_to(launch.environment);
    return ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(),
                         envp.data());
  }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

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
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, nothing after it does.
    std::ifstream stat(it->path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= text.size()) continue;
    if (std::atol(text.c_str() + name_end + 4) == self) children.push_back(std::atoi(name.c_str()));
  }
  return children;
}

// Kills and reaps every child of this process but `spared`, until none is left, orphans that come
// back meanwhile included. Only this process reaps the children it finds, so a process id read
// here cannot pass to another process before the kill. False when /proc cannot show them.
bool end_children(const std::vector<pid_t>& spared = {}) {
  for (;;) {
    std::optional<std::vector<pid_t>> found = children_of_this_process();
    if (!found) return false;
    std::erase_if(*found, [&](pid_t pid) { return std::count(spared.begin(), spared.end(), pid); });
    if (found->empty()) return true;
    for (const pid_t pid : *found) ::kill(pid, SIGKILL);
    for (const pid_t pid : *found) ::waitpid(pid, nullptr, 0);
  }
}

// What the suite and a watcher say to each other on the watcher's socket. The start request
// carries the tool's three pipe ends and the suite's working folder, and is followed by `size`
// bytes: the program, `value` arguments and the environment, each ending with a NUL.
enum class Kind : std::int32_t {
  start = 1,  // suite: start the tool
  finish,     // suite: end the run
  started,    // watcher: value: 0, or the errno of the failed start
  exited,     // watcher: value: the tool's exit code
  ended,      // watcher: the run has ended; value: 1 when some of it could not be found
};

struct Message {
  Kind kind{};
  std::int32_t value = 0;
  std::uint32_t size = 0;
};

// A message with room for four descriptors, as sendmsg and recvmsg take it.
struct Envelope {
  explicit Envelope(Message header = {}) : header(header) {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  Message header;
  std::array<int, 4> fds{-1, -1, -1, -1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fds)> control{};
  iovec part{&header, sizeof header};
  msghdr message{};
};

constexpr const char* watcher_variable = "HOOK_CHAIN_RUN_WATCHER";

void tell(int socket, Kind kind, std::int32_t value) {
  const Message message{kind, value, 0};
  ::send(socket, &message, sizeof message, MSG_NOSIGNAL);
}

// --- The watcher's side: a single-threaded process of its own, serving one run at a time. The
// tool stays a zombie until its run ends, so that its id, which is also its group's, cannot pass
// to another process while the group may still be signalled.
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
    if (const cmsghdr* fields = CMSG_FIRSTHDR(&envelope.message); fields != nullptr) {
      std::memcpy(envelope.fds.data(), CMSG_DATA(fields), sizeof envelope.fds);
    }
    if (envelope.header.kind == Kind::start) watch.start(envelope);
    for (const int fd : envelope.fds) {
      if (fd >= 0) ::close(fd);
    }
    if (envelope.header.kind == Kind::finish)
      tell(socket, Kind::ended, watch.end_the_run() ? 0 : 1);
  }
}

// --- The suite's side.

// Runs before main in every program that runs tools, so that a watcher serves before anything of
// the program's own starts. A program started with a standard descriptor closed gets /dev/null
// there, or the next file or pipe it opens would take its place. The value: the suite's own
// executable by the path it was started with, for a watcher where /proc/self/exe is not there.
const std::string own_executable = [] {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  if (std::getenv(watcher_variable) != nullptr) serve(STDIN_FILENO);
  const char* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::error_code error;
  return path == nullptr ? std::string() : std::filesystem::absolute(path, error).string();
}();

// A watcher from the suite's side: its process and the suite's end of its socket.
struct Watcher {
  pid_t pid = -1;
  Fd socket;

  // What became of it: nothing while it runs, a stop included. With `wait`, waits for its end.
  std::optional<std::string> fate(bool wait = false) const {
    siginfo_t info{};
    const int flags = WEXITED | WSTOPPED | WNOWAIT | (wait ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0 || info.si_pid == 0) {
      return wait ? std::optional<std::string>("the run's watching process ended") : std::nullopt;
    }
    const std::string number = std::to_string(info.si_status);
    return "the run's watching process " +
           (info.si_code == CLD_EXITED    ? "exited with status " + number
            : info.si_code == CLD_STOPPED ? "was stopped by signal " + number
                                          : "was killed by signal " + number);
  }
};

// The watchers of this process, each lent to one run at a time. Each is started fresh from the
// suite's executable, with the socket as its standard input and nothing else of the suite's.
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

  // Kills a watcher that failed and reaps it; what it watched came back to the suite, which ends
  // it. Returns false when /proc could not show what came back.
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
    auto watcher = std::make_unique<Watcher>(Watcher{-1, Fd(ends[0])});
    const Fd theirs(ends[1]);
    Launch launch{"/proc/self/exe", {"/proc/self/exe"}, {std::string(watcher_variable) + "=1"}};
    for (char** entry = environ; *entry != nullptr; ++entry)
      launch.environment.emplace_back(*entry);
    SpawnSettings settings;
    ::posix_spawn_file_actions_adddup2(&settings.actions, theirs.get(), 0);
    ::posix_spawn_file_actions_addopen(&settings.actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
    int error = settings.spawn(watcher->pid, launch);
    if (error != 0) {
      launch.program = launch.arguments[0] = own_executable;
      error = settings.spawn(watcher->pid, launch);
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
    ::waitpid(watcher->pid, nullptr, 0);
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
  // folder. Throws ProcessError when it could not be started.
  void start(Launch& launch, std::array<int, 3> streams,
             std::optional<Clock::time_point> deadline) {
    std::string text = launch.program + '\0';
    for (const auto* list : {&launch.arguments, &launch.environment}) {
      for (const std::string& item : *list)
        text.append(item.c_str(), std::strlen(item.c_str()) + 1);
    }
    const Fd folder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Envelope envelope({Kind::start, static_cast<std::int32_t>(launch.arguments.size()),
                       static_cast<std::uint32_t>(text.size())});
    envelope.fds = {streams[0], streams[1], streams[2], folder.get()};
    cmsghdr* fields = CMSG_FIRSTHDR(&envelope.message);
    fields->cmsg_level = SOL_SOCKET;
    fields->cmsg_type = SCM_RIGHTS;
    fields->cmsg_len = CMSG_LEN(sizeof envelope.fds);
    std::memcpy(CMSG_DATA(fields), envelope.fds.data(), sizeof envelope.fds);
    usable_ = ::sendmsg(socket(), &envelope.message, MSG_NOSIGNAL) == sizeof(Message) &&
              ::send(socket(), text.data(), text.size(), MSG_NOSIGNAL) == std::ssize(text);
    const std::optional<Message> reply = receive(deadline, ProcessStage::start);
    if (!reply) throw_time_limit();
    if (reply->value != 0) {
      throw ProcessError(ProcessStage::start, launch.program + ": " + error_text(reply->value));
    }
  }

  int socket() const { return watcher_->socket.get(); }

  // Takes a report from the watcher, which is there to read: the tool's end.
  void take_report() { record(receive(std::nullopt, ProcessStage::wait)); }

  // Throws when the watcher was stopped or has ended.
  void check() {
    if (std::optional<std::string> fate = watcher_->fate()) {
      usable_ = false;
      throw ProcessError(ProcessStage::wait, *fate);
    }
  }

  bool exited() const { return exit_code_.has_value(); }

  // Waits until the tool has ended and returns its exit code; nothing when the deadline passed
  // first.
  std::optional<int> await_exit_code(std::optional<Clock::time_point> deadline) {
    while (!exit_code_) {
      const std::optional<Message> message = receive(deadline, ProcessStage::wait);
      if (!message) return std::nullopt;
      record(message);
    }
    return exit_code_;
  }

  // Ends the run with everything it started, once. Returns what could not be ended ("": nothing).
  std::string end() noexcept {
    if (!watcher_) return left_;
    try {
      const Message finish{Kind::finish, 0, 0};
      usable_ = usable_ && ::send(socket(), &finish, sizeof finish, MSG_NOSIGNAL) == sizeof finish;
      for (const auto deadline = Clock::now() + 500ms;;) {
        const std::optional<Message> message = receive(deadline, ProcessStage::wait);
        if (!message || (message->kind == Kind::ended && message->value != 0)) break;
        if (message->kind == Kind::ended) {
          watchers().give_back(std::move(watcher_));
          return left_;
        }
      }
    } catch (const ProcessError&) {
    }
    if (!watchers().retire(std::move(watcher_))) {
      left_ =
          "processes the run started may outlive it: without a /proc that shows this system's "
          "processes, those that left the tool's process group cannot be found and ended";
    }
    return left_;
  }

 private:
  void record(const std::optional<Message>& message) {
    if (message && message->kind == Kind::exited) exit_code_ = message->value;
  }

  // The next message from the watcher; nothing when the deadline passed first. Throws `stage`'s
  // error when the watcher was stopped or has ended.
  std::optional<Message> receive(std::optional<Clock::time_point> deadline, ProcessStage stage) {
    for (;;) {
      if (!usable_) {
        throw ProcessError(stage, watcher_->fate().value_or("the run's watching process is gone"));
      }
      pollfd watched{socket(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, poll_timeout(deadline, 100ms));
      if (ready == 0 && passed(deadline)) return std::nullopt;
      if (ready == 0) check();
      if (ready <= 0) continue;
      Message message;
      if (::recv(socket(), &message, sizeof message, MSG_WAITALL) == sizeof message) return message;
      usable_ = false;
      throw ProcessError(stage, *watcher_->fate(true));
    }
  }

  std::unique_ptr<Watcher> watcher_;
  bool usable_ = true;
  std::optional<int> exit_code_;
  std::string left_;
};

#else

// The tool, started by the suite itself; ending the run ends its process group. The tool stays a
// zombie until then: its id is also its group's.
class ToolRun {
 public:
  ToolRun() = default;
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() { end(); }

  void start(Launch& launch, std::array<int, 3> streams, std::optional<Clock::time_point>) {
    SpawnSettings settings;
    if (const int error = settings.spawn(pid_, launch, streams); error != 0) {
      pid_ = -1;
      throw ProcessError(ProcessStage::start, launch.program + ": " + error_text(error));
    }
  }

  int socket() const { return -1; }
  void take_report() {}
  void check() {}

  bool exited() {
    siginfo_t info{};
    if (!exit_code_ &&
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      exit_code_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    }
    return exit_code_.has_value();
  }

  std::optional<int> await_exit_code(std::optional<Clock::time_point> deadline) {
    while (!exited() && !passed(deadline)) std::this_thread::sleep_for(2ms);
    return exit_code_;
  }

  std::string end() noexcept {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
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
  Pipe input;
  Pipe output_pipe;
  Pipe errors_pipe;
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
      if (ready == 0) tool->check();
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
      // The input is the tool's: a process it left behind that holds the pipe without reading
      // cannot keep the run going.
      if (tool->exited()) input.write.reset();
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
