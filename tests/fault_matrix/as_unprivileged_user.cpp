// Runs a program as the unprivileged user the tests lend their trees to (see test_system.hpp):
// gives up the superuser's rights for good, then becomes the program, with the arguments and the
// environment it was given. POSIX only.
//   as_unprivileged_user [--without-fork-gate] <program> [arguments...]
// --without-fork-gate (Linux): the program and everything it starts may install no seccomp filter
// (the call fails with ENOSYS, as in a sandbox that refuses them), so that a suite's runs end by
// process passes alone. Set-user-ID programs keep their rights: the filter is the superuser's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "test_system.hpp"

int main(int argc, char** argv) {
  int first = 1;
  const bool without_fork_gate = argc > 1 && std::string_view(argv[1]) == "--without-fork-gate";
  if (without_fork_gate) ++first;
  if (argc <= first) {
    std::fputs("usage: as_unprivileged_user [--without-fork-gate] <program> [arguments...]\n",
               stderr);
    return 2;
  }
  if (without_fork_gate && !hook_chain_tests::refuse_seccomp_filters()) {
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
