// The POSIX pieces that the suite's side of a run (process_posix.cpp) and the run watcher
// (run_watcher_posix.cpp, a program of its own) share: an owned descriptor, a program to start and
// posix_spawn's settings, the process table read from /proc (Linux), a run's control group, the
// one routine that ends what a run left, and what the suite and a watcher say to each other on the
// watcher's socket. Internal to suite/tool. Nothing here throws: every failure is a value.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hook_chain::process_parts {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Every signal number, those the C library keeps for itself included: sigfillset leaves those
// out, and a signal the parent ignores or handles would then start ignored.
inline sigset_t every_signal() {
  sigset_t all;
  ::sigemptyset(&all);
  constexpr std::size_t bits = CHAR_BIT * sizeof(unsigned long);
  auto* words = reinterpret_cast<unsigned long*>(&all);
  for (int number = 1; number < NSIG; ++number) {
    const auto bit = static_cast<std::size_t>(number - 1);
    if (bit / bits < sizeof all / sizeof(unsigned long)) words[bit / bits] |= 1UL << (bit % bits);
  }
  return all;
}

// posix_spawn's two settings objects, released by scope. With `own_session` the process leads a
// session of its own, without a controlling terminal (and so a process group of its own);
// otherwise it leads a process group of its own. Every signal starts at its default disposition
// and none is blocked (the suite ignores SIGPIPE, and an ignored signal stays ignored across exec).
class SpawnSettings {
 public:
  explicit SpawnSettings(bool own_session) {
    if ((error_ = ::posix_spawnattr_init(&attributes_)) != 0) return;
    attributes_ready_ = true;
    if ((error_ = ::posix_spawn_file_actions_init(&actions_)) != 0) return;
    actions_ready_ = true;
    const sigset_t all = every_signal();
    sigset_t none;
    ::sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
    flags |= own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
#else
    (void)own_session;
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
    for (const int result : {::posix_spawnattr_setsigdefault(&attributes_, &all),
                             ::posix_spawnattr_setsigmask(&attributes_, &none),
                             ::posix_spawnattr_setpgroup(&attributes_, 0),
                             ::posix_spawnattr_setflags(&attributes_, flags)}) {
      add(result);
    }
  }
  ~SpawnSettings() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Takes the result of a setup step, a file action say, and keeps the first failure.
  void add(int result) {
    if (error_ == 0) error_ = result;
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Starts `launch`, with `streams` as its standard input, output and error unless they are -1.
  // Returns the errno of a failed setup or start, a failed exec's included, or 0.
  int spawn(pid_t& pid, Launch& launch, std::array<int, 3> streams = {-1, -1, -1}) {
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] >= 0) add(::posix_spawn_file_actions_adddup2(&actions_, streams[fd], fd));
    }
    if (error_ != 0) return error_;
    std::vector<char*> argv = pointers_to(launch.arguments);
    std::vector<char*> envp = pointers_to(launch.environment);
    return ::posix_spawn(&pid, launch.program.c_str(), &actions_, &attributes_, argv.data(),
                         envp.data());
  }

 private:
  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool attributes_ready_ = false;
  bool actions_ready_ = false;
  int error_ = 0;
};

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';  // 'Z': ended, not yet reaped
  std::string name;
};

// Reads "<pid> (<name>) <state> <ppid> ...". The name may hold anything, ")" included; nothing
// after it does. Nothing when the text is not such a line.
inline std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 >= text.size()) {
    return std::nullopt;
  }
  ProcessEntry entry{pid, 0, text[close + 2], std::string(text.substr(open + 1, close - open - 1))};
  for (std::size_t at = close + 4; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    entry.parent = entry.parent * 10 + (text[at] - '0');
  }
  return entry;
}

// The stat line of a process from its open /proc/<pid>/stat; nothing when it has gone, which is
// normal: a process may end and be reaped between the listing of /proc, the open and the read.
inline std::optional<ProcessEntry> read_stat_file(int file, pid_t pid) {
  std::array<char, 512> text{};
  ssize_t count = 0;
  do {
    count = ::read(file, text.data(), text.size());
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return std::nullopt;
  return parse_stat(pid, std::string_view(text.data(), static_cast<std::size_t>(count)));
}

inline std::optional<ProcessEntry> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.open()) return std::nullopt;
  return read_stat_file(file.get(), pid);
}

// Hands each entry of the folder `path`, relative to the folder `at`, to `visit`; false when the
// folder cannot be listed.
inline bool list_folder(int at, const char* path, const std::function<void(const dirent&)>& visit) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (listing == nullptr) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  while (const dirent* item = ::readdir(listing)) visit(*item);
  ::closedir(listing);
  return true;
}

inline bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every process /proc shows, each handed to `seen` as soon as it is read; nothing when /proc does
// not show this process (not mounted, or another pid namespace's) or cannot be listed.
inline std::optional<std::vector<ProcessEntry>> read_process_table(
    const std::function<void(const ProcessEntry&)>& seen = {}) {
  std::array<char, 32> self{};
  const ssize_t length = ::readlink("/proc/self", self.data(), self.size() - 1);
  if (length <= 0 || std::string_view(self.data(), static_cast<std::size_t>(length)) !=
                         std::to_string(::getpid())) {
    return std::nullopt;
  }
  std::vector<ProcessEntry> table;
  const bool listed = list_folder(AT_FDCWD, "/proc", [&](const dirent& item) {
    if (!all_digits(item.d_name)) return;
    if (std::optional<ProcessEntry> entry =
            read_stat(static_cast<pid_t>(std::strtol(item.d_name, nullptr, 10)))) {
      if (seen) seen(*entry);
      table.push_back(std::move(*entry));
    }
  });
  if (!listed) return std::nullopt;
  return table;
}

// The processes below `root` in `table`, leaving out `spared` children of `root` and everything
// below them. Parents come before their children.
inline std::vector<ProcessEntry> below(const std::vector<ProcessEntry>& table, pid_t root,
                                       const std::vector<pid_t>& spared) {
  std::vector<pid_t> parents{root};
  std::vector<ProcessEntry> found;
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const ProcessEntry& entry : table) {
      if (entry.parent != parents[next] || entry.pid == root) continue;
      if (next == 0 && std::count(spared.begin(), spared.end(), entry.pid) != 0) continue;
      if (std::count(parents.begin(), parents.end(), entry.pid) != 0) continue;
      parents.push_back(entry.pid);
      found.push_back(entry);
    }
  }
  return found;
}

// "processes the run started may outlive it: " and those that did, by id and, when known, name.
inline std::string outlived_text(const std::vector<ProcessEntry>& left) {
  std::string text = "processes the run started may outlive it: ";
  constexpr std::size_t named = 8;
  for (std::size_t i = 0; i < std::min(left.size(), named); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(left[i].pid);
    if (!left[i].name.empty()) text += " (" + left[i].name + ")";
  }
  if (left.size() > named) text += " and " + std::to_string(left.size() - named) + " more";
  return text;
}

inline constexpr std::string_view unseen_text =
    "processes the run started may outlive it: without a /proc that shows this system's "
    "processes, those that left the tool's process group cannot be found and ended";

// Whether a process may still run: one that has ended ('Z', or 'X' while it is reaped) is not.
inline bool running(const ProcessEntry& entry) {
  return entry.state != 'Z' && entry.state != 'X' && entry.state != 'x';
}

// A run's control group: where the system lets the suite make control groups (version 2: as the
// superuser, or in a subtree delegated to its user), each run's tool starts in a group of its own,
// and everything it starts stays there, whatever sessions it makes and however fast it forks.
// Writing "1" to the group's cgroup.kill ends them all at once, and cgroup.events says when none
// is left. These read and write the group's files through its open folder.

// Writes `text` to the file `name` of the group; 0 or the errno.
inline int write_group_file(int group, const char* name, std::string_view text) {
  const Fd file(::openat(group, name, O_WRONLY | O_CLOEXEC));
  if (!file.open()) return errno;
  const ssize_t count = ::write(file.get(), text.data(), text.size());
  if (count == std::ssize(text)) return 0;
  return count < 0 ? errno : EIO;
}

// The text of the file `name` of the group, up to 64 KiB; nothing when it cannot be read.
inline std::optional<std::string> read_group_file(int group, const char* name) {
  const Fd file(::openat(group, name, O_RDONLY | O_CLOEXEC));
  if (!file.open()) return std::nullopt;
  std::string text(64 * 1024, '\0');
  std::size_t size = 0;
  for (ssize_t count = 1; count != 0 && size < text.size();) {
    count = ::read(file.get(), text.data() + size, text.size() - size);
    if (count < 0 && errno != EINTR) return std::nullopt;
    if (count > 0) size += static_cast<std::size_t>(count);
  }
  text.resize(size);
  return text;
}

// Whether any process is left in the group or below it; nothing when that cannot be read.
inline std::optional<bool> group_populated(int group) {
  const std::optional<std::string> events = read_group_file(group, "cgroup.events");
  if (!events) return std::nullopt;
  const std::size_t at = events->find("populated ");
  if (at == std::string::npos || at + 10 >= events->size()) return std::nullopt;
  return (*events)[at + 10] != '0';
}

// The processes the group's cgroup.procs lists that `known` does not hold yet, added to it.
inline void add_group_members(int group, std::vector<ProcessEntry>& known) {
  const std::string listing = read_group_file(group, "cgroup.procs").value_or("");
  char* end = nullptr;
  for (const char* at = listing.c_str(); *at != '\0'; at = end) {
    const auto pid = static_cast<pid_t>(std::strtol(at, &end, 10));
    if (end == at) break;
    if (pid <= 0 || std::any_of(known.begin(), known.end(),
                                [pid](const ProcessEntry& entry) { return entry.pid == pid; })) {
      continue;
    }
    known.push_back(read_stat(pid).value_or(ProcessEntry{pid, 0, '?', "?"}));
  }
}

// Where end_run finds what a run left. Each pass looks in every place the scope names.
struct RunScope {
  // The tool's session, and so its process group, killed whole first. With no group or /proc to
  // look at, the run is over once the session's leader, a child of this process, is reaped.
  pid_t session = 0;
  // The run's control group, which holds every process the run started; -1: none.
  int group = -1;
  // The processes below this one, as /proc shows them, but the `spared` children of this one and
  // what is below them.
  bool below = false;
  std::function<std::vector<pid_t>()> spared;
  // Every child of this process is the run's: each is reaped as it ends, and the run is over once
  // none is left.
  bool reap_all = false;
};

// Ends every process of a run and reaps this process's children among them: the one routine that
// ends runs, for a watcher and for the suite. Each pass kills everything the scope finds, and
// passes repeat until one finds nothing: a control group is ended at once through its cgroup.kill.
// Below this process, each pass looks at /proc, stops (SIGSTOP) every running process it finds,
// then kills them all (SIGKILL ends a stopped process too) and reaps this process's children among
// them. A stopped process cannot fork and keeps its process slot until the kill, so a storm of
// processes that fork as fast as slots free does not refill them while the look goes on. A process
// that forks meanwhile leaves its children to this process, a child subreaper, so the next pass
// finds them. `spared` is asked after each look at /proc, so a child that exists by then and is to
// be spared is one already. With nothing to spare, a process whose parent is known to be below is
// stopped as soon as it is read, so that a storm stops taking the processor while the look goes
// on. Returns "" when nothing is left; at `deadline`, the text that names what still ran (an ended
// process, not yet reaped, runs no more); without the /proc the scope needs, that text.
inline std::string end_run(const RunScope& scope, Clock::time_point deadline) {
  const pid_t self = ::getpid();
  if (scope.session > 0) ::kill(-scope.session, SIGKILL);
  for (;;) {
    bool left = false;  // anything of the run, running or not yet reaped
    bool killed = false;
    std::vector<ProcessEntry> alive;
    if (scope.reap_all) {
      pid_t reaped = 0;
      while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
      }
      if (reaped < 0 && errno == ECHILD) return {};
      left = true;
    } else if (scope.group < 0 && !scope.below) {
      left = ::waitpid(scope.session, nullptr, WNOHANG) == 0;
      if (left) alive.push_back(ProcessEntry{scope.session, 0, '?', ""});
    }
    if (scope.group >= 0 && group_populated(scope.group) != false) {
      left = true;
      if (const int error = write_group_file(scope.group, "cgroup.kill", "1"); error != 0) {
        return "processes the run started may outlive it: its control group could not be ended: " +
               std::string(std::strerror(error));
      }
      killed = true;
    }
    if (scope.below) {
      std::vector<pid_t> seen_below{self};
      const auto stop_on_sight = [&](const ProcessEntry& entry) {
        if (std::find(seen_below.begin(), seen_below.end(), entry.parent) == seen_below.end()) {
          return;
        }
        seen_below.push_back(entry.pid);
        if (running(entry)) ::kill(entry.pid, SIGSTOP);
      };
      const std::optional<std::vector<ProcessEntry>> table = read_process_table(
          scope.spared ? std::function<void(const ProcessEntry&)>() : stop_on_sight);
      if (!table && (!scope.reap_all || Clock::now() >= deadline)) {
        return std::string(unseen_text);
      }
      // A child reaped here may have left children of its own since the look, with process ids
      // the look had passed: only a pass that finds nothing ends the chase.
      for (const ProcessEntry& entry :
           below(table.value_or(std::vector<ProcessEntry>{}), self,
                 scope.spared ? scope.spared() : std::vector<pid_t>{})) {
        left = true;
        if (entry.parent == self && ::waitpid(entry.pid, nullptr, WNOHANG) == entry.pid) continue;
        if (running(entry)) alive.push_back(entry);
      }
      // Stopped first, all of them, so that none forks into a slot that a killed one frees.
      for (const ProcessEntry& entry : alive) ::kill(entry.pid, SIGSTOP);
      for (const ProcessEntry& entry : alive) killed = ::kill(entry.pid, SIGKILL) == 0 || killed;
    }
    if (!left) return {};
    // Killed even at the deadline: nothing this stopped is left stopped.
    if (Clock::now() >= deadline) {
      if (scope.group < 0 || group_populated(scope.group) == false) {
        return alive.empty() ? std::string() : outlived_text(alive);
      }
      add_group_members(scope.group, alive);
      return alive.empty()
                 ? "processes the run started may outlive it: its control group did not empty"
                 : outlived_text(alive);
    }
    // What was killed needs a moment to end; what /proc shows that cannot be killed is looked at
    // less often.
    std::this_thread::sleep_for(scope.below && !killed ? 5ms : 200us);
  }
}

// What the suite and a watcher say to each other on the watcher's socket. The start request
// carries the tool's three pipe ends, the suite's working folder and, when the run has one, the
// run's control group, and is followed by `size`
// bytes: the program, `value` arguments and the environment, each ending with a NUL. A reply
// with a text carries it in `size` bytes after it.
enum class Kind : std::int32_t {
  start = 1,  // suite: start the tool
  finish,     // suite: end the run; value: milliseconds it may take
  started,    // watcher: value: 0, or the errno of the failed start
  exited,     // watcher: value: the tool's exit code
  ended,      // watcher: the run has ended; the text: what may outlive it ("": nothing)
  failed,     // watcher: the text: why it cannot serve
  ping,       // suite: say that you still serve
  alive,      // watcher: the answer to a ping, and its first word once it serves
};

struct Message {
  Kind kind{};
  std::int32_t value = 0;
  std::uint32_t size = 0;
};

// The most a start request may carry: the program, its arguments and its environment.
inline constexpr std::uint32_t request_limit = 16u << 20;

// A message with room for five descriptors, as sendmsg and recvmsg take it.
struct Envelope {
  explicit Envelope(Message header = {}) : header(header) {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // Puts the first `count` of `fds` into the message, to be sent with it.
  void attach_fds(std::size_t count) {
    cmsghdr* fields = CMSG_FIRSTHDR(&message);
    fields->cmsg_level = SOL_SOCKET;
    fields->cmsg_type = SCM_RIGHTS;
    fields->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(fields), fds.data(), count * sizeof(int));
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  }

  // Takes the descriptors a received message carries into `owned` and returns how many it
  // carried; none unless it carried them whole. What it carried is owned all the same.
  std::size_t take_fds(std::array<Fd, 5>& owned) const {
    const cmsghdr* fields = CMSG_FIRSTHDR(&message);
    std::size_t count = 0;
    if (fields != nullptr && fields->cmsg_level == SOL_SOCKET && fields->cmsg_type == SCM_RIGHTS &&
        fields->cmsg_len >= CMSG_LEN(0)) {
      count = std::min<std::size_t>((fields->cmsg_len - CMSG_LEN(0)) / sizeof(int), owned.size());
      std::array<int, 5> taken{-1, -1, -1, -1, -1};
      std::memcpy(taken.data(), CMSG_DATA(fields), count * sizeof(int));
      for (std::size_t i = 0; i < count; ++i) owned[i] = Fd(taken[i]);
    }
    return (message.msg_flags & MSG_CTRUNC) == 0 ? count : 0;
  }

  Message header;
  std::array<int, 5> fds{-1, -1, -1, -1, -1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fds)> control{};
  iovec part{&header, sizeof header};
  msghdr message{};
};

// Sends a message and its text; false when the other side is gone.
inline bool tell(int socket, Kind kind, std::int32_t value = 0, std::string_view text = {}) {
  const Message message{kind, value, static_cast<std::uint32_t>(text.size())};
  if (::send(socket, &message, sizeof message, MSG_NOSIGNAL) != sizeof message) return false;
  return text.empty() || ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) == std::ssize(text);
}

// Reads the `size` bytes that follow a message; nothing when they do not come whole.
inline std::optional<std::string> read_text(int socket, std::uint32_t size) {
  if (size > request_limit) return std::nullopt;
  std::string text(size, '\0');
  if (size != 0 && ::recv(socket, text.data(), text.size(), MSG_WAITALL) != std::ssize(text)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace hook_chain::process_parts
