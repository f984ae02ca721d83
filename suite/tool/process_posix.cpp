// The POSIX part of a run (run_platform.hpp): the tool's three pipes, and its processes.
//
// The tool starts in a session of its own, without a controlling terminal, with default signal
// handling and its three pipe ends as its standard streams. On Linux a run watcher of its own
// (hook_chain_run_watcher, run_watcher_posix.cpp) starts it and ends everything the run left: in
// the run's control group, which is killed whole, where the suite may make control groups; else
// behind the fork gate (process_parts_posix.hpp), which stops every process of the run from
// starting another once the run ends, where the system has it; else by passes over /proc alone.
// The suite is a child subreaper too: when a watcher is stopped, dies, or has not reported by the
// run's deadline, the suite kills it, and what it watched comes back to the suite, which ends it
// with the same routine (end_run). Elsewhere the suite starts the tool itself and ends its
// session's process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "process.hpp"
#include "process_parts_posix.hpp"
#include "run_platform.hpp"

extern char** environ;

namespace hook_chain {
namespace {

using namespace process_parts;
using run_platform::Deadline;
using run_platform::milliseconds_until;
using run_platform::passed;
using run_platform::Ready;
using run_platform::runs_interrupted;
using run_platform::throw_if_interrupted;
using run_platform::throw_time_limit;

// How often a run's waits look whether its watcher was stopped, which wakes no descriptor (and,
// elsewhere, whether the tool has exited). It only bounds how soon that is seen: no verdict
// depends on it.
constexpr auto look_interval = 100ms;
// At the suite's exit, after every verdict, how long it waits for the watchers it killed.
constexpr auto exit_grace = 1s;
// How long the suite waits, at its start and its exit, for what it killed in a control group it
// removes: one that still holds a process then is left for a later suite. No verdict depends on
// it.
constexpr auto stale_grace = 1s;
// The most a read or a write of a run moves at once: the loop checks its deadline between them.
constexpr std::size_t chunk_size = 64 * 1024;

std::string error_text(int error) { return std::generic_category().message(error); }

// Throws the ProcessError of a system call that failed, ending the run as `end`: `step`, then
// errno's text.
[[noreturn]] void throw_errno(RunEnd end, const char* step = "") {
  const int error = errno;
  throw ProcessError(end, step + error_text(error));
}

// Both ends are close-on-exec from the moment they exist, so a program started by another thread
// at the same time never inherits them.
struct Pipe {
  Pipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw_errno(RunEnd::not_started, "pipe: ");
    read = Fd(ends[0]);
    write = Fd(ends[1]);
  }
  Fd read;
  Fd write;
};

// `program` with `arguments` and the inherited environment, `variables` set on top.
Launch launch_for(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::pair<std::string, std::string>>& variables = {}) {
  Launch launch{program, {program}, {}};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(variables.begin(), variables.end(),
                                      [&](const auto& variable) { return variable.first == name; });
    if (!replaced) launch.environment.emplace_back(text);
  }
  for (const auto& [name, value] : variables) launch.environment.push_back(name + "=" + value);
  return launch;
}

// Once, before the first run: a program started with a standard descriptor closed gets
// /dev/null there, or the next pipe it made would take that number and reach a tool as one of
// its standard streams.
void fill_standard_descriptors() {
  static const bool filled = [] {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
  }();
  (void)filled;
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

// The pipe whose read end every wait of a run includes, and which wake_waits makes readable for
// good. Never released: a run may still wait on it while the process exits. Without it (-1,
// which poll skips) a run notices the interrupt within look_interval.
std::array<int, 2>& wake_pipe() {
  static std::array<int, 2> ends = [] {
    std::array<int, 2> made{-1, -1};
    if (::pipe2(made.data(), O_CLOEXEC | O_NONBLOCK) != 0) made = {-1, -1};
    return made;
  }();
  return ends;
}

// After a wait that woke on the pipe: a wake without the interrupt is drained, and given back
// should the interrupt have come meanwhile, so that every other wait still wakes for it.
void settle_wake() {
  if (runs_interrupted()) return;
  std::array<char, 64> bytes{};
  while (::read(wake_pipe()[0], bytes.data(), bytes.size()) > 0) {
  }
  if (runs_interrupted()) run_platform::wake_waits();
}

#ifdef __linux__

enum class Mechanism { control_group, fork_gate, process_passes };

// What became of a watcher: nothing while it runs, a stop included.
std::optional<std::string> fate_of(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT | WNOHANG) != 0) {
    return "the run's watching process ended";
  }
  if (info.si_pid == 0) return std::nullopt;
  const std::string number = std::to_string(info.si_status);
  return "the run's watching process " +
         (info.si_code == CLD_EXITED    ? "exited with status " + number
          : info.si_code == CLD_STOPPED ? "was stopped by signal " + number
                                        : "was killed by signal " + number);
}

// Whether the fork gate can be closed here: the system answers a gate's calls with "go on"
// (Linux 5.5 or later), and lets this process install one (a sandbox around the suite may not).
// Tried in a child of its own, once.
bool fork_gate_works() {
#ifdef HOOK_CHAIN_FORK_GATE
  utsname system{};
  int major = 0;
  int minor = 0;
  if (::uname(&system) != 0 || std::sscanf(system.release, "%d.%d", &major, &minor) != 2 ||
      major < 5 || (major == 5 && minor < 5)) {
    return false;
  }
  const GateProgram program = gate_program();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(close_behind_gate(program) >= 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
  return false;
#endif
}

// The suite's control group folder, "hook_chain-<pid namespace>-<pid>" in the group the suite runs
// in, when the system lets the suite make one; each run gets a group of its own below it. Made
// once, removed at exit with whatever a run left in it. The folders of suites of the same pid
// namespace that are no longer running are ended and removed; those of other namespaces, whose
// process ids mean nothing here, are left alone.
class Groups {
 public:
  Groups() {
    const std::optional<std::string> own = own_group_folder();
    if (!own) return;
    parent_ = Fd(::open(own->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent_.open()) return;
    prefix_ = "hook_chain-" + pid_namespace() + "-";
    end_stale();
    name_ = prefix_ + std::to_string(::getpid());
    if (::mkdirat(parent_.get(), name_.c_str(), 0755) != 0) return;
    base_ = Fd(::openat(parent_.get(), name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A system too old to end a group at once has no cgroup.kill.
    if (base_.open() && (::faccessat(base_.get(), "cgroup.kill", W_OK, 0) != 0 ||
                         ::faccessat(base_.get(), "cgroup.procs", W_OK, 0) != 0)) {
      base_.reset();
    }
    if (!base_.open()) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  }
  ~Groups() {
    if (base_.open()) stale_.push_back(name_);
    for (const std::string& name : stale_) end_and_remove(name);
  }
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  bool usable() const { return base_.open(); }

  // A new group for one run: its open folder and its name; nothing without groups.
  struct Run {
    Fd folder;
    std::string name;
  };
  std::optional<Run> make() {
    if (!base_.open()) return std::nullopt;
    std::string name = "run-" + std::to_string(next_++);
    if (::mkdirat(base_.get(), name.c_str(), 0755) != 0) return std::nullopt;
    Fd folder(::openat(base_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.open()) {
      ::unlinkat(base_.get(), name.c_str(), AT_REMOVEDIR);
      return std::nullopt;
    }
    return Run{std::move(folder), std::move(name)};
  }
  // Removes a run's group once nothing is left in it; one that is not empty stays until exit.
  void remove(const std::optional<Run>& run) {
    if (run) remove_tree(base_.get(), run->name);
  }

 private:
  // The folder of the control group (version 2) this process runs in; nothing without one.
  static std::optional<std::string> own_group_folder() {
    const std::string groups = read_file_at(AT_FDCWD, "/proc/self/cgroup").value_or("");
    const std::size_t at = groups.starts_with("0::") ? 0 : groups.find("\n0::");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = groups.find("::", at) + 2;
    const std::string path = groups.substr(start, groups.find('\n', start) - start);
    if (path.find('\\') != std::string::npos || !path.starts_with('/')) return std::nullopt;
    // "<id> <parent> <major:minor> <root> <mount point> ... - cgroup2 ...", the root "/"
    std::istringstream mounts(read_file_at(AT_FDCWD, "/proc/self/mountinfo").value_or(""));
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string skipped, root, point;
      fields >> skipped >> skipped >> skipped >> root >> point;
      if (line.find(" - cgroup2 ") != std::string::npos && root == "/" &&
          point.find('\\') == std::string::npos) {
        return point + (path == "/" ? "" : path);
      }
    }
    return std::nullopt;
  }

  // The id of this process's pid namespace, "4026531836" of "pid:[4026531836]".
  static std::string pid_namespace() {
    std::error_code unread;
    const std::string text = std::filesystem::read_symlink("/proc/self/ns/pid", unread).string();
    const std::size_t open = text.find('[');
    const std::size_t close = text.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return "0";
    return text.substr(open + 1, close - open - 1);
  }

  // Ends what the runs of suites that are no longer running left, and removes their folders; one
  // that cannot be removed yet is tried again at exit.
  void end_stale() {
    std::vector<std::string> stale;
    list_folder(parent_.get(), ".", [&](const dirent& item) {
      const std::string_view name(item.d_name);
      if (!name.starts_with(prefix_) || !all_digits(name.substr(prefix_.size()))) return;
      const long pid = std::strtol(item.d_name + prefix_.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        stale.emplace_back(name);
      }
    });
    for (const std::string& name : stale) {
      if (!end_and_remove(name)) stale_.push_back(name);
    }
  }

  // Kills what is left in the group `name`, waits for it to go for at most stale_grace, and
  // removes the group; false when it is still there.
  bool end_and_remove(const std::string& name) {
    const Fd group(::openat(parent_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!group.open()) return true;
    kill_group(group.get());
    for (const auto give_up = Clock::now() + stale_grace;
         group_populated(group.get()) == true && Clock::now() < give_up;) {
      std::this_thread::sleep_for(pass_pause);
    }
    return remove_tree(parent_.get(), name);
  }

  // Removes the group `name` in `parent`'s folder with every group below it, deepest first: a
  // tool run as the superuser may make groups of its own in its run's. What still holds processes
  // stays.
  static bool remove_tree(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno != EBUSY) return true;
    std::vector<std::string> found{name};  // each before the groups below it
    constexpr std::size_t most = 10000;
    for (std::size_t next = 0; next < found.size() && found.size() < most; ++next) {
      list_folder(parent, found[next].c_str(), [&](const dirent& item) {
        const std::string_view child(item.d_name);
        if (item.d_type == DT_DIR && child != "." && child != "..") {
          found.push_back(found[next] + '/' + item.d_name);
        }
      });
    }
    for (auto group = found.rbegin(); group != found.rend(); ++group) {
      ::unlinkat(parent, group->c_str(), AT_REMOVEDIR);
    }
    return ::faccessat(parent, name.c_str(), F_OK, 0) != 0;
  }

  Fd parent_;
  Fd base_;
  std::string prefix_;
  std::string name_;
  std::vector<std::string> stale_;
  std::atomic<std::uint64_t> next_{0};
};

Groups& groups() {
  static Groups all;
  return all;
}

// A watcher from the suite's side: its process and the suite's end of its socket.
struct Watcher {
  pid_t pid = -1;
  Fd socket;
};

// The watchers of this process, each lent to one run at a time. Each is started fresh as its own
// program, with the socket as its standard input and nothing else of the suite's, one per job
// ahead of the first run, so that their start overlaps the suite's own. One whose run ended whole
// waits for the next run, and refuses it if a tool changed its limits or priority meanwhile; one
// that is stopped or has ended is killed and replaced when a run would take it; one whose run did
// not end whole is killed.
class Watchers {
 public:
  Watchers() {
    groups();  // made first, so that it is removed after the watchers have gone
    // The suite may hold many descriptors at once; the tools start with the limit it had.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      started_limit_ = std::to_string(files.rlim_cur);
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);  // a failure leaves the limit as it was
    } else {
      setup_error_ = "getrlimit: " + error_text(errno);
    }
    // What a lost watcher watched comes back here, to be ended.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
      setup_error_ = "prctl: " + error_text(errno);
  }
  // Kills every watcher and waits a bounded time for them to end.
  ~Watchers() {
    const std::lock_guard lock(mutex_);
    for (const pid_t pid : alive_) ::kill(pid, SIGKILL);
    for (const auto give_up = Clock::now() + exit_grace;
         !alive_.empty() && Clock::now() < give_up;) {
      std::erase_if(alive_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
      if (!alive_.empty()) std::this_thread::sleep_for(pass_pause);
    }
  }
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // A watcher for one run: one that waits and is well (unless `fresh`), or one started now.
  std::unique_ptr<Watcher> take(bool fresh) {
    const std::lock_guard lock(mutex_);
    reap_retired();
    std::unique_ptr<Watcher> taken;
    while (!fresh && !taken && !idle_.empty()) {
      taken = std::move(idle_.back());
      idle_.pop_back();
      if (fate_of(taken->pid)) kill(std::move(taken));
    }
    if (!taken) taken = start();
    return taken;
  }

  // Takes back a watcher whose run ended whole, for a later run; kept only as many as wait.
  void give_back(std::unique_ptr<Watcher> watcher) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < std::max<std::size_t>(ahead_, 1)) {
      idle_.push_back(std::move(watcher));
    } else {
      kill(std::move(watcher));
    }
  }

  // Keeps `count` watchers started ahead.
  void prepare(std::size_t count) {
    const std::lock_guard lock(mutex_);
    ahead_ = std::max(ahead_, count);
    while (idle_.size() < ahead_) idle_.push_back(start());
  }

  // Kills a watcher and waits until it is reaped, so that what it watched has come back here;
  // false when it did not end within end_patience.
  bool retire(std::unique_ptr<Watcher> watcher) {
    const pid_t pid = watcher->pid;
    {
      const std::lock_guard lock(mutex_);
      kill(std::move(watcher));
    }
    for (const auto give_up = Clock::now() + end_patience;;) {
      {
        const std::lock_guard lock(mutex_);
        reap_retired();
        if (std::find(alive_.begin(), alive_.end(), pid) == alive_.end()) return true;
      }
      if (Clock::now() >= give_up) return false;
      std::this_thread::sleep_for(pass_pause);
    }
  }

  // Every watcher not yet reaped, under the lock that starting one takes: a watcher started while
  // the suite ends a run is never taken for what the run left.
  std::vector<pid_t> alive() {
    const std::lock_guard lock(mutex_);
    return alive_;
  }

 private:
  // Under the lock, so that a watcher is known before anything looks for the suite's children.
  std::unique_ptr<Watcher> start() {
    if (!setup_error_.empty()) throw ProcessError(RunEnd::not_started, setup_error_);
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
      throw_errno(RunEnd::not_started, "socketpair: ");
    }
    auto watcher = std::make_unique<Watcher>(Watcher{-1, Fd(ends[0])});
    const Fd theirs(ends[1]);
    Launch launch = launch_for(HOOK_CHAIN_RUN_WATCHER_PATH, {started_limit_});
    SpawnSettings settings(false);
    settings.add(::posix_spawn_file_actions_adddup2(settings.actions(), theirs.get(), 0));
    settings.add(
        ::posix_spawn_file_actions_addopen(settings.actions(), 1, "/dev/null", O_WRONLY, 0));
    settings.add(
        ::posix_spawn_file_actions_addopen(settings.actions(), 2, "/dev/null", O_WRONLY, 0));
    settings.add(::posix_spawn_file_actions_addclosefrom_np(settings.actions(), 3));
    if (const int error = settings.spawn(watcher->pid, launch); error != 0) {
      throw ProcessError(RunEnd::not_started, "cannot start the run's watching process " +
                                                  launch.program + ": " + error_text(error));
    }
    alive_.push_back(watcher->pid);
    return watcher;
  }

  // Under the lock: kills a watcher, which is reaped later.
  void kill(std::unique_ptr<Watcher> watcher) {
    ::kill(watcher->pid, SIGKILL);  // fails only for one already reaped, which cannot be
    retired_.push_back(watcher->pid);
    reap_retired();
  }

  // Under the lock: reaps the killed watchers that have ended, without waiting.
  void reap_retired() {
    std::erase_if(retired_, [this](pid_t pid) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) return false;
      std::erase(alive_, pid);
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Watcher>> idle_;
  std::vector<pid_t> alive_;    // every watcher not yet reaped
  std::vector<pid_t> retired_;  // killed, not yet reaped
  std::size_t ahead_ = 0;
  std::string started_limit_ = "0";
  std::string setup_error_;
};

Watchers& watchers() {
  static Watchers all;
  return all;
}

Mechanism chosen_mechanism() {
  static const Mechanism chosen = [] {
    watchers();  // the suite's control group folder, if it may make one
    if (groups().usable()) return Mechanism::control_group;
    return fork_gate_works() ? Mechanism::fork_gate : Mechanism::process_passes;
  }();
  return chosen;
}

// Whether process `pid` holds one of the pipes `inodes` ("pipe:[<inode>]") open.
bool holds(pid_t pid, const std::vector<std::string>& inodes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const Fd listing(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool found = false;
  list_folder(listing.get(), ".", [&](const dirent& item) {
    std::array<char, 64> target{};
    const ssize_t length = ::readlinkat(listing.get(), item.d_name, target.data(), target.size());
    if (length <= 0) return;
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    found = found || std::find(inodes.begin(), inodes.end(), link) != inodes.end();
  });
  return found;
}

#endif

}  // namespace

// A run's pipes, from the suite's side, and its processes.
struct run_platform::ToolRun::State {
  Fd input;
  std::array<Fd, 2> outputs;
  std::array<char, chunk_size> buffer{};
  Deadline deadline;
  std::optional<int> exit_code;
  pid_t tool = 0;
  bool ended = false;
#ifdef __linux__
  std::unique_ptr<Watcher> watcher;
  std::optional<Groups::Run> group;
  bool gated = false;
  bool finishing = false;  // asked to end the run: the watcher may have reaped the tool
  bool lost = false;       // stopped, ended, or broke its protocol
  Clock::time_point next_look{};
#endif
};

namespace {

using State = run_platform::ToolRun::State;

#ifdef __linux__

[[noreturn]] void lose(State& state, const std::string& why) {
  state.lost = true;
  throw ProcessError(RunEnd::wait_failed, why);
}

// Throws when the watcher was stopped or has ended; looks every look_interval at most.
void look_after(State& state) {
  const Clock::time_point now = Clock::now();
  if (now < state.next_look) return;
  state.next_look = now + look_interval;
  if (std::optional<std::string> fate = fate_of(state.watcher->pid)) lose(state, *fate);
}

// The message the watcher's socket holds, which poll said is there. A closed socket means the
// watcher has ended or is ending: the run waits to say how, for as long as it may wait at all.
Message receive(State& state) {
  Message message;
  if (::recv(state.watcher->socket.get(), &message, sizeof message, MSG_WAITALL) ==
      sizeof message) {
    return message;
  }
  for (const auto give_up = Clock::now() + end_patience;
       !passed(state.deadline) && Clock::now() < give_up;) {
    if (std::optional<std::string> fate = fate_of(state.watcher->pid)) lose(state, *fate);
    std::this_thread::sleep_for(pass_pause);
  }
  lose(state, "the run's watching process closed its socket");
}

// The watcher's next message and the text after it; throws as ToolRun::wait does, and at the
// deadline or the interrupt.
std::pair<Message, std::string> next_message(State& state) {
  for (;;) {
    if (passed(state.deadline)) throw_time_limit();
    throw_if_interrupted();
    std::array<pollfd, 2> watched{
        {{state.watcher->socket.get(), POLLIN, 0}, {wake_pipe()[0], POLLIN, 0}}};
    const int ready = ::poll(watched.data(), watched.size(),
                             static_cast<int>(milliseconds_until(state.deadline, look_interval)));
    if (ready < 0 && errno != EINTR) lose(state, "poll: " + error_text(errno));
    if (watched[1].revents != 0) settle_wake();
    look_after(state);
    if (watched[0].revents == 0) continue;
    const Message message = receive(state);
    std::optional<std::string> text = read_text(state.watcher->socket.get(), message.size);
    if (!text) lose(state, "the run's watching process broke its protocol");
    return {message, std::move(*text)};
  }
}

// Kills the run's watcher, so that what it watched comes back to the suite, and ends that.
Aftermath end_by_suite(State& state) {
  Aftermath aftermath;
  const pid_t pid = state.watcher->pid;
  if (!watchers().retire(std::move(state.watcher))) {
    if (state.group) kill_group(state.group->folder.get());
    aftermath.outlived = "processes the run started may outlive it: the run's watching process " +
                         std::to_string(pid) + " did not end";
    return aftermath;
  }
  RunScope scope;
  // Unreaped while the watcher had not begun to end the run: its group's id is still its own.
  scope.tool = state.finishing ? 0 : state.tool;
  scope.group = state.group ? state.group->folder.get() : -1;
  scope.converges = state.gated || state.group.has_value();
  scope.spared = [] { return watchers().alive(); };
  RunEnding ending = end_run(scope);
  aftermath.ended = std::move(ending.ended);
  aftermath.outlived = std::move(ending.outlived);
  return aftermath;
}

// Has a watcher start the tool with `streams` as its standard streams, in the suite's working
// folder. A watcher lost before it answered (stopped, ended, or one that cannot serve: an earlier
// tool changed its limits, say) is replaced once, by one started now, after whatever it may have
// started is ended.
void start_with_watcher(State& state, Launch& launch, std::array<int, 3> streams) {
  std::string text = launch.program + '\0';
  for (const auto* list : {&launch.arguments, &launch.environment}) {
    for (const std::string& item : *list) text.append(item.c_str(), std::strlen(item.c_str()) + 1);
  }
  const Fd folder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.open()) throw_errno(RunEnd::not_started, "open .: ");
  const Mechanism mechanism = chosen_mechanism();
  for (int attempt = 0;; ++attempt) {
    state.group = mechanism == Mechanism::control_group ? groups().make() : std::nullopt;
    state.gated = mechanism == Mechanism::fork_gate;
    state.watcher = watchers().take(attempt > 0);
    state.lost = false;
    Envelope envelope({Kind::start, static_cast<std::int32_t>(launch.arguments.size()),
                       static_cast<std::uint32_t>(text.size()), state.gated ? gated : 0u});
    envelope.fds = {streams[0], streams[1], streams[2], folder.get(),
                    state.group ? state.group->folder.get() : -1};
    envelope.attach_fds(state.group ? 5 : 4);
    // A failed send shows as the watcher's fate, or its closed socket, below.
    if (::sendmsg(state.watcher->socket.get(), &envelope.message, MSG_NOSIGNAL) ==
        sizeof(Message)) {
      ::send(state.watcher->socket.get(), text.data(), text.size(), MSG_NOSIGNAL);
    }
    try {
      const auto [reply, said] = next_message(state);
      if (reply.kind == Kind::failed) {
        lose(state, "the run's watching process cannot serve: " + said);
      }
      if (reply.kind != Kind::started) lose(state, "the run's watching process broke its protocol");
      if (reply.value <= 0) {
        throw ProcessError(RunEnd::not_started, (said.empty() ? launch.program : said) + ": " +
                                                    error_text(-reply.value));
      }
      state.tool = reply.value;
      return;
    } catch (const ProcessError& error) {
      if (attempt > 0 || error.end() != RunEnd::wait_failed) throw;
      if (Aftermath left = end_by_suite(state); !left.outlived.empty()) {
        ProcessError failure = error;
        failure.set_aftermath(std::move(left));
        throw failure;
      }
      groups().remove(std::exchange(state.group, std::nullopt));
    }
  }
}

#endif

}  // namespace

namespace run_platform {

void wake_waits() noexcept {
  const char mark = 1;
  static_cast<void>(::write(wake_pipe()[1], &mark, 1));
}

ToolRun::ToolRun(const ProcessSpec& request, Deadline deadline)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.deadline = deadline;
  fill_standard_descriptors();
  Pipe input;
  Pipe output;
  Pipe errors;
  Launch launch = launch_for(request.program.string(), request.arguments, request.environment);
  const std::array<int, 3> streams{input.read.get(), output.write.get(), errors.write.get()};
  try {
#ifdef __linux__
    start_with_watcher(state, launch, streams);
#else
    SpawnSettings settings(true);
    if (const int error = settings.spawn(state.tool, launch, streams); error != 0) {
      state.tool = 0;
      throw ProcessError(RunEnd::not_started, launch.program + ": " + error_text(error));
    }
#endif
    for (Fd* end : {&input.write, &output.read, &errors.read}) {
      if (::fcntl(end->get(), F_SETFL, O_NONBLOCK) != 0) throw_errno(RunEnd::not_started, "pipe: ");
    }
  } catch (ProcessError& error) {
    Aftermath aftermath = error.aftermath();
    Aftermath left = end();
    if (aftermath.outlived.empty()) aftermath.outlived = std::move(left.outlived);
    error.set_aftermath(std::move(aftermath));
    throw;
  }
  state.input = std::move(input.write);
  state.outputs = {std::move(output.read), std::move(errors.read)};
}

ToolRun::~ToolRun() { end(); }

Ready ToolRun::wait(Deadline deadline) {
  State& state = *state_;
#ifdef __linux__
  const int socket = state.watcher->socket.get();
#else
  const int socket = -1;
#endif
  std::array<pollfd, 5> watched{{{state.input.get(), POLLOUT, 0},
                                 {state.outputs[0].get(), POLLIN, 0},
                                 {state.outputs[1].get(), POLLIN, 0},
                                 {socket, POLLIN, 0},
                                 {wake_pipe()[0], POLLIN, 0}}};
  if (::poll(watched.data(), watched.size(),
             static_cast<int>(milliseconds_until(deadline, look_interval))) < 0 &&
      errno != EINTR) {
    throw_errno(RunEnd::output_failed, "poll: ");
  }
  if (watched[4].revents != 0) settle_wake();
  Ready ready;
  ready.input = watched[0].revents != 0;
  ready.output = {watched[1].revents != 0, watched[2].revents != 0};
#ifdef __linux__
  look_after(state);
  if (watched[3].revents != 0) {
    const Message message = receive(state);
    if (message.kind != Kind::exited || state.exit_code) {
      lose(state, "the run's watching process broke its protocol");
    }
    state.exit_code = message.value;
    ready.exited = true;
  }
#else
  siginfo_t info{};
  if (!state.exit_code &&
      ::waitid(P_PID, static_cast<id_t>(state.tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == state.tool) {
    state.exit_code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    ready.exited = true;
  }
#endif
  return ready;
}

std::optional<std::size_t> ToolRun::write_input(std::string_view bytes) {
  State& state = *state_;
  for (;;) {
    const ssize_t count =
        ::write(state.input.get(), bytes.data(), std::min(bytes.size(), chunk_size));
    if (count > 0) return static_cast<std::size_t>(count);
    if (count == 0) throw ProcessError(RunEnd::input_failed, std::string(no_bytes_accepted));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == EPIPE) return std::nullopt;
    throw_errno(RunEnd::input_failed);
  }
}

void ToolRun::end_input() noexcept { state_->input.reset(); }

std::optional<std::string_view> ToolRun::read(Stream stream) {
  State& state = *state_;
  Fd& fd = state.outputs[static_cast<std::size_t>(stream)];
  for (;;) {
    const ssize_t count = ::read(fd.get(), state.buffer.data(), state.buffer.size());
    if (count > 0) return std::string_view(state.buffer.data(), static_cast<std::size_t>(count));
    if (count == 0) {
      fd.reset();
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string_view();
    throw_errno(RunEnd::output_failed);
  }
}

std::optional<int> ToolRun::exit_code() const noexcept { return state_->exit_code; }

std::optional<std::vector<std::string>> ToolRun::output_holders() {
  State& state = *state_;
  // Once the tool has exited, a stream with no writer left shows its end at once.
  std::vector<std::string> inodes;
  for (const Fd& fd : state.outputs) {
    pollfd watched{fd.get(), POLLIN, 0};
    struct stat pipe {};
    if (!fd.open() || (::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0) ||
        ::fstat(fd.get(), &pipe) != 0) {
      continue;
    }
    inodes.push_back("pipe:[" + std::to_string(pipe.st_ino) + "]");
  }
  if (inodes.empty()) return std::nullopt;
  std::vector<ProcessEntry> holders;
#ifdef __linux__
  if (const auto table = read_process_table()) {
    for (const ProcessEntry& entry : below(*table, state.watcher->pid, {})) {
      if (holds(entry.pid, inodes)) holders.push_back(entry);
    }
  }
#endif
  return names_of(holders);
}

Aftermath ToolRun::end() noexcept {
  State& state = *state_;
  if (std::exchange(state.ended, true)) return {};
  Aftermath aftermath;
  try {
#ifdef __linux__
    if (!state.watcher) return aftermath;
    // The watcher ends the run when it may: until the run's deadline or the interrupt, after which
    // the suite ends the run itself, as it does for a watcher that was lost.
    Aftermath reported;
    if (!state.lost && !passed(state.deadline) && !runs_interrupted() &&
        tell(state.watcher->socket.get(), Kind::finish)) {
      state.finishing = true;
      try {
        auto [reply, said] = next_message(state);
        if (reply.kind != Kind::ended) lose(state, "the run's watching process broke its protocol");
        std::istringstream parts(said);
        std::getline(parts, reported.outlived, '\0');
        for (std::string name; std::getline(parts, name, '\0');) reported.ended.push_back(name);
        if (reported.outlived.empty()) {
          watchers().give_back(std::move(state.watcher));
          groups().remove(std::exchange(state.group, std::nullopt));
          return reported;
        }
      } catch (const ProcessError&) {
        // Lost, at the deadline, or interrupted: the suite ends the run.
      }
    }
    // Only what outlives the suite's own end outlives the run.
    Aftermath rest = end_by_suite(state);
    reported.ended.insert(reported.ended.end(), rest.ended.begin(), rest.ended.end());
    reported.outlived = std::move(rest.outlived);
    groups().remove(std::exchange(state.group, std::nullopt));
    return reported;
#else
    if (state.tool <= 0) return aftermath;
    // The tool stays a zombie until then: its id is also its group's.
    for (const auto give_up = Clock::now() + end_patience;;) {
      ::kill(-state.tool, SIGKILL);
      if (::waitpid(state.tool, nullptr, WNOHANG) != 0) return aftermath;
      if (Clock::now() >= give_up) break;
      std::this_thread::sleep_for(pass_pause);
    }
    aftermath.outlived = "processes the run started may outlive it: " + std::to_string(state.tool);
#endif
  } catch (...) {
    aftermath.outlived =
        "processes the run started may outlive it: their end could not be followed";
  }
  return aftermath;
}

}  // namespace run_platform

void prepare_runs(std::size_t count) {
  fill_standard_descriptors();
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

std::string_view run_end_mechanism() {
#ifdef __linux__
  switch (chosen_mechanism()) {
    case Mechanism::control_group:
      return "control group";
    case Mechanism::fork_gate:
      return "fork gate";
    case Mechanism::process_passes:
      break;
  }
#endif
  return "process passes";
}

}  // namespace hook_chain
