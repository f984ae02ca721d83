/*
 * Reads and changes process state for the tests through POSIX calls: the environment, user rights,
 * other processes, file modes and control groups. What the kernel tells about processes and groups
 * is parsed from /proc, so where that is absent those lookups fall back or report nothing. Both
 * ways of dropping rights, for a scope or for good, take their ids from one lookup of "nobody",
 * which also sets the owner of handed-over trees. System call failures mostly become
 * std::system_error carrying errno, while the filter functions return false.
 */
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "test_system.hpp"

namespace hook_chain_tests {

// The extern declarations in the header give this constant and the next external linkage; a
// namespace-scope const would otherwise be local to this source.
const char* const temporary_folder_variable = "TMPDIR";

const int crash_exit_code = -SIGSEGV;

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer. A variable set to
  // nothing gives an empty string, not nullopt.
  return std::string(value);
}

void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool has_ended(std::uint32_t pid, std::chrono::milliseconds wait) {
  using namespace std::chrono_literals;
  const auto id = static_cast<pid_t>(pid);
  // Looks before it sleeps, so a zero wait still checks once. Only the sleeps are counted: a wait
  // of 50ms looks at 0, 20, 40 and 60ms, then gives up.
  for (auto waited = 0ms;; waited += 20ms) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The command name stands in parentheses and may hold some itself, so the last one ends it. In
    // "42 (a) b) Z 1" that is index 8, and the state letter is at index 10.
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'Z' &&
        live_threads(pid) <= 1) {
      return true;
    }
    if (waited >= wait) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int live_threads(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

bool is_reaped(std::uint32_t pid) {
  // A zombie still answers signal 0, so this stays false until the parent has waited for it. EPERM
  // also means that the process exists.
  errno = 0;
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// The effective id decides, so this is false while an UnprivilegedUser holds the rights, and a
// second one made then changes nothing.
bool runs_as_superuser() { return ::geteuid() == 0; }

namespace {

struct UserIds {
  uid_t user;
  gid_t group;
};

UserIds unprivileged_ids() {
  if (const passwd* entry = ::getpwnam("nobody")) return {entry->pw_uid, entry->pw_gid};
  return {65534, 65534};
}

// Reads errno, so it must directly follow the call that failed.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Installs a filter that answers the system call `number` with ENOSYS and allows every other.
// Without no_new_privs, which only the superuser may leave unset: set-user-ID programs below keep
// their rights.
bool refuse_system_call([[maybe_unused]] long number) {
#if defined(__linux__) && defined(__x86_64__)
  // Jumps count from the next instruction: a foreign architecture skips 3 and another call number
  // skips 1, both landing on the final ALLOW. The architecture comes first because call numbers
  // mean different things on each.
  std::array<sock_filter, 6> checks{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  // The kernel copies the program, so the local array may go afterwards. The filter cannot be
  // removed and passes to children through fork and exec.
  const sock_fprog program{static_cast<unsigned short>(checks.size()), checks.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

}  // namespace

#ifdef __linux__
bool refuse_seccomp_filters() { return refuse_system_call(SYS_seccomp); }
bool refuse_clone3() { return refuse_system_call(SYS_clone3); }
#else
bool refuse_seccomp_filters() { return refuse_system_call(0); }
bool refuse_clone3() { return refuse_system_call(0); }
#endif

void hand_to_unprivileged_user(const std::filesystem::path& tree) {
  const UserIds ids = unprivileged_ids();
  const auto hand = [&](const std::filesystem::path& path) {
    if (::lchown(path.c_str(), ids.user, ids.group) != 0) throw_errno("lchown " + path.string());
  };
  hand(tree);
  std::error_code error;
  // A failed step turns the iterator into the end, so the error is examined after the loop. Links
  // to folders are not entered.
  for (std::filesystem::recursive_directory_iterator walk(tree, error), end; !error && walk != end;
       walk.increment(error)) {
    hand(walk->path());
  }
  if (error) throw std::system_error(error, "cannot walk " + tree.string());
}

void become_unprivileged_user() {
  const UserIds ids = unprivileged_ids();
  // The user goes last: without the superuser's rights the groups could no longer be changed.
  if (::setgroups(0, nullptr) != 0) throw_errno("setgroups");
  if (::setgid(ids.group) != 0) throw_errno("setgid");
  if (::setuid(ids.user) != 0) throw_errno("setuid");
  if (::setuid(0) == 0) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            "the superuser's rights could be taken back");
  }
}

UnprivilegedUser::UnprivilegedUser(const std::filesystem::path& tree) {
  if (!runs_as_superuser()) return;
  hand_to_unprivileged_user(tree);
  // The supplementary groups first, while the superuser may still change them, then the group,
  // then the user; each kept to be given back.
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
  if (count > 0 && ::getgroups(count, groups.data()) < 0) throw_errno("getgroups");
  saved_groups_.assign(groups.begin(), groups.end());
  saved_group_ = ::getegid();
  const UserIds ids = unprivileged_ids();
  if (::setgroups(0, nullptr) != 0) throw_errno("setgroups");
  if (::setegid(ids.group) != 0) throw_errno("setegid");
  // Only the effective ids change; the real user stays the superuser, which lets give_back return.
  if (::seteuid(ids.user) != 0) throw_errno("seteuid");
  lent_ = true;
  // A folder above the tree that is closed to others would make every check below it fail for
  // the wrong reason.
  if (::access(tree.c_str(), X_OK) != 0) {
    // Kept because the calls in give_back may overwrite errno. give_back is called here since no
    // destructor runs for an object whose constructor throws.
    const int error = errno;
    give_back();
    throw std::system_error(error, std::generic_category(),
                            "the unprivileged user cannot reach " + tree.string());
  }
}

UnprivilegedUser::~UnprivilegedUser() { give_back(); }

// The user comes back first, as restoring the groups needs the superuser's rights. The tree keeps
// its new owner.
void UnprivilegedUser::give_back() noexcept {
  if (!lent_) return;
  lent_ = false;
  const std::vector<gid_t> groups(saved_groups_.begin(), saved_groups_.end());
  // Back to the superuser; should that fail, nothing else this process does could be trusted.
  if (::seteuid(0) != 0 || ::setegid(saved_group_) != 0 ||
      ::setgroups(groups.size(), groups.data()) != 0) {
    std::abort();
  }
}

void make_superuser_copy(const std::filesystem::path& program, const std::filesystem::path& copy) {
  std::filesystem::copy_file(program, copy);
  // The owner first: a change of owner takes the set-user-ID bit away.
  if (::chown(copy.c_str(), 0, unprivileged_ids().group) != 0)
    throw_errno("chown " + copy.string());
  // Mode 4750: everything for the owner, read and execute for the group, nothing for others.
  if (::chmod(copy.c_str(), S_ISUID | S_IRWXU | S_IRGRP | S_IXGRP) != 0) {
    throw_errno("chmod " + copy.string());
  }
}

bool mounted_nosuid(const std::filesystem::path& path) {
  struct statvfs mount {};
  if (::statvfs(path.c_str(), &mount) != 0) throw_errno("statvfs " + path.string());
  return (mount.f_flag & ST_NOSUID) != 0;
}

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
  }
}

std::optional<ControlGroup> own_control_group() {
  std::ifstream groups("/proc/self/cgroup");
  std::string group;
  for (std::string line; std::getline(groups, line);) {
    // The v2 entry has the form "0::/a/b", which leaves "/a/b".
    if (line.starts_with("0::")) group = line.substr(3);
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (group.empty() || line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string skipped, root, mount_point;
    fields >> skipped >> skipped >> skipped >> root >> mount_point;
    // A mount whose root is not "/" shows only a subtree, so joining the group's path to it would
    // name the wrong folder.
    if (root == "/") return ControlGroup{mount_point, group};
  }
  return std::nullopt;
}

std::string suite_group_folder_name(long pid) {
  const std::string link = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  const std::size_t open = link.find('[');
  const std::size_t close = link.find(']');
  // "pid:[4026531836]" with pid 77 gives "hook_chain-4026531836-77"; without brackets the middle
  // part is 0.
  const std::string space =
      open == std::string::npos || close < open ? "0" : link.substr(open + 1, close - open - 1);
  return "hook_chain-" + space + "-" + std::to_string(pid);
}

}  // namespace hook_chain_tests
