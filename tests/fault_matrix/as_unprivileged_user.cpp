// Runs a program as the unprivileged user the tests lend their trees to (see test_system.hpp):
// gives up the superuser's rights for good, then becomes the program, with the arguments and the
// environment it was given. POSIX only.
//   as_unprivileged_user [--without-fork-gate] <program> [arguments...]
// --without-fork-gate (Linux): the program and everything it starts may install no seccomp filter
// (the call fails with ENOSYS, as in a sandbox that refuses them), so that a suite's runs end by
// process passes alone. Set-user-ID programs keep their rights: the filter is the superuser's.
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
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "test_system.hpp"

namespace {

// False, with errno set, when the filter cannot be installed.
bool refuse_seccomp_filters() {
#if defined(__linux__) && defined(__x86_64__)
  std::array<sock_filter, 6> checks{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog program{static_cast<unsigned short>(checks.size()), checks.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool without_fork_gate = argc > 1 && std::string_view(argv[1]) == "--without-fork-gate";
  if (without_fork_gate) ++first;
  if (argc <= first) {
    std::fputs("usage: as_unprivileged_user [--without-fork-gate] <program> [arguments...]\n",
               stderr);
    return 2;
  }
  if (without_fork_gate && !refuse_seccomp_filters()) {
    std::fprintf(stderr, "as_unprivileged_user: cannot refuse seccomp filters: %s\n",
                 std::strerror(errno));
    return 126;
  }
  try {
    hook_chain_tests::become_unprivileged_user();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "as_unprivileged_user: %s\n", error.what());
    return 126;
  }
  ::execv(argv[first], argv + first);
  std::fprintf(stderr, "as_unprivileged_user: cannot run %s: %s\n", argv[first],
               std::strerror(errno));
  return 127;
}
