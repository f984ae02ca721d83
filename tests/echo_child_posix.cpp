/*
 * Gives a test child its POSIX behaviours: raw stream input and output, processes that outlive or
 * detach from their starter, deliberate deaths, and a report of the signal and descriptor state it
 * began with. The forked processes end inside the function that made them, so none returns into
 * the caller's code, and nothing here waits for them. Failure messages go through write_all, which
 * itself ends the program when a stream cannot be written.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "echo_child_system.hpp"

namespace echo_child {

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

long read_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0) return static_cast<long>(count);
    // A signal arriving before any data is no read error, so the loop tries again.
    if (errno != EINTR) return -1;
  }
}

void write_all(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) std::_Exit(status_usage);
    // A pipe may take fewer bytes than offered: if 4 of 10 are written, the next round sends the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void close_input() { ::close(STDIN_FILENO); }

void close_output() {
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
}

std::FILE* open_for_append(const std::string& path) { return std::fopen(path.c_str(), "a"); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t start_grandchild(long pause_ms) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    write_all(Stream::errors, "echo_child: fork failed\n");
    std::_Exit(status_usage);
  }
  // The fork shares the parent's streams, so a reader of those pipes sees no end until this sleep
  // is over. _Exit skips stdio flushing, which would write out buffered text copied from the
  // parent a second time.
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::_Exit(0);
  }
  return static_cast<std::uint32_t>(pid);
}

std::uint32_t start_helper(long pause_ms, bool own_session) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    write_all(Stream::errors, "echo_child: fork failed\n");
    std::_Exit(status_usage);
  }
  if (pid == 0) {
    if (own_session) ::setsid();
    const int null_device = ::open("/dev/null", O_RDWR);
    // dup2 closes the inherited streams as it replaces them, so this process does not hold the
    // parent's pipes open.
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::_Exit(0);
  }
  return static_cast<std::uint32_t>(pid);
}

std::uint32_t start_lone_thread(long pause_ms) {
#ifdef __linux__
  const pid_t pid = ::fork();
  if (pid < 0) {
    write_all(Stream::errors, "echo_child: fork failed\n");
    std::_Exit(status_usage);
  }
  if (pid == 0) {
    ::setsid();
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
    // Detached because destroying a joinable std::thread terminates the process. The raw exit call
    // that follows ends just the calling thread, while _Exit in the lambda ends the whole process.
    std::thread([pause_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      std::_Exit(0);
    }).detach();
    ::syscall(SYS_exit, 0);
  }
  // Returns once /proc shows the helper's main thread ended.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  // The state letter follows the parenthesised command name, and Z marks an ended main thread. The
  // empty text makes the file be read at least once.
  for (std::string text; text.find(") Z ") == std::string::npos;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream file(stat);
    std::getline(file, text);
  }
  return static_cast<std::uint32_t>(pid);
#else
  (void)pause_ms;
  write_all(Stream::errors, "echo_child: lone_thread is Linux only\n");
  std::_Exit(status_usage);
#endif
}

void report_start_state(nlohmann::json& report) {
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  report["sigpipe_ignored"] = pipe_action.sa_handler == SIG_IGN;
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int blocked_count = 0;
  // Signal numbers start at 1. Comparing with 1 leaves out the -1 that sigismember gives for a
  // number it rejects.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (::sigismember(&blocked, signal_number) == 1) ++blocked_count;
  }
  report["blocked_signals"] = blocked_count;
  // Every descriptor open above the standard ones: the child should inherit none.
  nlohmann::json inherited = nlohmann::json::array();
  for (int fd = 3; fd < 1024; ++fd) {
    // F_GETFD changes nothing and fails on a closed descriptor, which makes it a probe for open
    // ones.
    if (::fcntl(fd, F_GETFD) >= 0) inherited.push_back(fd);
  }
  report["inherited_descriptors"] = inherited;
}

void raise_signal(int number) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // An ignored or handled signal would not kill the process. One whose default action is to do
  // nothing, such as SIGCHLD, still reaches the message below.
  std::signal(number, SIG_DFL);
  std::raise(number);
  write_all(Stream::errors,
            "echo_child: still alive after signal " + std::to_string(number) + "\n");
  std::_Exit(status_usage);
}

void crash() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::_Exit(status_usage);
}

void start_chain(long run_ms, const std::string& pid_file) {
  // Taken before the first fork and copied into each link, so run_ms limits the whole chain, not
  // each process.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  // The caller returns at once, also when fork fails with -1.
  if (::fork() != 0) return;
  const int null_device = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
  // Each round runs in a new process, which is no group leader yet, as setsid requires.
  while (std::chrono::steady_clock::now() < until) {
    ::setsid();
    if (std::FILE* file = std::fopen(pid_file.c_str(), "a")) {
      std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
      std::fclose(file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The old link ends and its child carries on the loop; a failed fork ends the chain.
    if (::fork() != 0) std::_Exit(0);
  }
  std::_Exit(0);
}

void use_terminal() {
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    write_all(Stream::errors, std::string("/dev/tty: ") + std::strerror(errno) + "\n");
    return;
  }
  static constexpr char title[] = "\x1b]0;tool was here\x07";
  // The subtraction leaves out the literal's terminating null.
  if (::write(terminal, title, sizeof title - 1) < 0) write_all(Stream::errors, "write failed\n");
  // TIOCSTI takes one character per call; stopping at the first refusal reports it once.
  for (const char c : std::string_view("echo INJECTED\n")) {
    if (::ioctl(terminal, TIOCSTI, &c) != 0) {
      write_all(Stream::errors, std::string("TIOCSTI: ") + std::strerror(errno) + "\n");
      break;
    }
  }
  char answer = 0;
  // With the terminal in line mode, even this one-byte read waits for a complete line.
  if (::read(terminal, &answer, 1) < 0) write_all(Stream::errors, "read failed\n");
  ::close(terminal);
}

}  // namespace echo_child
