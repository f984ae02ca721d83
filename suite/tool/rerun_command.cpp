#include "tool/rerun_command.hpp"

#include <algorithm>
#include <cstdint>

#include "text.hpp"
#include "tool/command_line.hpp"

namespace hook_chain {
namespace {

// Whether a report shows `text` byte for byte: valid UTF-8 without C0 controls, DEL or C1
// controls (which visible_controls would replace, and a terminal might act on).
bool shows_as_is(std::string_view text) {
  if (first_invalid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      return false;  // U+0080 to U+009F
    }
  }
  return true;
}

// The subcommand, for the line that reports the exit status; only a plain word goes there.
std::string label_of(const ToolCallRecord& call) {
  if (call.arguments.empty() || call.arguments.front().empty()) return "tool";
  for (const char c : call.arguments.front()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return "tool";
  }
  return call.arguments.front();
}

// --- POSIX shell ---

std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A printf format, single-quoted, that prints exactly `bytes`. Characters a report shows as they
// are stay readable, and a line feed is "\n"; every other byte is a three-digit octal escape, and
// so is a leading '-', which some printf builtins would take for an option.
std::string printf_format(std::string_view bytes) {
  const bool readable_utf8 = !first_invalid_utf8(bytes);
  std::string format = "'";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    const bool c1 =
        byte == 0xC2 && i + 1 < bytes.size() && static_cast<std::uint8_t>(bytes[i + 1]) < 0xA0;
    const bool c1_tail = i > 0 && static_cast<std::uint8_t>(bytes[i - 1]) == 0xC2 && byte < 0xA0;
    const bool octal = byte < 0x20 || byte == 0x7F || (i == 0 && byte == '-') ||
                       (byte >= 0x80 && (!readable_utf8 || c1 || c1_tail));
    if (byte == '\n') {
      format += "\\n";
    } else if (octal) {
      format += '\\';
      format += static_cast<char>('0' + (byte >> 6));
      format += static_cast<char>('0' + ((byte >> 3) & 7));
      format += static_cast<char>('0' + (byte & 7));
    } else if (byte == '\\') {
      format += "\\\\";
    } else if (byte == '%') {
      format += "%%";
    } else if (byte == '\'') {
      format += "'\\''";
    } else {
      format += static_cast<char>(byte);
    }
  }
  return format + "'";
}

// Words of one command line. A value a quoted word can show goes in quotes; any other is made
// first by printf into a variable (a '_' after it keeps its trailing line breaks through the
// command substitution) and used as "$vN".
class PosixWords {
 public:
  std::string word(std::string_view value) {
    if (shows_as_is(value)) return single_quoted(value);
    const std::string name = "v" + std::to_string(++variables_);
    std::string with_end(value);
    with_end += '_';
    prelude_ +=
        name + "=$(printf " + printf_format(with_end) + "); " + name + "=${" + name + "%_}; ";
    return "\"$" + name + "\"";
  }
  const std::string& prelude() const { return prelude_; }

 private:
  int variables_ = 0;
  std::string prelude_;
};

// --- PowerShell ---

std::string base64(std::string_view bytes) {
  constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < count ? static_cast<std::uint8_t>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      text += j <= count ? digits[(group >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return text;
}

// A PowerShell string of `text`: single-quoted, with each single quote doubled (PowerShell takes
// the typographic ones, U+2018 to U+201B, for quotes as well); a text with a control character is
// decoded from base64 instead.
std::string powershell_string(std::string_view text) {
  if (!shows_as_is(text)) {
    return "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base64(text) + "')))";
  }
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
      continue;
    }
    // U+2018 to U+201B: E2 80 98 to E2 80 9B.
    if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
        static_cast<std::uint8_t>(text[i + 2]) >= 0x98 &&
        static_cast<std::uint8_t>(text[i + 2]) <= 0x9B) {
      quoted += text.substr(i, 3);
    }
    quoted += text[i];
  }
  return quoted + "'";
}

// The command line after the program name, quoted as the suite quotes it for the child.
std::string windows_arguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    command_line_detail::append_argument(line, argument);
  }
  return line;
}

}  // namespace

std::string posix_shell_command(const ToolCallRecord& call) {
  PosixWords words;
  std::string command =
      "cd " + words.word(call.working_folder) + " && printf " + printf_format(call.input) + " |";
  for (const auto& [name, value] : call.environment) {
    command += " " + name + "=" + words.word(value);
  }
  command += " " + words.word(call.program);
  for (const std::string& argument : call.arguments) command += " " + words.word(argument);
  return "(" + words.prelude() + command + "); echo \"[" + label_of(call) + " exited $?]\"";
}

std::string powershell_command(const ToolCallRecord& call) {
  std::string command = "& { $s = New-Object Diagnostics.ProcessStartInfo; $s.FileName = " +
                        powershell_string(call.program) +
                        "; $s.Arguments = " + powershell_string(windows_arguments(call.arguments)) +
                        "; $s.WorkingDirectory = " + powershell_string(call.working_folder) +
                        "; $s.UseShellExecute = $false; $s.RedirectStandardInput = $true";
  for (const auto& [name, value] : call.environment) {
    command +=
        "; $s.EnvironmentVariables[" + powershell_string(name) + "] = " + powershell_string(value);
  }
  // Windows PowerShell's Process writes the console input encoding's preamble to the child's
  // standard input before anything else: a UTF-8 byte-order mark where the console's code page
  // is 65001. A UTF-8 encoding without one stands in while the child starts.
  command +=
      "; $e = [Console]::InputEncoding; [Console]::InputEncoding = New-Object "
      "Text.UTF8Encoding $false; try { $p = [Diagnostics.Process]::Start($s) } finally { "
      "[Console]::InputEncoding = $e }; $b = [Convert]::FromBase64String('" +
      base64(call.input) +
      "'); $p.StandardInput.BaseStream.Write($b, 0, $b.Length); $p.StandardInput.Close(); "
      "$p.WaitForExit(); '[" +
      label_of(call) + " exited ' + $p.ExitCode + ']' }";
  return command;
}

std::string posix_reset_command(std::string_view home, std::string_view copy) {
  PosixWords words;
  const std::string home_word = words.word(home);
  const std::string command =
      "rm -rf -- " + home_word + " && cp -pRP -- " + words.word(copy) + " " + home_word;
  return "(" + words.prelude() + command + ") && echo \"[home reset]\"";
}

std::string powershell_reset_command(std::string_view home, std::string_view copy) {
  return "& { $ErrorActionPreference = 'Stop'; $h = " + powershell_string(home) +
         "; if (Test-Path -LiteralPath $h) { [IO.Directory]::Delete($h, $true) }; Copy-Item "
         "-LiteralPath " +
         powershell_string(copy) + " -Destination $h -Recurse -Force; '[home reset]' }";
}

#ifdef _WIN32
std::string rerun_command(const ToolCallRecord& call) { return powershell_command(call); }
std::string reset_command(std::string_view home, std::string_view copy) {
  return powershell_reset_command(home, copy);
}
std::string_view rerun_shell_name() { return "PowerShell"; }
#else
std::string rerun_command(const ToolCallRecord& call) { return posix_shell_command(call); }
std::string reset_command(std::string_view home, std::string_view copy) {
  return posix_reset_command(home, copy);
}
std::string_view rerun_shell_name() { return "POSIX shell"; }
#endif

}  // namespace hook_chain
