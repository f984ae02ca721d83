// The reference tool where it depends on Windows: the session cache is replaced with POSIX
// semantics, under a reader that keeps it open.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_windows.hpp"
#include "kiv/io.hpp"
#include "kiv/system.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Whether this system renames with POSIX semantics in the folder `scratch`: one file replaces
// another that a reader holds open.
bool posix_rename_offered(const fs::path& scratch) {
  const fs::path from = scratch / "probe-from";
  const fs::path to = scratch / "probe-to";
  write_text(from, "");
  write_text(to, "");
  const kiv::UniqueFd reader(kiv::system::open_read(to));
  const HANDLE file = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILE_RENAME_INFO for FileRenameInfoEx, whose first member holds the flags
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS.
  const std::wstring name = fs::absolute(to).native();
  std::vector<LONGLONG> buffer(8 + name.size(), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD flags = 0x1 | 0x2;
  std::memcpy(info, &flags, sizeof flags);
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), info->FileNameLength);
  const bool offered =
      ::SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                   static_cast<DWORD>(buffer.size() * sizeof(LONGLONG))) != FALSE;
  ::CloseHandle(file);
  return offered;
}

TEST(KivWindows, CacheIsReplacedWhileAReaderKeepsItOpen) {
  const hook_chain_tests::ScratchDir scratch;
  if (!posix_rename_offered(scratch.path())) {
    GTEST_SKIP() << "this system does not rename with POSIX semantics here (Wine 8 does not): "
                    "the replace waits for the reader, as KivSession."
                    "CacheIsReplacedWhileAReaderHoldsItBriefly shows";
  }
  const fs::path cache = scratch.path() / ".session-cache";
  write_text(cache, "old");
  const kiv::UniqueFd reader(kiv::system::open_read(cache));
  ASSERT_TRUE(reader);
  EXPECT_NO_THROW(kiv::write_file_atomic(cache, "new"));
  EXPECT_EQ(kiv::read_file(cache), "new");
  // The reader goes on reading the file it opened.
  char bytes[8] = {};
  EXPECT_EQ(kiv::system::read_some(reader.get(), bytes, sizeof bytes), 3);
  EXPECT_EQ(std::string(bytes, 3), "old");
}

}  // namespace
