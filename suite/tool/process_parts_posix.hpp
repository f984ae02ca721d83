// The POSIX pieces that the suite's side of a run (process_posix.cpp) and the run watcher
// (run_watcher_posix.cpp, a program of its own) share: an owned descriptor, the process table
// read from /proc (Linux), a run's control group, the fork gate's filter, the one routine that
// ends what a run left, and what the suite and a watcher say to each other on the watcher's
// socket. Internal to suite/tool. Nothing here throws: every failure is a value.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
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

// How long the end of a run waits for the processes it killed to be gone, when nothing of the run
// can start another process any more (its control group is being killed, or its fork gate is
// closed). A killed process goes the next time it runs, within microseconds even on a busy
// machine; only one held in the kernel (on a file system that no longer answers, say) takes
// longer, and the end then names it rather than wait for good. No healthy run comes near it.
inline constexpr auto end_patience = 30s;
// How long the end chases a run whose processes may still start others, where neither a control
// group nor the fork gate stops them ("process passes"): best effort, and a storm of processes
// that fork as fast as they can may outrun it, which fails its case naming what is left.
inline constexpr auto chase_limit = 1s;
// How long a pass of the end waits for what it killed to go before it looks again.
inline constexpr auto pass_pause = 500us;
// How many processes a report names; the rest are counted.
inline constexpr std::size_t named_at_most = 8;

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

// Reads what an open file holds, up to 64 KiB; nothing when it cannot be read.
inline std::optional<std::string> read_file(int file) {
  std::string text(64 * 1024, '\0');
  std::size_t size = 0;
  for (ssize_t count = 1; count != 0 && size < text.size();) {
    count = ::read(file, text.data() + size, text.size() - size);
    if (count < 0 && errno != EINTR) return std::nullopt;
    if (count > 0) size += static_cast<std::size_t>(count);
  }
  text.resize(size);
  return text;
}

// The text of the file `name` in the folder `at`; nothing when it cannot be read.
inline std::optional<std::string> read_file_at(int at, const char* name) {
  const Fd file(::openat(at, name, O_RDONLY | O_CLOEXEC));
  if (!file.open()) return std::nullopt;
  return read_file(file.get());
}

// The process ids a text lists, one after another ("1 2\n3").
inline std::vector<pid_t> listed_pids(const std::string& text) {
  std::vector<pid_t> pids;
  char* end = nullptr;
  for (const char* at = text.c_str(); *at != '\0'; at = end) {
    const long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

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

// Whether a process may still run. One that has ended ('Z', or 'X' while it is reaped) does not,
// unless it leads a thread group whose other threads live on: its main thread ended alone (the
// raw exit system call), the process goes on, and only a kill by its id ends it.
inline bool running(const ProcessEntry& entry) {
  if (entry.state != 'Z' && entry.state != 'X' && entry.state != 'x') return true;
  const std::string folder = "/proc/" + std::to_string(entry.pid) + "/task";
  int threads = 0;
  list_folder(AT_FDCWD, folder.c_str(),
              [&](const dirent& item) { threads += all_digits(item.d_name) ? 1 : 0; });
  return threads > 1;
}

// "<pid> (<name>)", the name as far as it is printable ASCII: a process names itself, and its name
// reaches the reader's terminal in reports.
inline std::string named(const ProcessEntry& entry) {
  std::string name = std::to_string(entry.pid);
  if (entry.name.empty()) return name;
  name += " (";
  for (const char c : entry.name) name += c >= ' ' && c <= '~' ? c : '?';
  return name + ")";
}

// Each process named, at most named_at_most of them and then "and <n> more".
inline std::vector<std::string> names_of(const std::vector<ProcessEntry>& processes) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::min(processes.size(), named_at_most); ++i) {
    names.push_back(named(processes[i]));
  }
  if (processes.size() > named_at_most) {
    names.push_back("and " + std::to_string(processes.size() - named_at_most) + " more");
  }
  return names;
}

// "processes the run started may outlive it: " and those that did.
inline std::string outlived_text(const std::vector<ProcessEntry>& left) {
  std::string text = "processes the run started may outlive it: ";
  const std::vector<std::string> names = names_of(left);
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0                                                  ? ""
             : i + 1 == names.size() && names[i].starts_with("and ") ? " "
                                                                     : ", ") +
            names[i];
  }
  return text;
}

inline constexpr std::string_view unseen_text =
    "processes the run started may outlive it: without a /proc that shows this system's "
    "processes, those that left the tool's process group cannot be found and ended";

// A run's control group: where the system lets the suite make control groups (version 2: as the
// superuser, or in a subtree delegated to its user), each run's tool starts in a group of its own,
// and everything it starts stays there, whatever sessions it makes and however fast it forks.
// Writing "1" to the group's cgroup.kill ends them all at once. These act on the group through
// its open folder.

// Writes `text` to the file `name` of the group; 0 or the errno.
inline int write_group_file(int group, const char* name, std::string_view text) {
  const Fd file(::openat(group, name, O_WRONLY | O_CLOEXEC));
  if (!file.open()) return errno;
  const ssize_t count = ::write(file.get(), text.data(), text.size());
  if (count == std::ssize(text)) return 0;
  return count < 0 ? errno : EIO;
}

// Whether any process is left in the group or below it; nothing when that cannot be read.
inline std::optional<bool> group_populated(int group) {
  const std::string events = read_file_at(group, "cgroup.events").value_or("");
  const std::size_t at = events.find("populated ");
  if (at == std::string::npos || at + 10 >= events.size()) return std::nullopt;
  return events[at + 10] != '0';
}

// Kills everything in the group: the whole group at once, then each process it still lists by its
// id, since a thread-group leader whose main thread ended alone is listed but not killed by the
// group's kill. 0 or the errno of the group's kill.
inline int kill_group(int group) {
  const int error = write_group_file(group, "cgroup.kill", "1");
  for (const pid_t pid : listed_pids(read_file_at(group, "cgroup.procs").value_or(""))) {
    ::kill(pid, SIGKILL);
  }
  return error;
}

// Where end_run finds a run's processes.
struct RunScope {
  // The tool, which leads its own session and so its process group: that group is killed whole
  // first, and the tool is not named among the processes the end ended. 0: not known.
  pid_t tool = 0;
  // The run's control group, killed whole on every pass; -1: none.
  int group = -1;
  // Nothing of the run can start a process any more (its control group, or its closed fork gate):
  // the end waits as long as end_patience for what it killed to go. Otherwise it chases what keeps
  // forking for chase_limit.
  bool converges = false;
  // The children of this process that are not the run's, with everything below them (the suite's
  // watchers), asked on every pass. Unset: every child of this process is the run's (a watcher),
  // and the run is over once this process has none left.
  std::function<std::vector<pid_t>()> spared;
};

struct RunEnding {
  std::vector<std::string> ended;  // the processes it ended, the tool's own left out
  std::string outlived;            // "", or what may outlive the run
};

// Reaps every child that has ended; true when none is left at all.
inline bool reap_children() {
  pid_t reaped = 0;
  while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
  }
  return reaped < 0 && errno == ECHILD;
}

// Whether this process, single-threaded, has no child left but the tool, if that has ended;
// nothing when the list of its children cannot be read.
inline std::optional<bool> only_the_ended_tool_left(pid_t tool) {
  const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  const std::optional<std::string> children = read_file_at(AT_FDCWD, path.c_str());
  if (!children) return std::nullopt;
  for (const pid_t child : listed_pids(*children)) {
    siginfo_t info{};
    if (child != tool ||
        ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != tool) {
      return false;
    }
  }
  return true;
}

// Ends every process of a run and reaps this process's children among them: the one routine that
// ends runs, for a watcher and for the suite. Each pass looks at everything /proc shows below this
// process (spared children excepted), then kills it, zombies included (a kill by its id is what
// ends a thread-group leader whose main thread ended alone), with the run's control group and, on
// the first pass, the tool's process group, and passes repeat until one finds nothing. When
// nothing of the run can fork, what the passes find only shrinks, and they end once the kernel
// has taken what they killed. Otherwise each pass also stops every process below as soon as it is
// read, so that a storm of processes that fork as fast as slots free does not refill them while
// the look goes on, and the passes give up at chase_limit. A process that refuses the kill (a
// set-user-ID program that became another user) is named at once. A watcher whose one child left
// is its tool, which has ended, is done at once.
inline RunEnding end_run(const RunScope& scope) {
  const pid_t self = ::getpid();
  const auto give_up = Clock::now() + (scope.converges ? Clock::duration(end_patience)
                                                       : Clock::duration(chase_limit));
  RunEnding ending;
  for (bool first = true;; first = false) {
    if (!scope.spared && (first ? only_the_ended_tool_left(scope.tool) == true : reap_children())) {
      reap_children();
      if (scope.group >= 0) kill_group(scope.group);  // what the run's superuser moved in
      return ending;
    }
    std::vector<pid_t> seen_below{self};
    const auto stop_on_sight = [&](const ProcessEntry& entry) {
      if (std::find(seen_below.begin(), seen_below.end(), entry.parent) == seen_below.end()) return;
      seen_below.push_back(entry.pid);
      ::kill(entry.pid, SIGSTOP);
    };
    const std::optional<std::vector<ProcessEntry>> table = read_process_table(
        scope.spared || scope.converges ? std::function<void(const ProcessEntry&)>()
                                        : stop_on_sight);
    std::vector<ProcessEntry> found;
    if (table) found = below(*table, self, scope.spared ? scope.spared() : std::vector<pid_t>{});
    std::vector<ProcessEntry> alive;
    std::copy_if(found.begin(), found.end(), std::back_inserter(alive), running);
    // Unreaped until here, so that its id is still its group's.
    if (first && scope.tool > 0) ::kill(-scope.tool, SIGKILL);
    if (scope.group >= 0) {
      if (const int error = kill_group(scope.group); error != 0) {
        ending.outlived =
            "processes the run started may outlive it: its control group could not "
            "be ended: " +
            std::string(std::strerror(error));
        return ending;
      }
    }
    if (!table) {
      // Only the tool's group can be ended: once it is gone, what is left cannot be found.
      if (scope.spared || scope.tool <= 0 || (!first && ::kill(-scope.tool, 0) != 0) ||
          Clock::now() >= give_up) {
        ending.outlived = std::string(unseen_text);
        return ending;
      }
      std::this_thread::sleep_for(pass_pause);
      continue;
    }
    if (found.empty()) return ending;
    std::vector<pid_t> refused;
    for (const ProcessEntry& entry : found) {
      if (::kill(entry.pid, SIGKILL) != 0 && errno == EPERM) refused.push_back(entry.pid);
      if (scope.spared && entry.parent == self) ::waitpid(entry.pid, nullptr, WNOHANG);
    }
    if (first) {
      std::vector<ProcessEntry> ended;
      std::copy_if(alive.begin(), alive.end(), std::back_inserter(ended), [&](const auto& entry) {
        return entry.pid != scope.tool &&
               std::find(refused.begin(), refused.end(), entry.pid) == refused.end();
      });
      ending.ended = names_of(ended);
    }
    if (refused.size() == found.size() || Clock::now() >= give_up) {
      ending.outlived = outlived_text(alive.empty() ? found : alive);
      return ending;
    }
    std::this_thread::sleep_for(pass_pause);
  }
}

#ifdef __linux__
// The fork gate: a seccomp filter, installed in the tool before its exec and so in everything it
// starts, that hands every call that makes a process (fork, vfork, and clone without
// CLONE_THREAD) to the filter's listener, the tool's watcher, which lets each go on while the run
// does. When the run ends the watcher closes the listener, and from then on such calls fail
// (ENOSYS, as the kernel answers a filter without a listener), whoever makes them; the same
// happens when the watcher dies. clone3 fails with ENOSYS at once, since a filter cannot read its
// flags (the C library then uses clone), and every other call goes through. Calls of another
// architecture (32-bit x86 on x86-64, through int 0x80) are checked by their own numbers, and the
// x32 numbers of x86-64 (bit 30 set) as the native ones they mirror; a call of an architecture the
// filter does not know goes to the listener whatever it is.
#if defined(__x86_64__)
inline constexpr std::uint32_t native_architecture = AUDIT_ARCH_X86_64;
inline constexpr std::uint32_t x32_bit = 0x40000000;
// 32-bit x86: fork, vfork, clone, clone3.
inline constexpr std::uint32_t compat_architecture = AUDIT_ARCH_I386;
inline constexpr std::array<std::uint32_t, 4> compat_calls{2, 190, 120, 435};
#elif defined(__aarch64__)
inline constexpr std::uint32_t native_architecture = AUDIT_ARCH_AARCH64;
inline constexpr std::uint32_t x32_bit = 0;
inline constexpr std::uint32_t compat_architecture = 0;
inline constexpr std::array<std::uint32_t, 4> compat_calls{0, 0, 0, 0};
#endif

#if defined(__NR_clone3) && (defined(__x86_64__) || defined(__aarch64__))
#define HOOK_CHAIN_FORK_GATE 1
#ifdef __NR_fork
inline constexpr std::array<std::uint32_t, 4> native_calls{__NR_fork, __NR_vfork, __NR_clone,
                                                           __NR_clone3};
#else
// No fork or vfork of their own here: the C library makes both with clone.
inline constexpr std::array<std::uint32_t, 4> native_calls{__NR_clone, __NR_clone, __NR_clone,
                                                           __NR_clone3};
#endif

using GateProgram = std::vector<sock_filter>;

// The checks of one architecture's calls, by their numbers: fork, vfork, clone, clone3.
inline GateProgram gate_checks(const std::array<std::uint32_t, 4>& calls, std::uint32_t mask_out) {
  constexpr std::uint32_t low_word = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
  GateProgram checks{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  if (mask_out != 0) checks.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~mask_out));
  const auto answer_if = [&](std::uint32_t call, std::uint32_t action) {
    checks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    checks.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  };
  answer_if(calls[3], SECCOMP_RET_ERRNO | ENOSYS);
  answer_if(calls[0], SECCOMP_RET_USER_NOTIF);
  answer_if(calls[1], SECCOMP_RET_USER_NOTIF);
  // clone: a thread goes through, a process goes to the listener.
  checks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[2], 0, 3));
  checks.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + low_word));
  checks.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0));
  checks.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  checks.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return checks;
}

inline GateProgram gate_program() {
  const GateProgram native = gate_checks(native_calls, x32_bit);
  const GateProgram compat = gate_checks(compat_calls, 0);
  GateProgram program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 0, 1),
      BPF_JUMP(BPF_JMP | BPF_JA, 3, 0, 0),  // to the native checks
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, compat_architecture, 0, 1),
      BPF_JUMP(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(native.size() + 1), 0, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
  program.insert(program.end(), native.begin(), native.end());
  program.insert(program.end(), compat.begin(), compat.end());
  return program;
}

// Installs the gate in the calling thread, which must not share its signal handlers with another
// process (the watcher's child before its exec, a probe). Async-signal-safe, given the program
// built beforehand. Returns the listener (close-on-exec), or -1 with errno set.
inline int close_behind_gate(const GateProgram& program) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog filter{static_cast<unsigned short>(program.size()),
                    const_cast<sock_filter*>(program.data())};
  return static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}
#endif
#endif

// What the suite and a watcher say to each other on the watcher's socket. The start request
// carries the tool's three pipe ends, the suite's working folder and, when the run has one, its
// control group's cgroup.procs, and is followed by `size` bytes: the program, `value` arguments
// and the environment, each ending with a NUL. A reply with a text carries it in `size` bytes
// after it.
enum class Kind : std::int32_t {
  start = 1,  // suite: start the tool; flags: gated, behind the fork gate
  finish,     // suite: end the run
  started,    // watcher: value: the tool's pid, or minus the errno of the failed start; text: the
              // step that failed, when it was not the exec
  exited,     // watcher: value: the tool's exit code
  ended,      // watcher: the run has ended; text: what may outlive it ("": nothing), then the
              // processes it ended, each after a NUL
  failed,     // watcher: the text: why it cannot serve
};

inline constexpr std::uint32_t gated = 1;

struct Message {
  Kind kind{};
  std::int32_t value = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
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
