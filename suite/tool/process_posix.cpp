// POSIX process creation for run_process: posix_spawn with close-on-exec pipes, the child in a
// process group of its own, and one poll loop that feeds standard input and drains both outputs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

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

// Both ends are close-on-exec from the moment they exist, so a child started by another thread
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

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// A started child. Until it has been reaped, releasing it kills its process group and reaps it,
// so a run that fails half-way leaves no process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void kill_group() noexcept {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Waits for the child to end, until `deadline` when there is one. Returns the raw wait status,
  // or nothing when the deadline passed first.
  std::optional<int> wait(std::optional<Clock::time_point> deadline) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      int status = 0;
      const pid_t result = ::waitpid(pid_, &status, deadline ? WNOHANG : 0);
      if (result == pid_) {
        reaped_ = true;
        return status;
      }
      if (result < 0 && errno != EINTR) {
        const int error = errno;
        throw ProcessError(ProcessStage::wait, error_text(error));
      }
      if (result == 0) {
        if (Clock::now() >= *deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
      }
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::optional<Clock::time_point> deadline_for(const ProcessSpec& request) {
  if (request.time_limit.count() <= 0) return std::nullopt;
  return Clock::now() + request.time_limit;
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

[[noreturn]] void throw_time_limit(Child& child) {
  child.kill_group();
  throw ProcessError(ProcessStage::time_limit, "time limit reached");
}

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

// Reads what is there now. Returns false at end of stream.
bool drain_output(int fd, std::string& buffer) {
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count > 0) {
      buffer.append(chunk.data(), static_cast<std::size_t>(count));
      return true;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    const int error = errno;
    throw ProcessError(ProcessStage::read, error_text(error));
  }
}

pid_t spawn(const ProcessSpec& request, int input_fd, int output_fd, int error_fd) {
  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), input_fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error_fd, STDERR_FILENO);

  // The child gets a process group of its own (so a time limit can end it with everything it
  // started), no blocked signals and default dispositions: the suite ignores SIGPIPE, and an
  // ignored signal would otherwise stay ignored across exec.
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = request.program.string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment = child_environment(request);
  const auto argv = pointers_to(arguments);
  const auto envp = pointers_to(environment);

  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                  argv.data(), envp.data());
  if (error != 0) throw ProcessError(ProcessStage::start, program + ": " + error_text(error));
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& request) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe errors = make_pipe();
  const auto deadline = deadline_for(request);

  Child child(spawn(request, input.read.get(), output.write.get(), errors.write.get()));
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  ProcessResult result;
  try {
    if (::fcntl(input.write.get(), F_SETFL, O_NONBLOCK) != 0) {
      const int error = errno;
      throw ProcessError(ProcessStage::write, error_text(error));
    }

    std::size_t written = 0;
    if (request.input.empty()) input.write.reset();

    while (input.write.open() || output.read.open() || errors.read.open()) {
      std::array<pollfd, 3> watched{{{input.write.get(), POLLOUT, 0},
                                     {output.read.get(), POLLIN, 0},
                                     {errors.read.get(), POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        throw ProcessError(ProcessStage::read, error_text(error));
      }
      if (ready == 0) {
        if (deadline && Clock::now() >= *deadline) throw_time_limit(child);
        continue;
      }
      if (watched[0].revents != 0 && !feed_input(input.write.get(), request.input, written)) {
        input.write.reset();
      }
      if (watched[1].revents != 0 && !drain_output(output.read.get(), result.stdout_bytes)) {
        output.read.reset();
      }
      if (watched[2].revents != 0 && !drain_output(errors.read.get(), result.stderr_bytes)) {
        errors.read.reset();
      }
    }

    const std::optional<int> status = child.wait(deadline);
    if (!status) throw_time_limit(child);
    result.exit_code = exit_code_of(*status);
    return result;
  } catch (const ProcessError& error) {
    // Leaving here kills and reaps the child; the report keeps what it said on the way out.
    throw ProcessError(error.stage(), error.what(), std::move(result.stderr_bytes));
  }
}

}  // namespace hook_chain
