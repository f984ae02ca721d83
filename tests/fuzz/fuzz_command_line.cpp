// The Windows command line: what windows_command_line builds, split again by the rules the
// Microsoft C runtime documents for its start-up code, gives back the program and every argument;
// a program name that is empty or holds a quote or NUL, and an argument holding a NUL, are refused
// with std::invalid_argument. Pure text code, so it runs anywhere.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tool/command_line.hpp"

using namespace hook_chain_fuzz;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The C runtime's split of a command line:
// - the program name runs to the first space or tab outside quotes; quotes only group, with no
//   escapes, and are dropped;
// - arguments are separated by spaces and tabs outside quotes;
// - backslashes are literal unless they come before a quote: then each pair gives one backslash,
//   and an odd one left over makes the quote a literal one; an even count leaves the quote to
//   open or close a quoted part;
// - inside a quoted part, two quotes give one literal quote.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  std::string program;
  bool quoted = false;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(c)) {
      break;
    } else {
      program += c;
    }
  }
  words.push_back(program);
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    std::string word;
    quoted = false;
    while (at < line.size() && (quoted || !is_blank(line[at]))) {
      const char c = line[at];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (at < line.size() && line[at] == '\\') ++backslashes, ++at;
        if (at < line.size() && line[at] == '"') {
          word.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            word += '"';
            ++at;
          }
        } else {
          word.append(backslashes, '\\');
        }
      } else if (c == '"') {
        if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          word += '"';
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
      } else {
        word += c;
        ++at;
      }
    }
    words.push_back(word);
  }
  return words;
}

// The fuzzer's bytes, with the characters the quoting is about made frequent.
std::string text_of(std::string bytes) {
  for (char& c : bytes) {
    switch (c) {
      case '\x01':
        c = ' ';
        break;
      case '\x02':
        c = '\t';
        break;
      case '\x03':
        c = '"';
        break;
      case '\x04':
        c = '\\';
        break;
      default:
        break;
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader(data, size);
  const std::string program = text_of(reader.chunk());
  std::vector<std::string> arguments;
  const int count = reader.byte() % 8;
  for (int i = 0; i < count; ++i) arguments.push_back(text_of(reader.chunk()));

  bool refused =
      program.empty() || program.find_first_of(std::string_view("\"\0", 2)) != std::string::npos;
  for (const std::string& argument : arguments) {
    refused = refused || argument.find('\0') != std::string::npos;
  }
  std::string detail = "program " + hex(program);
  for (const std::string& argument : arguments) detail += "\nargument " + hex(argument);

  std::string line;
  try {
    line = hook_chain::windows_command_line(program, arguments);
  } catch (const std::invalid_argument&) {
    require(refused, "windows_command_line refuses only what it cannot pass",
            [&] { return std::string(detail); });
    return 0;
  }
  require(!refused, "windows_command_line refuses an empty program, a quote in it and any NUL",
          [&] { return std::string(detail); });
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> words = split_command_line(line);
  std::string got = "line " + hex(line);
  for (const std::string& word : words) got += "\nword " + hex(word);
  require(words == expected, "the C runtime splits the line into the program and its arguments",
          [&] { return std::string(detail + "\n" + got); });
  return 0;
}
