// Runs a program as the unprivileged user the tests lend their trees to (see test_system.hpp):
// gives up the superuser's rights for good, then becomes the program, with the arguments and the
// environment it was given. POSIX only.
//   as_unprivileged_user <program> [arguments...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "test_system.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: as_unprivileged_user <program> [arguments...]\n", stderr);
    return 2;
  }
  try {
    hook_chain_tests::become_unprivileged_user();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "as_unprivileged_user: %s\n", error.what());
    return 126;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "as_unprivileged_user: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
