// POSIX process creation for run_process: the suite's side of a run.
//
// The tool starts in a session of its own, without a controlling terminal, with default signal
// handling and its three pipe ends as its standard streams. On Linux a run watcher of its own
// (hook_chain_run_watcher, run_watcher_posix.cpp) starts it and ends everything the run left. The
// suite is a child subreaper too: when a watcher is stopped, dies or stays silent, the suite
// kills it, and what it watched comes back to the suite, which ends it with the same routine
// (end_run). Elsewhere the suite starts the tool itself and ends its session's process group, with
// that routine too.
//
// The suite's side of a run is one poll loop on the calling thread that feeds standard input,
// drains both outputs, and checks the deadline and the output limit on every pass.
#include <dirent.h>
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
#include <sstream>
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
  throw ProcessError(RunEnd::time_limit, "time limit reached");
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
  if (interruption().raised) throw ProcessError(RunEnd::interrupted, "interrupted");
}

#ifdef __linux__

// How long a watcher may take to end a run once the suite asks, and how much longer the suite
// waits for its report before it counts the watcher as lost.
constexpr auto end_budget = 1000ms;
constexpr auto reply_margin = 1000ms;
// A watcher silent this long while its run goes on is pinged, and one that does not answer the
// ping within `answer_within` is lost: found within half a second of its last word or so.
constexpr auto ping_after = 100ms;
constexpr auto answer_within = 300ms;
// A watcher that has not yet said that it serves is still starting, which a sanitized build of it
// may take a good part of a second to do on a busy machine. It is not pinged, but one that says
// nothing this long after its run asked for the tool is lost all the same.
constexpr auto start_within = 5s;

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
    remove_stale();
    name_ = prefix_ + std::to_string(::getpid());
    if (::mkdirat(parent_.get(), name_.c_str(), 0755) != 0) return;
    base_ = Fd(::openat(parent_.get(), name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A system too old to end a group at once has no cgroup.kill; its runs are watched instead.
    if (base_.open() && ::faccessat(base_.get(), "cgroup.kill", W_OK, 0) != 0) base_.reset();
    if (!base_.open()) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  }
  // Ends what runs left in their groups, within a second, and removes the groups.
  ~Groups() {
    if (base_.open()) end_and_remove(parent_.get(), name_);
  }
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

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
    const std::string groups = read_group_file(AT_FDCWD, "/proc/self/cgroup").value_or("");
    const std::size_t at = groups.starts_with("0::") ? 0 : groups.find("\n0::");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = groups.find("::", at) + 2;
    const std::string path = groups.substr(start, groups.find('\n', start) - start);
    if (path.find('\\') != std::string::npos || !path.starts_with('/')) return std::nullopt;
    // "<id> <parent> <major:minor> <root> <mount point> ... - cgroup2 ...", the root "/"
    std::istringstream mounts(read_group_file(AT_FDCWD, "/proc/self/mountinfo").value_or(""));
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

  // Removes the folders of suites that are no longer running, ending what their runs left.
  void remove_stale() {
    std::vector<std::string> stale;
    list_folder(parent_.get(), ".", [&](const dirent& item) {
      const std::string_view name(item.d_name);
      if (!name.starts_with(prefix_) || !all_digits(name.substr(prefix_.size()))) return;
      const long pid = std::strtol(item.d_name + prefix_.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        stale.emplace_back(name);
      }
    });
    for (const std::string& name : stale) end_and_remove(parent_.get(), name);
  }

  // Ends what is left in the group `name` of `parent`'s folder, within a second, and removes it.
  static void end_and_remove(int parent, const std::string& name) {
    const Fd group(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    RunScope scope;
    scope.group = group.get();
    if (group.open()) end_run(scope, Clock::now() + 1s);
    remove_tree(parent, name);
  }

  // Removes the group `name` in `parent`'s folder with every group below it, deepest first: a
  // tool run as the superuser may make groups of its own in its run's. What still holds processes
  // stays.
  static void remove_tree(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno != EBUSY) return;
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
  }

  Fd parent_;
  Fd base_;
  std::string prefix_;
  std::string name_;
  std::atomic<std::uint64_t> next_{0};
};

// A watcher from the suite's side: its process and the suite's end of its socket.
struct Watcher {
  pid_t pid = -1;
  Fd socket;
  // It has said that it serves; until then it is starting (start_within).
  bool heard = false;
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
    for (const auto give_up = Clock::now() + 1s; !alive_.empty() && Clock::now() < give_up;) {
      std::erase_if(alive_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
      // A killed watcher is gone within a fraction of a millisecond: the suite's exit waits no
      // longer than that.
      if (!alive_.empty()) std::this_thread::sleep_for(100us);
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

  Groups& groups() { return groups_; }

  // Keeps `count` watchers started ahead.
  void prepare(std::size_t count) {
    const std::lock_guard lock(mutex_);
    ahead_ = std::max(ahead_, count);
    while (idle_.size() < ahead_) idle_.push_back(start());
  }

  // Kills a watcher whose run did not end whole, and ends what it watched, which comes back to the
  // suite once the watcher has ended, with what is left in the run's `group` (-1: none). Returns ""
  // or the text that names what may outlive the run.
  std::string retire(std::unique_ptr<Watcher> watcher, int group) {
    const pid_t pid = watcher->pid;
    RunScope scope;
    scope.group = group;
    {
      const std::lock_guard lock(mutex_);
      kill(std::move(watcher));
    }
    for (const auto give_up = Clock::now() + end_budget;;) {
      {
        const std::lock_guard lock(mutex_);
        if (std::find(alive_.begin(), alive_.end(), pid) == alive_.end()) break;
        reap_retired();
      }
      if (Clock::now() >= give_up) {
        if (group >= 0) end_run(scope, Clock::now() + end_budget);
        return "processes the run started may outlive it: the run's watching process " +
               std::to_string(pid) + " did not end";
      }
      std::this_thread::sleep_for(1ms);
    }
    // Every pass asks for the watchers alive then, under the lock that starting one takes.
    scope.below = true;
    scope.spared = [this] {
      const std::lock_guard lock(mutex_);
      return alive_;
    };
    return end_run(scope, Clock::now() + end_budget);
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

  Groups groups_;  // declared first, so removed last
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

// One run's tool, from the suite's side: started by a watcher of its own, which ends it with
// everything it started when the run ends. A run goes from `running` to `ended`, or to `lost`
// when its watcher is stopped, ends, fails or stays silent; the suite then ends what it watched.
class ToolRun {
 public:
  ToolRun() = default;
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() { end(); }

  // Has a watcher start the tool with `streams` as its standard streams, in the suite's working
  // folder. Throws ProcessError when it could not be started. A watcher lost before it answered,
  // one whose limits an earlier tool changed, say, or one that was stopped or stays silent, is
  // replaced once, by one started now, after whatever it may have started is ended.
  void start(Launch& launch, std::array<int, 3> streams,
             std::optional<Clock::time_point> deadline) {
    std::string text = launch.program + '\0';
    for (const auto* list : {&launch.arguments, &launch.environment}) {
      for (const std::string& item : *list) {
        text.append(item.c_str(), std::strlen(item.c_str()) + 1);
      }
    }
    const Fd folder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.open()) throw_errno(RunEnd::not_started, "open .: ");
    for (int attempt = 0;; ++attempt) {
      group_ = watchers().groups().make();
      watcher_ = watchers().take(attempt > 0);
      state_ = State::running;
      last_word_ = Clock::now();
      asked_.reset();
      Envelope envelope({Kind::start, static_cast<std::int32_t>(launch.arguments.size()),
                         static_cast<std::uint32_t>(text.size())});
      envelope.fds = {streams[0], streams[1], streams[2], folder.get(),
                      group_ ? group_->folder.get() : -1};
      envelope.attach_fds(group_ ? 5 : 4);
      // A failed send shows as the watcher's fate below.
      if (::sendmsg(socket(), &envelope.message, MSG_NOSIGNAL) == sizeof(Message)) {
        ::send(socket(), text.data(), text.size(), MSG_NOSIGNAL);
      }
      std::optional<Message> reply;
      try {
        reply = next(deadline);
        if (reply && reply->kind == Kind::failed) lose(failure_);
      } catch (const ProcessError& error) {
        if (attempt > 0 || error.end() != RunEnd::wait_failed) throw;
        if (std::string left = end(); !left.empty()) {
          ProcessError failure = error;
          Aftermath aftermath;
          aftermath.outlived = std::move(left);
          failure.set_aftermath(std::move(aftermath));
          throw failure;
        }
        continue;
      }
      if (!reply) throw_time_limit();
      if (reply->value != 0) {
        throw ProcessError(RunEnd::not_started, launch.program + ": " + error_text(reply->value));
      }
      return;
    }
  }

  int socket() const { return watcher_->socket.get(); }

  // Takes a report from the watcher, which is there to read: the tool's end, or an answer to a
  // ping. Does not wait for another.
  void take_report() { record(next(Clock::now())); }

  // Throws when the watcher was stopped, has ended or no longer answers; looks at most every
  // 100 ms. A watcher that has said nothing for a while is pinged, and one that does not answer
  // soon is lost: a watcher serves between its tool's events, whatever the tool does.
  void check() {
    const Clock::time_point now = Clock::now();
    if (now < next_check_) return;
    next_check_ = now + 100ms;
    if (std::optional<std::string> fate = fate_of(watcher_->pid)) lose(*fate);
    if (state_ != State::running) return;
    // An answer may wait unread when the suite itself was held up.
    pollfd waiting{socket(), POLLIN, 0};
    if (!watcher_->heard) {
      if (now - last_word_ > start_within && ::poll(&waiting, 1, 0) == 0) {
        lose("the run's watching process did not start serving");
      }
      return;
    }
    if (asked_ && now - *asked_ > answer_within && ::poll(&waiting, 1, 0) == 0) {
      lose("the run's watching process stopped answering");
    }
    if (!asked_ && now - last_word_ >= ping_after && tell(socket(), Kind::ping)) asked_ = now;
  }

  bool exited() const { return exit_code_.has_value(); }

  // Waits until the tool has ended and returns its exit code; nothing when the deadline passed
  // first.
  std::optional<int> await_exit_code(std::optional<Clock::time_point> deadline) {
    while (!exit_code_ && record(next(deadline))) {
    }
    return exit_code_;
  }

  // Ends the run with everything it started, once. Returns what may outlive it ("": nothing).
  std::string end() noexcept {
    if (watcher_) {
      const std::optional<std::string> report = final_report();
      state_ = State::ended;
      try {
        if (report && report->empty()) {
          watchers().give_back(std::move(watcher_));
        } else {
          // Whatever the watcher did not end is ended here once it is killed: only what outlives
          // that outlives the run.
          left_ = watchers().retire(std::move(watcher_), group_ ? group_->folder.get() : -1);
        }
      } catch (...) {
        left_ = "processes the run started may outlive it: their end could not be followed";
      }
      watcher_.reset();
    }
    try {
      watchers().groups().remove(std::exchange(group_, std::nullopt));
    } catch (...) {
    }
    return left_;
  }

 private:
  enum class State { running, finishing, lost, ended };

  // Keeps what a message of the watcher says of the tool; false when there was none.
  bool record(const std::optional<Message>& message) {
    if (message && message->kind == Kind::exited) exit_code_ = message->value;
    if (message && message->kind == Kind::failed) lose(failure_);
    return message.has_value();
  }

  // Asks the watcher to end the run and returns its report; nothing when it is lost or silent.
  std::optional<std::string> final_report() noexcept {
    try {
      if (state_ != State::running || !tell(socket(), Kind::finish, end_budget.count())) return {};
      state_ = State::finishing;  // busy ending the run: not pinged
      for (const auto deadline = Clock::now() + end_budget + reply_margin;;) {
        const std::optional<Message> message = next(deadline, false);
        if (!message) return std::nullopt;
        if (message->kind == Kind::ended) return read_text(socket(), message->size);
      }
    } catch (...) {
      return std::nullopt;
    }
  }

  [[noreturn]] void lose(const std::string& why) {
    state_ = State::lost;
    throw ProcessError(RunEnd::wait_failed, why);
  }

  // The next message from the watcher; nothing when the deadline passed first. A watcher that
  // failed leaves its text in `failure_`. Throws watcher_lost when the watcher was stopped or
  // has ended. `interruptible`: interrupt_runs ends the wait, as it does everywhere but in
  // ending the run.
  std::optional<Message> next(std::optional<Clock::time_point> deadline,
                              bool interruptible = true) {
    for (;;) {
      if (interruptible) throw_if_interrupted();
      std::array<pollfd, 2> watched{
          {{socket(), POLLIN, 0}, {interruptible ? interruption_fd() : -1, POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline, 100ms));
      if (ready < 0 && errno != EINTR) lose("poll: " + error_text(errno));
      if (ready == 0 && passed(deadline)) return std::nullopt;
      check();
      if (ready <= 0 || watched[0].revents == 0) continue;
      Message message;
      if (::recv(socket(), &message, sizeof message, MSG_WAITALL) != sizeof message) {
        // The socket closes a moment before the process can be waited for.
        for (const auto give_up = Clock::now() + 100ms; Clock::now() < give_up;) {
          if (std::optional<std::string> fate = fate_of(watcher_->pid)) lose(*fate);
          std::this_thread::sleep_for(1ms);
        }
        lose("the run's watching process closed its socket");
      }
      last_word_ = Clock::now();
      watcher_->heard = true;
      if (message.kind == Kind::alive) {
        asked_.reset();
        continue;
      }
      if (message.kind == Kind::failed) {
        failure_ = "the run's watching process cannot serve: " +
                   read_text(socket(), message.size).value_or("it did not say why");
      }
      return message;
    }
  }

  std::unique_ptr<Watcher> watcher_;
  std::optional<Groups::Run> group_;
  State state_ = State::running;
  Clock::time_point next_check_{};
  Clock::time_point last_word_{};           // when the watcher last said anything
  std::optional<Clock::time_point> asked_;  // when a ping not yet answered was sent
  std::optional<int> exit_code_;
  std::string failure_;
  std::string left_;
};

#else

// The tool, started by the suite itself; ending the run ends its session. The tool stays a
// zombie until then: its id is also its group's.
class ToolRun {
 public:
  ToolRun() = default;
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() { end(); }

  void start(Launch& launch, std::array<int, 3> streams, std::optional<Clock::time_point>) {
    SpawnSettings settings(true);
    if (const int error = settings.spawn(pid_, launch, streams); error != 0) {
      pid_ = -1;
      throw ProcessError(RunEnd::not_started, launch.program + ": " + error_text(error));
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
    if (pid_ <= 0) return {};
    RunScope scope;
    scope.session = std::exchange(pid_, -1);
    return end_run(scope, Clock::now() + 1s);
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
    if (count == 0) throw ProcessError(RunEnd::input_failed, "write accepted no bytes");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno == EPIPE) return false;
    throw_errno(RunEnd::input_failed);
  }
  return false;
}

// One output stream of the child and what has come of it.
struct Output {
  Fd fd;
  std::string& bytes;
  RunEnd over_limit;
  std::string_view name;
};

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
      // Beyond a size no sane tool reaches, a limited capture grows to its limit at once: the
      // space is only reserved, not touched, so memory follows what was read, and no doubling
      // copies a large buffer or leaves its old copy behind.
      const std::size_t needed = output.bytes.size() + size;
      if (limit > 0 && needed > output.bytes.capacity() && needed > (1u << 20)) {
        output.bytes.reserve(limit);
      }
      output.bytes.append(chunk.data(), size);
      return true;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    throw_errno(RunEnd::output_failed);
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

ProcessResult run_process(const ProcessSpec& request) {
  fill_standard_descriptors();
  throw_if_interrupted();
  const auto deadline = deadline_for(request);
  Pipe input;
  Pipe output_pipe;
  Pipe errors_pipe;
  Launch launch = launch_for(request.program.string(), request.arguments, request.environment);

  ProcessResult result;
  Output output{std::move(output_pipe.read), result.stdout_bytes, RunEnd::stdout_limit,
                "standard output"};
  Output errors{std::move(errors_pipe.read), result.stderr_bytes, RunEnd::stderr_limit,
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
    if (::fcntl(input.write.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno(RunEnd::input_failed);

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
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw_errno(RunEnd::output_failed);
      tool->check();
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
    result.end = *exit_code < 0 ? RunEnd::signalled : RunEnd::exited;
    result.aftermath.outlived = tool->end();
    return result;
  } catch (ProcessError& error) {
    // The run ends here with everything it started; the error keeps what the child said on the
    // way out, and what of the run could not be ended.
    Aftermath aftermath = error.aftermath();
    std::string left = tool ? tool->end() : std::string();
    if (aftermath.outlived.empty()) aftermath.outlived = std::move(left);
    error.set_aftermath(std::move(aftermath));
    error.set_stderr_bytes(std::move(result.stderr_bytes));
    throw;
  }
}

}  // namespace hook_chain
