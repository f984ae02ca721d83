// echo_child: the stand-in for the kiv tool in the project's own tests. It reports what it was
// started with and misbehaves on request, so the process layer and the tool runs can be checked
// without the real tool.
//
// ECHO_CHILD_MODE holds comma-separated actions, carried out in order (default: "report"):
//   report          read standard input to its end, then print {"argv":[...],"env":{...},
//                   "stdin":"<hex>","sigpipe_ignored":<bool>,"blocked_signals":<count>} (stdin
//                   is null once it was closed by no_read or used by cat)
//   cat             copy standard input to standard output as it arrives
//   out=HEX         write these bytes to standard output
//   err=HEX         write these bytes to standard error
//   err_fill=N      write N bytes to standard error
//   no_read         close standard input without reading it
//   sleep=MS        sleep MS milliseconds
//   pid_file=PATH   append this process's id to PATH (later grandchild actions append theirs)
//   grandchild=MS   start a process that keeps standard output and error open for MS milliseconds
//   signal=N        raise signal N (no core dump)
//   exit=N          exit with status N at once
// ECHO_CHILD_ENV names the variables the report lists (default HOME,USERPROFILE,ZEM_HOME,
// KIV_SESSION_ID); an unset one shows as null. An action it does not know ends it with status 125.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.hpp"

namespace {

using hook_chain_tests::to_hex;

constexpr int status_usage = 125;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) std::_Exit(status_usage);
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

[[noreturn]] void usage(std::string_view what) {
  write_all(STDERR_FILENO, "echo_child: " + std::string(what) + "\n");
  std::_Exit(status_usage);
}

long number(std::string_view text) {
  const std::string digits(text);
  char* end = nullptr;
  const long value = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0') usage("not a number: " + digits);
  return value;
}

std::string from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) usage("odd hex length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair(hex.substr(i, 2));
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') usage("not hex: " + pair);
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// Reads standard input to its end; false when it is closed.
bool read_input(std::string& bytes) {
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (count > 0) {
      bytes.append(chunk.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

void copy_input() {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (count > 0) {
      write_all(STDOUT_FILENO, std::string_view(chunk.data(), static_cast<std::size_t>(count)));
    } else if (count == 0 || errno != EINTR) {
      return;
    }
  }
}

void append_pid(const std::string& path, pid_t pid) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) usage("cannot open " + path);
  std::fprintf(file, "%ld\n", static_cast<long>(pid));
  std::fclose(file);
}

void report(int argc, char** argv, bool input_usable) {
  nlohmann::json out = nlohmann::json::object();
  out["argv"] = std::vector<std::string>(argv, argv + argc);
  const char* listed = std::getenv("ECHO_CHILD_ENV");
  nlohmann::json env = nlohmann::json::object();
  for (const std::string_view name :
       split(listed != nullptr ? listed : "HOME,USERPROFILE,ZEM_HOME,KIV_SESSION_ID", ',')) {
    const char* value = std::getenv(std::string(name).c_str());
    env[std::string(name)] = value != nullptr ? nlohmann::json(value) : nlohmann::json(nullptr);
  }
  out["env"] = env;
  std::string input;
  if (input_usable && read_input(input)) {
    out["stdin"] = to_hex(input);
  } else {
    out["stdin"] = nullptr;
  }
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  out["sigpipe_ignored"] = pipe_action.sa_handler == SIG_IGN;
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int blocked_count = 0;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (::sigismember(&blocked, signal_number) == 1) ++blocked_count;
  }
  out["blocked_signals"] = blocked_count;
  write_all(STDOUT_FILENO, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("ECHO_CHILD_MODE");
  bool input_usable = true;
  std::string pid_file;
  for (const std::string_view action : split(mode != nullptr ? mode : "report", ',')) {
    const std::size_t equals = action.find('=');
    const std::string_view name = action.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : action.substr(equals + 1);
    if (name == "report") {
      report(argc, argv, input_usable);
    } else if (name == "cat") {
      copy_input();
      input_usable = false;
    } else if (name == "out") {
      write_all(STDOUT_FILENO, from_hex(value));
    } else if (name == "err") {
      write_all(STDERR_FILENO, from_hex(value));
    } else if (name == "err_fill") {
      write_all(STDERR_FILENO, std::string(static_cast<std::size_t>(number(value)), 'e'));
    } else if (name == "no_read") {
      ::close(STDIN_FILENO);
      input_usable = false;
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(value)));
    } else if (name == "pid_file") {
      pid_file = std::string(value);
      append_pid(pid_file, ::getpid());
    } else if (name == "grandchild") {
      const long pause = number(value);
      const pid_t pid = ::fork();
      if (pid < 0) usage("fork failed");
      if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        std::_Exit(0);
      }
      if (!pid_file.empty()) append_pid(pid_file, pid);
    } else if (name == "signal") {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      const int signal_number = static_cast<int>(number(value));
      std::signal(signal_number, SIG_DFL);
      std::raise(signal_number);
      usage("still alive after signal " + std::string(value));
    } else if (name == "exit") {
      return static_cast<int>(number(value));
    } else {
      usage("unknown action: " + std::string(action));
    }
  }
  return 0;
}
