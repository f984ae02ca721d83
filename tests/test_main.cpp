// Entry point of the project's own tests. Like the suite, the tests ignore SIGPIPE: a child that
// closes its standard input early must make the write fail with EPIPE, not end the test program.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
