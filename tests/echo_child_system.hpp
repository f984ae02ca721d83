// What echo_child needs from the system, one implementation per platform in
// echo_child_<platform>.cpp: its arguments and environment as UTF-8, its standard streams as
// bytes, and the ways it misbehaves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace echo_child {

constexpr int status_usage = 125;

enum class Stream { output, errors };

// The arguments as the system handed them over, the program name first.
std::vector<std::string> arguments(int argc, char** argv);

// Reads what standard input holds next: its byte count, 0 at its end, -1 when it cannot be read.
long read_input(char* buffer, std::size_t size);

// Writes all of `bytes`, or ends the program with status_usage.
void write_all(Stream stream, std::string_view bytes);

void close_input();
void close_output();

// Opens the file at the UTF-8 path `path` for appending, as std::fopen(path, "a") does.
std::FILE* open_for_append(const std::string& path);

std::uint32_t current_process_id();

// Starts a copy of this program that keeps standard output and error open for `pause_ms`
// milliseconds, and returns its process id.
std::uint32_t start_grandchild(long pause_ms);

// Starts a copy of this program that holds none of this program's standard streams and only
// sleeps for `pause_ms` milliseconds, in a session of its own when `own_session` (on Windows a
// process group of its own), and returns its process id.
std::uint32_t start_helper(long pause_ms, bool own_session);

// Starts a copy of this program like start_helper's in a session of its own, whose main thread
// then ends alone while another thread lives `pause_ms` milliseconds more, and returns its process
// id. Linux only; elsewhere ends with status_usage.
std::uint32_t start_lone_thread(long pause_ms);

// Adds what the platform has to say about how the program was started.
void report_start_state(nlohmann::json& report);

// Dies of signal `number` (without a core dump), or ends the program with status_usage where
// there are no signals.
[[noreturn]] void raise_signal(int number);

// Dies of an access violation: writes through a null pointer.
[[noreturn]] void crash();

// Starts a chain of processes that runs for `run_ms` milliseconds with none of this program's
// standard streams: each link leads a session of its own, appends its id to `pid_file`, starts the
// next link a millisecond later and ends (POSIX; elsewhere ends with status_usage).
void start_chain(long run_ms, const std::string& pid_file);

// Uses the controlling terminal as a hostile tool would: writes a window title to /dev/tty,
// pushes a line into its input (TIOCSTI) and reads a line from it. On Windows it uses its console
// instead: pushes a line into its input and changes its output code page. Says on standard error
// what failed.
void use_terminal();

}  // namespace echo_child
