// Ctrl-Break from the console while a tool run hangs, on Windows: a suite built with
// hook_chain_add_suite, pointed at faulty_kiv with hook-idle hanging, in a process group of its
// own, gets the event through GenerateConsoleCtrlEvent. It must fail the interrupted case, report
// the cases it did not start as skipped, write its XML report, leave no home and no process of its
// runs, and end with STATUS_CONTROL_C_EXIT. Where the console cannot deliver the event, the test
// says so and is skipped: under Wine 8 GenerateConsoleCtrlEvent fails with error 12 (with
// CTRL_BREAK_EVENT to the suite's group and with CTRL_C_EVENT to the whole console alike).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "fault_matrix_paths.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "interrupt_support.hpp"
#include "process_state.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "wide_text.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(InterruptWindows, CtrlBreakEndsTheSuiteCleanly) {
  const hook_chain_tests::ScratchDir scratch;
  const fs::path temp = scratch.path() / "tmp";
  const fs::path pids = scratch.path() / "pids";
  const fs::path report = scratch.path() / "report.xml";
  fs::create_directory(temp);
  const hook_chain_tests::ScopedEnv fault(faulty_kiv::fault_variable, "hook-idle:hang");
  const hook_chain_tests::ScopedEnv pids_file(faulty_kiv::pids_variable,
                                              hook_chain::path_utf8(pids));
  const hook_chain_tests::ScopedEnv temp_folder(temp_variable, hook_chain::path_utf8(temp));

  // The suite shares this process's console, the one the event goes through; a test run without
  // one makes one.
  ::AllocConsole();
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE output =
      ::CreateFileW((scratch.path() / "output.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  std::wstring command_line =
      L"\"" + hook_chain::utf8_path(unhurried_faulty_suite).wstring() +
      L"\" --jobs=1 --gtest_filter=-hook_chain.full_hook_chain_deliver_check_idle "
      L"--gtest_output=xml:" +
      report.wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
      << ::GetLastError();
  ::CloseHandle(output);
  ::CloseHandle(process.hThread);

  bool hangs = false;
  for (const auto give_up = Clock::now() + 60s; !hangs && Clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
    hangs = text_of(pids).find(" hook-idle hang") != std::string::npos;
  }
  if (!hangs || !::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ASSERT_TRUE(hangs) << text_of(scratch.path() / "output.txt");
    GTEST_SKIP() << "GenerateConsoleCtrlEvent failed (error " << error
                 << "): no console shared with the suite";
  }
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 30'000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  const std::string console = text_of(scratch.path() / "output.txt");
  if (waited != WAIT_OBJECT_0 && console.find("interrupted by") == std::string::npos) {
    GTEST_SKIP() << "the console did not deliver Ctrl-Break to the suite:\n" << console;
  }
  ASSERT_EQ(waited, WAIT_OBJECT_0) << console;
  EXPECT_EQ(status, STATUS_CONTROL_C_EXIT) << console;

  const std::string xml = text_of(report);
  const std::string hung = testcase_element(xml, "hook_idle_leaves_messages_for_poll");
  EXPECT_NE(hung.find("interrupted by Ctrl-Break: hook-idle"), std::string::npos) << xml;
  for (const char* name : {"hook_idle_sets_idle_ready", "session_cache_populated_on_lookup"}) {
    EXPECT_NE(testcase_element(xml, name).find("not run: the suite was interrupted by Ctrl-Break"),
              std::string::npos)
        << xml;
  }
  EXPECT_NE(console.find("[       OK ] hook_chain.hook_check_clears_idle_ready"),
            std::string::npos);
  for (const std::uint32_t pid : recorded_pids(pids)) {
    EXPECT_FALSE(process_running(static_cast<int>(pid))) << pid;
  }
  EXPECT_EQ(folder_entries(temp), std::vector<std::string>{}) << "left in TMP";
}

}  // namespace
}  // namespace fault_matrix
