// POSIX process creation for run_process: the suite's side of a run.
//
// The tool starts through posix_spawn in a process group of its own, with default signal handling
// and its three pipe ends as its standard streams. On Linux it is started by a run watcher
// (run_watcher_posix.cpp), a process started afresh from the suite's own executable and lent to
// one run at a time, which ends everything the run left when the suite says so. The suite is a
// child subreaper too: when a watcher dies, or is stopped and then killed, what it watched comes
// back to the suite, which ends it the same way. Without a /proc that shows this pid namespace,
// what left the tool's group cannot be found; the run then fails and says so. Elsewhere the suite
// starts the tool itself and ends its process group.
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
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "process.hpp"
#include "process_parts_posix.hpp"

extern char** environ;

namespace hook_chain {
namespace {

using namespace process_parts;
using namespace std::chrono_literals;

std::string error_text(int error) { return std::generic_category().message(error); }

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

// interrupt_runs' mark, and a pipe whose read end it makes readable for good, which every wait of
// a run includes. Never released: a run may still wait on it while the process exits. Without
// the pipe (-1, which poll skips) a run notices the mark within its longest wait, 100 ms.
struct Interruption {
  Interruption() {
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) ends = {-1, -1};
  }
  std::atomic<bool> raised{false};
  std::array<int, 2> ends{-1, -1};
};

Interruption& interruption() {
  static Interruption state;
  return state;
}

int interruption_fd() { return interruption().ends[0]; }

void throw_if_interrupted() {
  if (interruption().raised) throw ProcessError(ProcessStage::interrupted, "interrupted");
}

#ifdef __linux__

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
  // Every socket closes first, so the watchers end side by side.
  ~Watchers() {
    for (auto& watcher : idle_) watcher->socket.reset();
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

  // Starts watchers until `count` are idle.
  void prepare(std::size_t count) {
    const std::lock_guard lock(mutex_);
    while (idle_.size() < count) idle_.push_back(start());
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
      launch.program = launch.arguments[0] = own_executable();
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
    envelope.attach_fds();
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
      usable_ = usable_ && tell(socket(), Kind::finish);
      for (const auto deadline = Clock::now() + 500ms;;) {
        const std::optional<Message> message = receive(deadline, ProcessStage::wait, false);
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
  // `interruptible`: interrupt_runs ends the wait, as it does everywhere but in ending the run.
  std::optional<Message> receive(std::optional<Clock::time_point> deadline, ProcessStage stage,
                                 bool interruptible = true) {
    for (;;) {
      if (!usable_) {
        throw ProcessError(stage, watcher_->fate().value_or("the run's watching process is gone"));
      }
      if (interruptible) throw_if_interrupted();
      std::array<pollfd, 2> watched{
          {{socket(), POLLIN, 0}, {interruptible ? interruption_fd() : -1, POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline, 100ms));
      if (ready == 0 && passed(deadline)) return std::nullopt;
      if (ready == 0) check();
      if (ready <= 0 || watched[0].revents == 0) continue;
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
    while (!exited() && !passed(deadline)) {
      throw_if_interrupted();
      std::this_thread::sleep_for(2ms);
    }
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

void interrupt_runs() noexcept {
  Interruption& state = interruption();
  if (state.raised.exchange(true) || state.ends[1] < 0) return;
  const char mark = 1;
  static_cast<void>(::write(state.ends[1], &mark, 1));
}

void prepare_runs(std::size_t count) {
#ifdef __linux__
  try {
    watchers().prepare(count);
  } catch (const ProcessError&) {
    // The run that needs the watcher starts it, and reports what stops it.
  }
#else
  (void)count;
#endif
}

ProcessResult run_process(const ProcessSpec& request) {
  throw_if_interrupted();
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
      throw_if_interrupted();
      std::array<pollfd, 5> watched{{{input.write.get(), POLLOUT, 0},
                                     {output.fd.get(), POLLIN, 0},
                                     {errors.fd.get(), POLLIN, 0},
                                     {tool->socket(), POLLIN, 0},
                                     {interruption_fd(), POLLIN, 0}}};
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
