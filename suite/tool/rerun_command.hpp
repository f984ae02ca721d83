// One tool call as a command to paste into a shell, so that a tool author can make the call again
// by hand against a kept home: the program, its arguments, the variables the suite set, the exact
// bytes of its standard input and its working folder. Pure text code (UTF-8 in, ASCII-safe text
// out), so both forms are tested on every platform.
//
// Every byte of every value reaches the tool unchanged, whatever it is: quotes, dollar signs,
// backslashes, line breaks, control characters, bytes that are not UTF-8, and on standard input
// NUL too. The command itself holds no control character (no C0, DEL or C1), so a report shows it
// as it is, on one line, and it cannot act on the terminal that shows it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain {

struct ToolCallRecord {
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  // Set on top of the environment the command runs in, as the suite sets them on top of its own.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;           // every byte the call wrote to standard input
  std::string working_folder;  // where the call started

  bool operator==(const ToolCallRecord&) const = default;
};

// For a POSIX shell (sh, bash, dash, zsh): a subshell that changes to the working folder and
// pipes the input from printf into the program, with the variables set for it alone, then a line
// "[<first argument> exited <status>]". A value that holds a byte a quoted word cannot show is
// made by printf into a variable of the subshell first.
std::string posix_shell_command(const ToolCallRecord& call);

// For Windows PowerShell 5.1 and PowerShell 7: starts the program through
// System.Diagnostics.Process with the command line the suite gives it, the working folder and
// the variables, writes the input's bytes (base64 in the command) to its standard input and
// closes it, waits, then prints "[<first argument> exited <status>]". Its output goes to the
// console. A value with a control character is decoded from base64 UTF-8. The console's input
// encoding is set to UTF-8 without a byte-order mark while the program starts, and then put back.
std::string powershell_command(const ToolCallRecord& call);

// A command that puts the folder `home` back to `copy`, a copy of it: removes `home` as it is,
// links in it removed and never followed, then copies `copy` with its modes to `home`, and
// prints "[home reset]". It stops at the first step that fails, and leaves `copy` as it is, so
// that it can be run again. For a POSIX shell (rm -rf, then cp -pRP) and for PowerShell
// (Directory.Delete, which does not follow junctions or links, then Copy-Item).
std::string posix_reset_command(std::string_view home, std::string_view copy);
std::string powershell_reset_command(std::string_view home, std::string_view copy);

// The forms for the platform this suite runs on, and its name for the report.
std::string rerun_command(const ToolCallRecord& call);
std::string reset_command(std::string_view home, std::string_view copy);
std::string_view rerun_shell_name();

}  // namespace hook_chain
