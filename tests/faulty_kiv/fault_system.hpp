// What faulty_kiv needs from the operating system to misbehave, one file per platform behind this
// header (fault_system_posix.cpp, fault_system_windows.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace faulty_kiv {

// The argument a background process of the "background" fault is started with, where the system
// starts it as a new program.
inline constexpr std::string_view background_argument = "--sleep-in-background";
// The argument a late helper is started with, before its folder, where the system starts it as a
// new program.
inline constexpr std::string_view late_helper_argument = "--late-helper";

int process_id();
// The id of the process that started this one. POSIX only; elsewhere throws std::runtime_error.
int parent_process_id();

// Appends one line to file, creating it when missing. Throws std::system_error.
void append_line(const std::filesystem::path& file, std::string_view line);

[[noreturn]] void sleep_forever();

// Ends the process the way the system ends a process from outside (POSIX: SIGKILL).
[[noreturn]] void end_killed();

// Ends the process with an invalid memory access (POSIX: SIGSEGV; Windows: an access violation),
// without a core dump or a debugger.
[[noreturn]] void end_by_crash();

// Starts a process that sleeps for five minutes holding this process's standard output open, and
// returns its process id. Throws std::system_error.
int start_background_holding_stdout();

// Runs what start_background_holding_stdout started, in the new process.
[[noreturn]] void run_background();

// Starts a process that holds none of this process's standard streams, waits a second, creates
// `folder` with its parents and writes a file into it, and then sleeps for five minutes; in a
// session of its own when `own_session` (POSIX only). Returns its process id. Throws
// std::system_error, or std::runtime_error where the system has no sessions.
int start_late_helper(const std::filesystem::path& folder, bool own_session);

// Runs what start_late_helper started, in the new process.
[[noreturn]] void run_late_helper(const std::filesystem::path& folder);

// Makes a chain of `depth` nested folders below the existing folder `top`, each named with
// `name_length` letters "d" and made relative to its parent (or through a path without a length
// limit), so that no path limit stops it. Throws std::system_error.
void make_folder_chain(const std::filesystem::path& top, int depth, std::size_t name_length = 1);

// Makes the root folder (of the current drive, on Windows) the working folder.
void change_to_root_folder();

void close_standard_input();

// Makes a FIFO at `path`. POSIX only; elsewhere throws std::runtime_error.
void make_fifo(const std::filesystem::path& path);

// Sends the signal named `name` ("USR1", "STOP", "KILL", ...) to the process that started this
// one. Throws std::runtime_error where the system has no such signal.
void signal_parent(std::string_view name);

// Leaves a storm of processes that lasts `life`: each leads a session of its own and starts another
// every millisecond, and each new one does the same, up to a few hundred processes of this user
// (RLIMIT_NPROC, which the superuser ignores: refused as the superuser). Each ends by itself when
// `life` has passed. POSIX only; elsewhere throws std::runtime_error.
void start_storm(std::chrono::milliseconds life);

// Starts a process in a session of its own, holding none of this process's streams, whose main
// thread then ends alone (the raw exit system call) while another thread sleeps for five minutes,
// and returns its process id: a zombie to /proc, which runs on. Linux only; elsewhere throws
// std::runtime_error.
int start_lone_thread();

// Starts `width` relays, each a process in a session of its own that forks the next and exits at
// once, over and over, until `life` has passed. The population stays `width`, so the relays may
// run as the superuser, but their process ids change all the time. POSIX only.
void start_relay_storm(std::chrono::milliseconds life, int width);

// Starts `program`, a set-user-ID copy of setuid_sleeper owned by the superuser, which becomes the
// superuser for good and sleeps for a minute, holding none of this process's streams: a process
// this process's user cannot signal. Returns its process id once it is the superuser's. Throws
// std::runtime_error when it did not become that, std::system_error when it could not be started.
// POSIX only; elsewhere throws std::runtime_error.
int start_unkillable(const std::filesystem::path& program);

// Lowers the descriptor limit of the process that started this one and of its siblings, the
// other children of its parent, to 6. POSIX only; elsewhere throws std::runtime_error.
void lower_limits_of_parent_and_its_siblings();

// What of the process `pid` this process could reach as its tracer could: "" when nothing, else
// what it reached ("its descriptors through /proc", "its memory through /proc"). POSIX only;
// elsewhere throws std::runtime_error.
std::string what_is_open_of(int pid);

// Lowers the soft descriptor limit of the process `pid` (the suite, whose id info.json carries)
// to 8. POSIX only; elsewhere throws std::runtime_error.
void lower_descriptor_limit_of(int pid);

// Stops (SIGSTOP) the siblings of the process that started this one: the other children of its
// parent. POSIX only; elsewhere throws std::runtime_error.
void stop_siblings_of_parent();

// Stops (SIGSTOP) the process that started this one, then kills (SIGKILL) the process that
// started that one. POSIX only; elsewhere throws std::runtime_error.
void stop_parent_and_kill_its_parent();

// Windows: what a tool of the suite's user can try on the suite itself. Elsewhere each throws
// std::runtime_error.

// The argument a relay process is started with, before the file it appends to and the tick count
// (GetTickCount64) at which the relay stops.
inline constexpr std::string_view relay_argument = "--relay";

// Ends the suite that runs this tool with status 0, as a tool that knows its id can: the process
// that started this one, or on Windows the one that started the suite's run launcher.
void end_parent_with_status_0();

// Creates the pipes the suite would once have named from its process id (found as above) and a
// counter (the first 3000), and holds them for `hold_ms` milliseconds.
void hold_parent_pipe_names(unsigned long hold_ms);

// Starts a relay: a process that starts the next one and exits, each appending a byte to
// `tick_file`, until `seconds` have passed. No process of it holds a standard stream of this one.
void start_relay(const std::filesystem::path& tick_file, unsigned long seconds);

// Runs one step of the relay, in the new process.
[[noreturn]] void run_relay(const std::filesystem::path& tick_file, unsigned long long until);

// Sends Ctrl-C to every process attached to this process's console.
void send_ctrl_c_to_console();

}  // namespace faulty_kiv
