// The POSIX pieces that the suite's side of a run (process_posix.cpp) and the run watcher
// (run_watcher_posix.cpp) share: an owned descriptor, a program to start and posix_spawn's
// settings, and on Linux the lookup of this process's children in /proc and what the suite and a
// watcher say to each other on the watcher's socket. Internal to suite/tool.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain::process_parts {

using Clock = std::chrono::steady_clock;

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

inline std::vector<char*> pointers_to(std::vector<std::string>& strings) {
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

#ifdef __linux__

// The children of this process, read from /proc; nothing when /proc does not show this process
// (not mounted, or another pid namespace's).
inline std::optional<std::vector<pid_t>> children_of_this_process() {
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
inline bool end_children(const std::vector<pid_t>& spared = {}) {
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

  // Puts `fds` into the message, to be sent with it.
  void attach_fds() {
    cmsghdr* fields = CMSG_FIRSTHDR(&message);
    fields->cmsg_level = SOL_SOCKET;
    fields->cmsg_type = SCM_RIGHTS;
    fields->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(fields), fds.data(), sizeof fds);
  }

  // Takes the descriptors a received message carries into `fds`.
  void take_fds() {
    if (const cmsghdr* fields = CMSG_FIRSTHDR(&message); fields != nullptr) {
      std::memcpy(fds.data(), CMSG_DATA(fields), sizeof fds);
    }
  }

  Message header;
  std::array<int, 4> fds{-1, -1, -1, -1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fds)> control{};
  iovec part{&header, sizeof header};
  msghdr message{};
};

// In a watcher's environment: the program serves as a watcher instead of running.
inline constexpr const char* watcher_variable = "HOOK_CHAIN_RUN_WATCHER";

// Sends a message without a body; false when the other side is gone.
inline bool tell(int socket, Kind kind, std::int32_t value = 0) {
  const Message message{kind, value, 0};
  return ::send(socket, &message, sizeof message, MSG_NOSIGNAL) == sizeof message;
}

// The suite's executable by the path it was started with (empty when unknown), for starting a
// watcher where /proc/self/exe is not there. It is taken, and a program started as a watcher
// serves, before main, in run_watcher_posix.cpp; calling this keeps that file linked into every
// program that runs tools.
const std::string& own_executable();

#endif

}  // namespace hook_chain::process_parts
