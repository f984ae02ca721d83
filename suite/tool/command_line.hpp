// The one command line a Windows child receives, quoted so that CommandLineToArgvW and the C
// runtime's start-up code split it back into exactly the arguments given. Pure text code (UTF-8
// in, UTF-8 out), so its rules are tested on every platform.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

namespace command_line_detail {

// Appends one argument after the program name. An argument with no white space and no quote
// goes as it is. Any other, the empty one included, is put in quotes: backslashes stay literal
// unless they come before a quote, where each is doubled and the quote itself escaped; the
// backslashes before the closing quote are doubled.
inline void append_argument(std::string& line, std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace command_line_detail

// "<program>" followed by each argument, separated by single spaces. The program name is always
// quoted: the first word is read up to the next quote, with no escapes, so it may hold spaces and
// backslashes but no quote. Throws std::invalid_argument for a program name that is empty or
// holds a quote, and for any text holding a NUL character.
inline std::string windows_command_line(std::string_view program,
                                        const std::vector<std::string>& arguments) {
  if (program.empty()) throw std::invalid_argument("the program name is empty");
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    throw std::invalid_argument("the program name holds a quote or a NUL character: " +
                                std::string(program));
  }
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      throw std::invalid_argument("an argument holds a NUL character");
    }
    line += ' ';
    command_line_detail::append_argument(line, argument);
  }
  return line;
}

}  // namespace hook_chain
