// The few system services the project's own tests need beyond the suite's: this process's
// environment, and whether a process has ended. One implementation per platform, in
// test_system_<platform>.cpp beside this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hook_chain_tests {

// The exit code run_process reports for echo_child's "crash": minus SIGSEGV on POSIX, the
// access violation status 0xC0000005 read as signed on Windows.
extern const int crash_exit_code;

// The environment variable that names the temporary folder first: TMPDIR on POSIX, TMP on
// Windows.
extern const char* const temporary_folder_variable;

// A variable of this process's environment (UTF-8), or nothing when it is unset.
std::optional<std::string> environment_value(const std::string& name);

// Sets a variable of this process's environment, or unsets it given nothing. Children started
// afterwards inherit the change.
void set_environment_value(const std::string& name, const std::optional<std::string>& value);

// Whether the process `pid` has ended within `wait`: gone, or (POSIX) a zombie left for a reaper
// other than this process, whose threads have all ended.
bool has_ended(std::uint32_t pid, std::chrono::milliseconds wait);

// The threads of the process `pid` that have not been reaped, as /proc shows them: more than one
// for a zombie whose main thread ended alone while another runs on; 0 when it cannot be read.
// Linux only.
int live_threads(std::uint32_t pid);

// Whether the process `pid`, a child of this one, is gone for good: on POSIX reaped, not even a
// zombie; on Windows ended.
bool is_reaped(std::uint32_t pid);

// Whether this process runs with the rights of the superuser (root on POSIX), whom permission bits
// do not stop. Always false on Windows.
bool runs_as_superuser();

// While it lives, this process acts as an unprivileged user ("nobody"), who owns `tree` and
// everything below it, so that permission bits apply to what it does: the superuser ignores
// them. Made by the superuser, it hands the tree over (links themselves, not what they lead to)
// and takes that user's rights, the superuser's coming back when it is released. Made by anyone
// else, it changes nothing. The rights are those of every thread: for a process of its own only
// (see expect_where_permissions_apply). Throws std::system_error when it cannot. POSIX only:
// on Windows nobody runs as the superuser.
class UnprivilegedUser {
 public:
  explicit UnprivilegedUser(const std::filesystem::path& tree);
  ~UnprivilegedUser();
  UnprivilegedUser(const UnprivilegedUser&) = delete;
  UnprivilegedUser& operator=(const UnprivilegedUser&) = delete;

 private:
  void give_back() noexcept;
  bool lent_ = false;
  unsigned saved_group_ = 0;
  std::vector<unsigned> saved_groups_;
};

// Hands `tree` and everything below it to the unprivileged user (see UnprivilegedUser), for a
// program that then runs as that user. Throws std::system_error when it cannot. POSIX only.
void hand_to_unprivileged_user(const std::filesystem::path& tree);

// Makes this process, run by the superuser, the unprivileged user's for good: its groups, group
// and user, real and effective. Throws std::system_error when it cannot, or when the superuser's
// rights could still be taken back. POSIX only.
void become_unprivileged_user();

// Copies `program` to `copy` as a set-user-ID program of the superuser, which runs with the
// superuser's rights whoever starts it, and which only the superuser and the unprivileged user's
// group (see UnprivilegedUser) may run. Only the superuser can. Throws std::system_error when it
// cannot. POSIX only: on Windows the call always throws.
void make_superuser_copy(const std::filesystem::path& program, const std::filesystem::path& copy);

// Whether the file system of `path` is mounted nosuid: its set-user-ID programs run with the rights
// of whoever starts them. Throws std::system_error when it cannot tell. POSIX only: on Windows the
// call always throws.
bool mounted_nosuid(const std::filesystem::path& path);

// Makes a FIFO at `path`; throws std::system_error when it cannot. POSIX only: Windows has no
// named pipe in the file system, and there the call always throws.
void make_fifo(const std::filesystem::path& path);

// Answer seccomp, or clone3, with ENOSYS in this process and all it starts from here on, as some
// container sandboxes do: no program below may install a filter of its own, or glibc falls back
// to clone. False, with errno set, when the filter cannot be installed (always on systems other
// than Linux on x86-64, whose numbers the filter knows). Only the superuser can: set-user-ID
// programs below keep their rights. POSIX only.
bool refuse_seccomp_filters();
bool refuse_clone3();

// The cgroup v2 hierarchy's mount point and this process's group in it ("/" or "/a/b"); nothing
// where there is none (on POSIX systems other than Linux, always). POSIX only.
struct ControlGroup {
  std::filesystem::path mount;
  std::string group;
  std::filesystem::path folder() const { return mount.string() + (group == "/" ? "" : group); }
};
std::optional<ControlGroup> own_control_group();

// The name of the folder that a suite with process id `pid`, in this process's pid namespace,
// makes for the control groups of its runs. POSIX only.
std::string suite_group_folder_name(long pid);

#ifdef _WIN32
// The process ids of the run launchers this process started that are still running: the
// processes named hook_chain_run_launcher.exe whose parent it is. Windows only.
std::vector<std::uint32_t> run_launchers();
#endif

}  // namespace hook_chain_tests
