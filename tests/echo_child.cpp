// echo_child: the stand-in for the kiv tool in the project's own tests. It reports what it was
// started with and misbehaves on request, so the process layer and the tool runs can be checked
// without the real tool.
//
// ECHO_CHILD_MODE holds comma-separated actions, carried out in order (default: "report"):
//   report          read standard input to its end, then print {"argv":[...],"env":{...},
//                   "stdin":"<hex>"} (stdin is null once it was closed by no_read or used by
//                   cat); on POSIX also "sigpipe_ignored":<bool>,"blocked_signals":<count>;
//                   on Windows also the console's processes, waiting input events and output
//                   code page
//   cat             copy standard input to standard output as it arrives
//   out=HEX         write these bytes to standard output
//   err=HEX         write these bytes to standard error
//   out_fill=N      write N bytes to standard output
//   err_fill=N      write N bytes to standard error
//   flood=STREAMS   write to "out", "err" or "both" without end, 64 KiB at a time
//   no_read         close standard input without reading it
//   close_output    close standard output and standard error
//   sleep=MS        sleep MS milliseconds
//   pid_file=PATH   append this process's id to PATH (later grandchild actions append theirs)
//   grandchild=MS   start a process that keeps standard output and error open for MS milliseconds
//   helper=MS       start a process that lives MS milliseconds with none of this one's streams
//   session_helper=MS  the same in a session of its own (POSIX: setsid; Windows: a process group
//                   of its own)
//   lone_thread=MS  the same in a session of its own, whose main thread ends alone (the raw exit
//                   system call) while another thread lives MS milliseconds more (Linux only)
//   signal=N        raise signal N (no core dump; POSIX only)
//   chain=MS        start a chain of processes that runs MS milliseconds, each link in a session of
//                   its own appending its id to the pid_file (POSIX only)
//   terminal        write to /dev/tty, push a line into its input and read from it (POSIX); on
//                   Windows push a line into the console's input and change its output code page
//   crash           write through a null pointer
//   exit=N          exit with status N at once
// ECHO_CHILD_ENV names the variables the report lists (default HOME,USERPROFILE,ZEM_HOME,
// KIV_SESSION_ID); an unset one shows as null. An action it does not know ends it with status 125.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "echo_child_system.hpp"
#include "hex.hpp"
#include "test_system.hpp"

namespace {

using echo_child::status_usage;
using echo_child::Stream;
using echo_child::write_all;
using hook_chain_tests::to_hex;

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

[[noreturn]] void usage(std::string_view what) {
  write_all(Stream::errors, "echo_child: " + std::string(what) + "\n");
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
    const long count = echo_child::read_input(chunk.data(), chunk.size());
    if (count < 0) return false;
    if (count == 0) return true;
    bytes.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

void copy_input() {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    const long count = echo_child::read_input(chunk.data(), chunk.size());
    if (count <= 0) return;
    write_all(Stream::output, std::string_view(chunk.data(), static_cast<std::size_t>(count)));
  }
}

void append_pid(const std::string& path, std::uint32_t pid) {
  std::FILE* file = echo_child::open_for_append(path);
  if (file == nullptr) usage("cannot open " + path);
  std::fprintf(file, "%lu\n", static_cast<unsigned long>(pid));
  std::fclose(file);
}

[[noreturn]] void flood(std::string_view streams) {
  const bool out = streams == "out" || streams == "both";
  const bool err = streams == "err" || streams == "both";
  if (!out && !err) usage("flood needs out, err or both");
  const std::string output(64 * 1024, 'o');
  const std::string errors(64 * 1024, 'e');
  for (;;) {
    if (out) write_all(Stream::output, output);
    if (err) write_all(Stream::errors, errors);
  }
}

void report(int argc, char** argv, bool input_usable) {
  nlohmann::json out = nlohmann::json::object();
  out["argv"] = echo_child::arguments(argc, argv);
  const std::string listed = hook_chain_tests::environment_value("ECHO_CHILD_ENV")
                                 .value_or("HOME,USERPROFILE,ZEM_HOME,KIV_SESSION_ID");
  nlohmann::json env = nlohmann::json::object();
  for (const std::string_view name : split(listed, ',')) {
    const std::optional<std::string> value = hook_chain_tests::environment_value(std::string(name));
    env[std::string(name)] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  out["env"] = env;
  std::string input;
  if (input_usable && read_input(input)) {
    out["stdin"] = to_hex(input);
  } else {
    out["stdin"] = nullptr;
  }
  echo_child::report_start_state(out);
  write_all(Stream::output, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode =
      hook_chain_tests::environment_value("ECHO_CHILD_MODE").value_or("report");
  bool input_usable = true;
  std::string pid_file;
  for (const std::string_view action : split(mode, ',')) {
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
      write_all(Stream::output, from_hex(value));
    } else if (name == "err") {
      write_all(Stream::errors, from_hex(value));
    } else if (name == "out_fill") {
      write_all(Stream::output, std::string(static_cast<std::size_t>(number(value)), 'o'));
    } else if (name == "err_fill") {
      write_all(Stream::errors, std::string(static_cast<std::size_t>(number(value)), 'e'));
    } else if (name == "flood") {
      flood(value);
    } else if (name == "no_read") {
      echo_child::close_input();
      input_usable = false;
    } else if (name == "close_output") {
      echo_child::close_output();
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(value)));
    } else if (name == "pid_file") {
      pid_file = std::string(value);
      append_pid(pid_file, echo_child::current_process_id());
    } else if (name == "grandchild") {
      const std::uint32_t pid = echo_child::start_grandchild(number(value));
      if (!pid_file.empty()) append_pid(pid_file, pid);
    } else if (name == "helper" || name == "session_helper") {
      const std::uint32_t pid = echo_child::start_helper(number(value), name == "session_helper");
      if (!pid_file.empty()) append_pid(pid_file, pid);
    } else if (name == "lone_thread") {
      const std::uint32_t pid = echo_child::start_lone_thread(number(value));
      if (!pid_file.empty()) append_pid(pid_file, pid);
    } else if (name == "chain") {
      echo_child::start_chain(number(value), pid_file);
    } else if (name == "terminal") {
      echo_child::use_terminal();
    } else if (name == "signal") {
      echo_child::raise_signal(static_cast<int>(number(value)));
    } else if (name == "crash") {
      echo_child::crash();
    } else if (name == "exit") {
      return static_cast<int>(number(value));
    } else {
      usage("unknown action: " + std::string(action));
    }
  }
  return 0;
}
