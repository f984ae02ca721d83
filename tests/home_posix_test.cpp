// Removing a folder tree on POSIX systems: a deep chain under a low descriptor limit, and folders
// swapped for links or moved away while the removal runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "fixtures/system.hpp"
#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;

class RemoveTreePosix : public testing::Test {
 protected:
  ScratchDir temp_;
};

// Lowers this process's descriptor limit until release, so that only `spare` descriptors beyond
// the highest one open now can be opened.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
      throw std::system_error(errno, std::generic_category());
    int highest = 2;
    for (int fd = 0; fd < 65536 && static_cast<rlim_t>(fd) < saved_.rlim_cur; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
      throw std::system_error(errno, std::generic_category());
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Makes a chain of `depth` folders "d" below `top`, each made relative to its parent, with a file
// at its bottom.
void make_chain(const fs::path& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << "level " << level;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << level;
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

TEST_F(RemoveTreePosix, RemoveTreeTakesADeepChainUnderALowDescriptorLimit) {
  const fs::path tree = temp_.path() / "chain";
  fs::create_directory(tree);
  ASSERT_NO_FATAL_FAILURE(make_chain(tree, 10'000));
  std::string remained = "not run";
  {
    const ScopedDescriptorLimit limit(3);
    remained = hook_chain::remove_tree(tree);
  }
  EXPECT_EQ(remained, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// While the tree is removed, another thread keeps swapping one of its folders for a link to an
// outside folder, and moving a folder below it into the outside folder and back. The removal
// never enters the link, and never climbs out of the moved folder into the outside one: the
// outside keeps every entry it had.
TEST_F(RemoveTreePosix, RemoveTreeStaysInsideWhileItsFoldersAreSwappedAndMoved) {
  const ScratchDir outside;
  const fs::path in = outside.path() / "in";
  fs::create_directory(in);
  for (const fs::path& file : {outside.path() / "precious.txt", in / "precious.txt"}) {
    std::ofstream(file) << "keep me";
  }
  const fs::path tree = temp_.path() / "tree";
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::create_directories(tree / "a/b/c");
    for (int i = 0; i < 40; ++i) {
      std::ofstream(tree / "a/b" / ("f" + std::to_string(i))) << "x";
      std::ofstream(tree / "a/b/c" / ("g" + std::to_string(i))) << "y";
    }
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      std::error_code ignored;
      while (!stop) {
        if (::rename((tree / "a").c_str(), (tree / "away").c_str()) == 0) {
          fs::create_directory_symlink(outside.path(), tree / "a", ignored);
          ::unlink((tree / "a").c_str());
          ::rename((tree / "away").c_str(), (tree / "a").c_str());
        }
        if (::rename((tree / "a/b").c_str(), (in / "b").c_str()) == 0) {
          ::rename((in / "b").c_str(), (tree / "a/b").c_str());
        }
      }
    });
    hook_chain::remove_tree(tree);
    stop = true;
    swapper.join();
    ASSERT_EQ(entries_of(outside.path()), (std::set<std::string>{"in", "precious.txt"}));
    std::set<std::string> inside = entries_of(in);
    inside.erase("b");  // the tree's own folder, when the removal ended while it was out
    ASSERT_EQ(inside, std::set<std::string>{"precious.txt"});
    ASSERT_EQ(read_bytes(outside.path() / "precious.txt"), "keep me");
    hook_chain::remove_tree(in / "b");
    hook_chain::remove_tree(tree);
  }
}

}  // namespace
}  // namespace hook_chain_tests
