#include "start_hint.hpp"

#include <fstream>
#include <string_view>
#include <system_error>

#include "text.hpp"

namespace hook_chain {
namespace {

#ifndef _WIN32
// The system reads a script's first line up to this many bytes for its interpreter.
constexpr std::size_t first_line_limit = 256;

// The interpreter's path as the system reads it from a "#!" line: after the mark and any spaces
// or tabs, up to the next space, tab or line feed. Nothing when the file is no script.
std::string interpreter_of(const std::filesystem::path& program) {
  // Only a regular file is read: opening a FIFO would wait for a writer that never comes.
  std::error_code error;
  if (!std::filesystem::is_regular_file(program, error)) return {};
  std::ifstream file(program, std::ios::binary);
  std::string line(first_line_limit, '\0');
  file.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(file.gcount()));
  if (!line.starts_with("#!")) return {};
  const std::size_t start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return {};
  const std::size_t end = line.find_first_of(" \t\n", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string shown_path(std::string_view path) {
  return "\"" + visible_on_one_line(decode_utf8_lossy(path)) + "\"";
}

// `path` as a shell word: as it is when it holds only characters no shell treats specially,
// otherwise single-quoted.
std::string shell_word(std::string_view path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._+,:@%-") == std::string_view::npos;
  if (plain) return std::string(path);
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return visible_on_one_line(decode_utf8_lossy(quoted + "'"));
}

constexpr std::filesystem::perms any_exec = std::filesystem::perms::owner_exec |
                                            std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec;

// What keeps the program itself from being started, when it is no file the system can run at
// all: a folder, or a file without a run bit. An empty text otherwise.
std::string program_problem(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(program, error);
  if (error) return {};
  if (fs::is_directory(status)) return "; it is a folder, not a program";
  if (fs::is_regular_file(status) && (status.permissions() & any_exec) == fs::perms::none) {
    return "; the file is not executable (no run bit is set): chmod +x " +
           shell_word(program.native());
  }
  return {};
}

// What stops `interpreter` from running, or an empty text.
std::string interpreter_problem(const std::string& interpreter) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(interpreter, error);
  if (!fs::exists(status)) return "does not exist";
  if (fs::is_directory(status)) return "is a folder";
  if ((status.permissions() & any_exec) == fs::perms::none) return "is not executable";
  return {};
}
#endif

}  // namespace

std::string start_failure_hint(const std::filesystem::path& program) {
#ifdef _WIN32
  // Windows starts no script by its #! line: there is no interpreter to blame.
  (void)program;
  return {};
#else
  if (std::string problem = program_problem(program); !problem.empty()) return problem;
  const std::string interpreter = interpreter_of(program);
  if (interpreter.empty()) return {};
  const std::string problem = interpreter_problem(interpreter);
  if (problem.empty()) return {};
  if (interpreter.ends_with('\r') && problem == "does not exist") {
    const std::string without_return = interpreter.substr(0, interpreter.size() - 1);
    std::string hint =
        "; the script's #! line ends in a carriage return (CRLF line endings), so "
        "the system looks for the interpreter " +
        shown_path(interpreter) + ", which does not exist";
    const std::string other = interpreter_problem(without_return);
    if (other.empty()) return hint + ": save the script with LF line endings";
    return hint + "; without the carriage return, " + shown_path(without_return) + " " + other;
  }
  return "; the script's #! line names the interpreter " + shown_path(interpreter) + ", which " +
         problem;
#endif
}

}  // namespace hook_chain
