// What the Windows build gives its programs: the application manifest that lets them use long
// paths and UTF-8, and an error mode under which a tool that cannot be loaded fails at once.
#include "windows_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "api_windows.hpp"
#include "reference_paths.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"

namespace hook_chain_tests {
namespace {

using namespace std::chrono_literals;

// The application manifest of the program at `path` (resource 1 of type RT_MANIFEST), or why
// there is none.
std::string manifest_of(std::string_view path, std::string& why) {
  const std::wstring wide = hook_chain::utf8_path(path).native();
  const HMODULE image = ::LoadLibraryExW(wide.c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) {
    why = "cannot load the image: Windows error " + std::to_string(::GetLastError());
    return {};
  }
  std::string text;
  if (const HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const HGLOBAL loaded = ::LoadResource(image, found);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (bytes != nullptr)
      text.assign(static_cast<const char*>(bytes), ::SizeofResource(image, found));
  } else {
    why = "no manifest resource";
  }
  ::FreeLibrary(image);
  return text;
}

TEST(WindowsPrograms, SuitesAndTheReferenceToolCarryTheManifest) {
  for (const std::string_view program : {top_level_suite, reference_suite, reference_tool}) {
    SCOPED_TRACE(program);
    std::string why;
    const std::string manifest = manifest_of(program, why);
    ASSERT_FALSE(manifest.empty()) << why;
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/"
                            "WindowsSettings\">UTF-8</activeCodePage>"),
              std::string::npos)
        << manifest;
  }
}

// Without the error mode the suite sets, the loader would stop such a child behind its error
// dialog until the time limit.
TEST(WindowsPrograms, ToolMissingADllFailsAtOnceWithItsStatus) {
  hook_chain::ProcessSpec request;
  request.program = hook_chain::utf8_path(needs_dll);
  request.time_limit = 30s;
  const auto started = std::chrono::steady_clock::now();
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  EXPECT_EQ(result.exit_code, -1073741515);  // 0xC0000135, STATUS_DLL_NOT_FOUND
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace hook_chain_tests
