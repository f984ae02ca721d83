#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "fault_system.hpp"
#include "kiv/io.hpp"

namespace faulty_kiv {

namespace {

[[noreturn]] void die_by(int signal_number) {
  // A sanitizer runtime may have a handler of its own for the signal.
  std::signal(signal_number, SIG_DFL);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::raise(signal_number);
  std::_Exit(125);
}

}  // namespace

int process_id() { return static_cast<int>(::getpid()); }

void append_line(const std::filesystem::path& file, std::string_view line) {
  const kiv::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd || !kiv::write_all(fd.get(), std::string(line) + "\n")) {
    throw std::system_error(errno, std::generic_category(), "cannot append to " + file.string());
  }
}

void sleep_forever() {
  for (;;) ::pause();
}

void end_killed() { die_by(SIGKILL); }

void end_by_crash() { die_by(SIGSEGV); }

int start_background_holding_stdout() {
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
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
    if (own_session) ::setsid();
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_device, fd);
    run_late_helper(folder);
  }
  return static_cast<int>(child);
}

void run_late_helper(const std::filesystem::path& folder) {
  ::sleep(1);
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

void close_standard_input() { ::close(STDIN_FILENO); }

void signal_parent(std::string_view name) {
  constexpr std::pair<std::string_view, int> signals[] = {
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"HUP", SIGHUP},
      {"INT", SIGINT},   {"ALRM", SIGALRM}, {"STOP", SIGSTOP}, {"KILL", SIGKILL},
  };
  for (const auto& [known, number] : signals) {
    if (known == name) {
      ::kill(::getppid(), number);
      return;
    }
  }
  throw std::runtime_error("no signal SIG" + std::string(name));
}

namespace {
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
