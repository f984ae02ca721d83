#include "tool/rerun_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "text.hpp"
#include "tool/process.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using hook_chain::ToolCallRecord;

// Bytes a quoted word or a printf format could get wrong: quotes of both kinds, the shell's and
// printf's own specials, line breaks at the end, controls that a report or a terminal would act
// on (U+009B starts a control sequence), a leading dash, and bytes that are not UTF-8.
const std::string awkward =
    "-it's \"$HOME\" `id` \\n %s 100% caf\xC3\xA9\t\x01\x7F\xC2\x9B\xFF\n\n";

// A command shows in a report as it is: no control characters, valid UTF-8.
void expect_shows_as_is(const std::string& command) {
  EXPECT_EQ(hook_chain::visible_on_one_line(command), command);
  EXPECT_FALSE(hook_chain::first_invalid_utf8(command)) << command;
}

#ifndef _WIN32
// A POSIX command, run by a shell, hands the program exactly the arguments, variables, standard
// input and working folder of the call, whatever their bytes.
TEST(RerunCommand, PosixShellCommandGivesTheCallEveryByte) {
  const ScratchDir scratch;
  const fs::path out = scratch.path() / "out";
  const fs::path folder = scratch.path() / ("folder it's \n$x\x01\xC3\xA9\xFF");
  fs::create_directories(out);
  fs::create_directories(folder);
  ToolCallRecord call;
  call.program = "/bin/sh";
  call.arguments = {"-c",
                    "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT/args\"; "
                    "printf '%s' \"$AWKWARD\" > \"$OUT/env\"; pwd > \"$OUT/cwd\"; "
                    "cat > \"$OUT/in\"; exit 7",
                    "probe",
                    awkward,
                    "",
                    "plain"};
  call.environment = {{"OUT", out.string()}, {"AWKWARD", awkward}};
  call.input = "\0"s + awkward + "{\"session_id\":\"s-1\"}";
  call.working_folder = folder.string();
  const std::string command = hook_chain::posix_shell_command(call);
  expect_shows_as_is(command);

  for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
    if (!fs::exists(shell)) continue;
    SCOPED_TRACE(shell);
    fs::remove_all(out);
    fs::create_directories(out);
    hook_chain::ProcessSpec run;
    run.program = shell;
    run.arguments = {"-c", command};
    const hook_chain::ProcessResult result = hook_chain::run_process(run);
    EXPECT_EQ(result.stdout_bytes, "[-c exited 7]\n");
    EXPECT_EQ(result.stderr_bytes, "");
    EXPECT_EQ(read_bytes(out / "args"), awkward + "\0"s + "\0"s + "plain\0"s);
    EXPECT_EQ(read_bytes(out / "env"), awkward);
    EXPECT_EQ(read_bytes(out / "cwd"), folder.string() + "\n");
    EXPECT_EQ(read_bytes(out / "in"), call.input);
  }
}
#endif

#ifndef _WIN32
// The reset command, run by a shell, puts the home back to the copy's bytes, modes and links,
// whatever the home's name and whatever the tool left there: a link to a folder outside is
// removed, never followed. The copy stays, for the next reset.
TEST(RerunCommand, PosixResetCommandPutsTheCopyBack) {
  const ScratchDir scratch;
  const fs::path home = scratch.path() / ("home it's \n$x\x01\xC3\xA9\xFF");
  const fs::path copy = fs::path(home.string() + "-start");
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(copy / "perch" / "inbox");
  std::ofstream(copy / "perch" / "info.json", std::ios::binary) << "{\"pid\":1}\n";
  std::ofstream(copy / "perch" / "ready", std::ios::binary);
  fs::permissions(copy / "perch" / "info.json", fs::perms::owner_read);
  fs::create_symlink("/nonexistent/target", copy / "link");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "kept";
  const auto tree = [](const fs::path& root) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::file_status status = it->symlink_status();
      std::string entry = fs::relative(it->path(), root).string() + " " +
                          std::to_string(static_cast<unsigned>(status.permissions()));
      if (fs::is_symlink(status)) entry += " -> " + fs::read_symlink(it->path()).string();
      if (fs::is_regular_file(status)) entry += " " + read_bytes(it->path());
      entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<std::string> start = tree(copy);
  const std::string command = hook_chain::posix_reset_command(home.string(), copy.string());
  expect_shows_as_is(command);

  for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
    if (!fs::exists(shell)) continue;
    SCOPED_TRACE(shell);
    // What a tool may leave: new files and folders, a link out of the home.
    fs::create_directories(home / "perch" / "new");
    std::ofstream(home / "perch" / "spool.db") << "rows";
    fs::create_directory_symlink(outside, home / "out");
    hook_chain::ProcessSpec run;
    run.program = shell;
    run.arguments = {"-c", command};
    const hook_chain::ProcessResult result = hook_chain::run_process(run);
    EXPECT_EQ(result.stdout_bytes, "[home reset]\n");
    EXPECT_EQ(result.stderr_bytes, "");
    EXPECT_EQ(tree(home), start);
    EXPECT_EQ(tree(copy), start);
    EXPECT_EQ(read_bytes(outside / "keep"), "kept");
  }
}
#endif

TEST(RerunCommand, PosixShellCommandOfAHookCallReadsPlainly) {
  ToolCallRecord call;
  call.program = "/opt/kiv";
  call.arguments = {"hook-check"};
  call.environment = {{"HOME", "/tmp/.tmpAb12Cd"}, {"KIV_SESSION_ID", "s-1"}};
  call.input = "{\"session_id\":\"s-1\"}";
  call.working_folder = "/work/o'neil";
  EXPECT_EQ(hook_chain::posix_shell_command(call),
            "(cd '/work/o'\\''neil' && printf '{\"session_id\":\"s-1\"}' | HOME='/tmp/.tmpAb12Cd' "
            "KIV_SESSION_ID='s-1' '/opt/kiv' 'hook-check'); echo \"[hook-check exited $?]\"");
}

// PowerShell runs the program through Process.Start with the command line the suite itself gives
// the program, and the input's bytes in base64; a value with a control character goes in base64.
TEST(RerunCommand, PowerShellCommandQuotesEveryValue) {
  ToolCallRecord call;
  call.program = "C:\\tools\\kiv.exe";
  call.arguments = {"deliver", "it's", "a \"b\" c\\"};
  call.environment = {{"HOME", "C:\\Users\\o'neil\xE2\x80\x99s"}, {"X", "line\nbreak"}};
  call.input = "Chain test message\n";
  call.working_folder = "C:\\work dir";
  const std::string command = hook_chain::powershell_command(call);
  expect_shows_as_is(command);
  EXPECT_EQ(command,
            "& { $s = New-Object Diagnostics.ProcessStartInfo; $s.FileName = 'C:\\tools\\kiv.exe'; "
            "$s.Arguments = 'deliver it''s \"a \\\"b\\\" c\\\\\"'; "
            "$s.WorkingDirectory = 'C:\\work dir'; $s.UseShellExecute = $false; "
            "$s.RedirectStandardInput = $true; "
            "$s.EnvironmentVariables['HOME'] = 'C:\\Users\\o''neil\xE2\x80\x99\xE2\x80\x99s'; "
            "$s.EnvironmentVariables['X'] = "
            "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('bGluZQpicmVhaw=='))); "
            "$e = [Console]::InputEncoding; [Console]::InputEncoding = New-Object "
            "Text.UTF8Encoding $false; try { $p = [Diagnostics.Process]::Start($s) } finally { "
            "[Console]::InputEncoding = $e }; "
            "$b = [Convert]::FromBase64String('Q2hhaW4gdGVzdCBtZXNzYWdlCg=='); "
            "$p.StandardInput.BaseStream.Write($b, 0, $b.Length); $p.StandardInput.Close(); "
            "$p.WaitForExit(); '[deliver exited ' + $p.ExitCode + ']' }");

  // Base64 of one, two and no bytes, and of every byte value a NUL included.
  for (const auto& [input, encoded] : {std::pair<std::string, std::string>{"a", "YQ=="},
                                       {"ab", "YWI="},
                                       {"", ""},
                                       {"\0\xFF\x7F"s, "AP9/"}}) {
    call.input = input;
    EXPECT_NE(hook_chain::powershell_command(call).find("FromBase64String('" + encoded + "'); "),
              std::string::npos)
        << encoded;
  }
}

// The PowerShell reset removes the home through Directory.Delete, which does not follow a
// junction or a link, and copies the copy back with Copy-Item; it stops at the first error.
TEST(RerunCommand, PowerShellResetCommandQuotesBothPaths) {
  EXPECT_EQ(hook_chain::powershell_reset_command("C:\\Temp\\o'neil\\.tmpAb12Cd",
                                                 "C:\\Temp\\o'neil\\.tmpAb12Cd-start"),
            "& { $ErrorActionPreference = 'Stop'; $h = 'C:\\Temp\\o''neil\\.tmpAb12Cd'; if "
            "(Test-Path -LiteralPath $h) { [IO.Directory]::Delete($h, $true) }; Copy-Item "
            "-LiteralPath 'C:\\Temp\\o''neil\\.tmpAb12Cd-start' -Destination $h -Recurse -Force; "
            "'[home reset]' }");
  const std::string command = hook_chain::powershell_reset_command(awkward, awkward + "-start");
  expect_shows_as_is(command);
  EXPECT_NE(command.find("FromBase64String"), std::string::npos) << command;
}

// The awkward bytes in every value: still nothing a report would change.
TEST(RerunCommand, NeitherFormHoldsAControlCharacter) {
  ToolCallRecord call{awkward, {awkward, "hook-check"}, {{"HOME", awkward}}, awkward, awkward};
  expect_shows_as_is(hook_chain::posix_shell_command(call));
  expect_shows_as_is(hook_chain::powershell_command(call));
}

}  // namespace
}  // namespace hook_chain_tests
