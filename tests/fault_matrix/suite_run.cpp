#include "suite_run.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "text.hpp"
#include "wide_text.hpp"

namespace fault_matrix {
namespace {

// Decodes the UTF-8 sequence at `at` (of text nlohmann::json produced, so well-formed); nothing
// when it is cut short.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
  char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(at + static_cast<std::size_t>(i));
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  at += static_cast<std::size_t>(length);
  return code_point;
}

// GoogleTest 1.12 writes every byte of 0x80 and above into its JSON report as "\u00XX" (it
// compares a signed char), so the parsed text holds U+0080..U+00FF where the report had UTF-8.
// The suite's reports are valid UTF-8, which makes the reversal exact; a text that does not
// reverse into valid UTF-8 was written unescaped and is kept.
std::string undo_byte_escapes(std::string text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size();) {
    const auto code_point = next_code_point(text, at);
    if (!code_point || *code_point > 0xFF) return text;
    bytes.push_back(static_cast<char>(*code_point));
  }
  return hook_chain::first_invalid_utf8(bytes) ? text : bytes;
}

}  // namespace

SuiteRun run_suite(const std::filesystem::path& suite, std::vector<std::string> arguments,
                   std::vector<std::pair<std::string, std::string>> environment,
                   const std::filesystem::path& report_file) {
  hook_chain::ProcessSpec request;
  request.program = suite;
  request.arguments = std::move(arguments);
  request.arguments.push_back("--gtest_output=json:" + hook_chain::path_utf8(report_file));
  request.environment = std::move(environment);
  request.time_limit = std::chrono::minutes(1);

  SuiteRun run;
  const auto start = std::chrono::steady_clock::now();
  run.process = hook_chain::run_process(request);
  run.elapsed = std::chrono::steady_clock::now() - start;
  std::ifstream file(report_file, std::ios::binary);
  if (file) {
    run.report = nlohmann::json::parse(std::istreambuf_iterator<char>(file),
                                       std::istreambuf_iterator<char>(), nullptr, false);
  }
  return run;
}

std::map<std::string, std::vector<std::string>> case_failures(const nlohmann::json& report) {
  constexpr std::string_view location_end = "\nFailed\n";
  std::map<std::string, std::vector<std::string>> cases;
  for (const auto& suite : report.value("testsuites", nlohmann::json::array())) {
    for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
      auto& failures = cases[test.value("name", std::string("?"))];
      for (const auto& failure : test.value("failures", nlohmann::json::array())) {
        std::string text = failure.value("failure", std::string());
        const std::size_t at = text.find(location_end);
        if (at != std::string::npos) text.erase(0, at + location_end.size());
        failures.push_back(undo_byte_escapes(std::move(text)));
      }
    }
  }
  return cases;
}

void replace_numbers(std::string& text, std::string_view before, std::string_view after,
                     std::string_view with) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at)) {
    at += before.size();
    std::size_t end = at;
    while (end < text.size() && digit(text[end])) ++end;
    if (end > at && std::string_view(text).substr(end).starts_with(after)) {
      text.replace(at, end - at, with);
      at += with.size();
    }
  }
}

std::string blank_run_durations(std::string text) {
  replace_numbers(text, "  ", " ms", "{ms}");
  return text;
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(hook_chain::path_utf8(it->path().filename()));
  }
  // Chars, not "<": g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + a temporary string.
  if (error) names.push_back('<' + error.message() + '>');
  std::sort(names.begin(), names.end());
  return names;
}

bool others_may_run(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  for (fs::path place = program; !place.empty(); place = place.parent_path()) {
    std::error_code error;
    const fs::perms perms = fs::status(place, error).permissions();
    if (error || (perms & fs::perms::others_exec) == fs::perms::none) return false;
    if (place == place.parent_path()) break;
  }
  return true;
}

}  // namespace fault_matrix
