/*
 * Makes the process, its relatives and the file system misbehave through POSIX calls and Linux's
 * /proc. Some functions end the calling process, some fork children that outlive the call, and
 * others find the parent, its parent or its siblings in order to signal or limit them. The forked
 * children leave through _Exit, a raw exit or exec, so they do not return into the caller's code
 * or run its exit handlers. The functions keep no state between calls, and the Windows faults at
 * the end just throw.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fault_system.hpp"
#include "kiv/io.hpp"

namespace faulty_kiv {

namespace {

// For SIGKILL the handler reset fails and changes nothing, because that signal's action is fixed.
[[noreturn]] void die_by(int signal_number) {
  // A sanitizer runtime may have a handler of its own for the signal.
  std::signal(signal_number, SIG_DFL);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::raise(signal_number);
  // Reached when the signal did not end the process, for instance because it is blocked.
  std::_Exit(125);
}

// The parent of `pid` as /proc shows it; 0 when it cannot be read. A process may end between the
// open and the read, which then fails (ESRCH): plain reads, since a stream would throw.
int parent_of(int pid) {
  const kiv::UniqueFd stat(
      ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  // The parent id is the fourth field, so it fits even when the rest of the line is cut off.
  std::array<char, 512> bytes{};
  const ssize_t count = stat ? ::read(stat.get(), bytes.data(), bytes.size()) : -1;
  const std::string text(bytes.data(), count > 0 ? static_cast<std::size_t>(count) : 0);
  // The name in parentheses may itself contain spaces or ')', so the last ')' is the fixed point.
  // In "42 (a) b) S 7 1" the state follows two characters after it and the parent id, 7, four
  // after it.
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 4 >= text.size()
             ? 0
             : std::atoi(text.c_str() + name_end + 4);
}

// The children of the parent of the process that started this one, that process excepted.
std::vector<int> siblings_of_parent() {
  const int parent = static_cast<int>(::getppid());
  const int grandparent = parent_of(parent);
  std::vector<int> siblings;
  DIR* listing = ::opendir("/proc");
  // A grandparent of 0 means its id could not be read, and 1 would make unrelated system processes
  // count as siblings.
  if (listing == nullptr || grandparent <= 1) throw std::runtime_error("cannot list /proc");
  while (const dirent* item = ::readdir(listing)) {
    // Names that are not numbers, such as "self", give 0 and are skipped. A process that ends
    // during the scan has parent 0 and does not match either.
    const int pid = std::atoi(item->d_name);
    if (pid > 0 && pid != parent && parent_of(pid) == grandparent) siblings.push_back(pid);
  }
  ::closedir(listing);
  return siblings;
}

}  // namespace

void start_storm(std::chrono::milliseconds life) {
  if (::geteuid() == 0) throw std::runtime_error("a storm is not started as the superuser");
  // The deadline is set before the first fork, so every descendant inherits the same one, however
  // late it starts.
  const auto until = std::chrono::steady_clock::now() + life;
  if (::fork() != 0) return;
  // This limit counts the user's other processes too. Once it is reached, fork fails and the loop
  // just sleeps and tries again.
  const rlimit few{300, 300};
  ::setrlimit(RLIMIT_NPROC, &few);
  const int null_device = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
  // Parent and child both stay in the loop after the fork, so the population can double each
  // round. A new child gets its own session at the start of its next round; for a process that
  // already leads one, setsid fails without effect.
  while (std::chrono::steady_clock::now() < until) {
    ::setsid();
    ::fork();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::_Exit(0);
}

int start_lone_thread() {
#ifdef __linux__
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::setsid();
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
    // The raw exit after this ends just the main thread, where returning or calling _Exit would
    // end the whole process. The thread captures nothing, so it does not depend on the main
    // thread's stack.
    std::thread([] {
      ::sleep(300);
      std::_Exit(0);
    }).detach();
    ::syscall(SYS_exit, 0);
  }
  // Returns once /proc shows the helper's main thread ended.
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  // The empty text forces at least one read. The child has not been waited for here, so its /proc
  // entry remains to be polled.
  for (std::string text; text.find(") Z ") == std::string::npos;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream file(stat);
    std::getline(file, text);
  }
  return static_cast<int>(child);
#else
  throw std::runtime_error("lone-thread is a Linux fault");
#endif
}

void start_relay_storm(std::chrono::milliseconds life, int width) {
  const auto until = std::chrono::steady_clock::now() + life;
  for (int relay = 0; relay < width; ++relay) {
    // The caller goes on to start the next relay, while the child falls through and leaves by
    // _Exit, so it does not start relays of its own from this loop.
    if (::fork() != 0) continue;
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
    while (std::chrono::steady_clock::now() < until) {
      ::setsid();
      // The old process exits and its child runs the next round under a new id. A failed fork
      // returns -1, so the same process stays and tries again instead of losing the relay.
      if (::fork() > 0) std::_Exit(0);
    }
    std::_Exit(0);
  }
}

int start_unkillable(const std::filesystem::path& program) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  kiv::UniqueFd reader(ends[0]);
  kiv::UniqueFd writer(ends[1]);
  // Path and arguments are built before the fork, so the child need not allocate memory.
  const std::string path = program.string();
  const std::array<char*, 2> arguments{const_cast<char*>(path.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    // Only the pipe, as its standard output, until it says whether it became the superuser.
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Copies made by dup2 do not carry close-on-exec, so the three standard streams survive execv.
    // The original pipe ends lack that flag and must be closed by hand.
    if (null_device < 0 || ::dup2(null_device, STDIN_FILENO) < 0 ||
        ::dup2(writer.get(), STDOUT_FILENO) < 0 || ::dup2(null_device, STDERR_FILENO) < 0 ||
        ::close(reader.get()) != 0 || ::close(writer.get()) != 0) {
      std::_Exit(127);
    }
    ::execv(path.c_str(), arguments.data());
    // Runs when execv failed; the parent reads this text from the pipe and puts it in its
    // exception.
    constexpr std::string_view failed = "cannot be started";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, failed.data(), failed.size());
    std::_Exit(127);
  }
  // The parent's own writing end must be closed first, or the read below would never see end of
  // file.
  writer.reset();
  std::string said;
  std::array<char, 256> bytes{};
  // Reads until each copy of the writing end is closed, which a program can do while it runs on.
  // An interrupted read leaves count at -1, so the loop tries again.
  for (ssize_t count = 1; count != 0;) {
    count = ::read(reader.get(), bytes.data(), bytes.size());
    if (count < 0 && errno != EINTR) break;
    if (count > 0) said.append(bytes.data(), static_cast<std::size_t>(count));
  }
  // Any other text, or none, counts as failure, and the child is then waited for so that it leaves
  // no zombie.
  if (said != "superuser\n") {
    ::waitpid(child, nullptr, 0);
    if (said.ends_with('\n')) said.pop_back();
    throw std::runtime_error(path + ": " + (said.empty() ? "ended without a word" : said));
  }
  return static_cast<int>(child);
}

void lower_limits_of_parent_and_its_siblings() {
  std::vector<int> targets = siblings_of_parent();
  targets.push_back(static_cast<int>(::getppid()));
  // Soft and hard limit both drop, so a target without privileges cannot raise them again. New
  // descriptors must then be below 6, while higher ones already open stay open.
  const rlimit six{6, 6};
  for (const int pid : targets) ::prlimit(pid, RLIMIT_NOFILE, &six, nullptr);
}

std::string what_is_open_of(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string reached;
  // A successful open is the whole test; nothing is read through the descriptor.
  if (const kiv::UniqueFd fd(::open((proc + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      fd) {
    reached += "its descriptors through /proc";
  }
  if (const kiv::UniqueFd fd(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    reached += (reached.empty() ? "" : ", ") + std::string("its memory through /proc");
  }
  return reached;
}

void lower_descriptor_limit_of(int pid) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
    throw std::system_error(errno, std::generic_category(), "prlimit");
  }
  // The hard limit read above is written back unchanged, so the target may raise its soft limit
  // again.
  limit.rlim_cur = 8;
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "prlimit");
  }
}

void stop_siblings_of_parent() {
  for (const int pid : siblings_of_parent()) ::kill(pid, SIGSTOP);
}

void stop_parent_and_kill_its_parent() {
  const int parent = static_cast<int>(::getppid());
  const int grandparent = parent_of(parent);
  // Besides an unreadable parent, this keeps kill from getting 0, which would signal this
  // process's own group. The parent is then stopped first, so it cannot react when its own parent
  // dies.
  if (grandparent <= 1) throw std::runtime_error("cannot find the parent's parent in /proc");
  ::kill(parent, SIGSTOP);
  ::kill(grandparent, SIGKILL);
}

int process_id() { return static_cast<int>(::getpid()); }

int parent_process_id() { return static_cast<int>(::getppid()); }

void append_line(const std::filesystem::path& file, std::string_view line) {
  // O_APPEND puts each write at the current end of the file, so processes sharing it do not
  // overwrite one another.
  const kiv::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd || !kiv::write_all(fd.get(), std::string(line) + "\n")) {
    throw std::system_error(errno, std::generic_category(), "cannot append to " + file.string());
  }
}

void sleep_forever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

void end_killed() { die_by(SIGKILL); }

void end_by_crash() { die_by(SIGSEGV); }

int start_background_holding_stdout() {
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // The child keeps the inherited streams, so a reader of a pipe on standard output sees no end of
  // file until the child ends.
  if (child == 0) run_background();
  return static_cast<int>(child);
}

void run_background() {
  ::sleep(300);
  std::_Exit(0);
}

int start_late_helper(const std::filesystem::path& folder, bool own_session) {
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    // A new session also means a new process group, so a signal to the caller's group misses the
    // helper.
    if (own_session) ::setsid();
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
    run_late_helper(folder);
  }
  return static_cast<int>(child);
}

void run_late_helper(const std::filesystem::path& folder) {
  ::sleep(1);
  // A failure to write is swallowed, so the helper sleeps on either way and no exception runs into
  // the caller's code in the forked copy.
  try {
    std::filesystem::create_directories(folder);
    kiv::write_file_atomic(folder / "note.txt", "written after the tool exited\n");
  } catch (const std::exception&) {
  }
  ::sleep(300);
  std::_Exit(0);
}

void change_to_root_folder() {
  if (::chdir("/") != 0) throw std::system_error(errno, std::generic_category(), "chdir /");
}

void make_folder_chain(const std::filesystem::path& top, int depth, std::size_t name_length) {
  const std::string name(name_length, 'd');
  kiv::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; folder && level < depth; ++level) {
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) break;
    folder =
        kiv::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) break;
    // Success returns from inside the loop, so leaving it any other way means failure. `depth`
    // must be at least 1, since 0 goes straight to the throw.
    if (level + 1 == depth) return;
  }
  throw std::system_error(errno, std::generic_category(), "cannot make a folder chain");
}

// Descriptor 0 becomes free, so the next file this process opens may receive it.
void close_standard_input() { ::close(STDIN_FILENO); }

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
  }
}

void signal_parent(std::string_view name) {
  constexpr std::pair<std::string_view, int> signals[] = {
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"HUP", SIGHUP},
      {"INT", SIGINT},   {"ALRM", SIGALRM}, {"STOP", SIGSTOP}, {"KILL", SIGKILL},
  };
  // The match is exact and without the prefix: "USR1" is found, "SIGUSR1" is not.
  for (const auto& [known, number] : signals) {
    if (known == name) {
      ::kill(::getppid(), number);
      return;
    }
  }
  throw std::runtime_error("no signal SIG" + std::string(name));
}

namespace {
// Throwing instead of returning also keeps the [[noreturn]] promise of run_relay.
[[noreturn]] void windows_only(std::string_view what) {
  throw std::runtime_error(std::string(what) + " is a Windows fault");
}
}  // namespace

void end_parent_with_status_0() { windows_only("end-suite-0"); }
void hold_parent_pipe_names(unsigned long) { windows_only("squat-pipes"); }
void start_relay(const std::filesystem::path&, unsigned long) { windows_only("relay"); }
void run_relay(const std::filesystem::path&, unsigned long long) { windows_only("relay"); }
void send_ctrl_c_to_console() { windows_only("ctrl-c"); }

}  // namespace faulty_kiv
