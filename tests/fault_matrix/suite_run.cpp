/*
 * Runs a test program as a child process, asks it for a JSON report and turns the report, output
 * text and folders into plain values that a test can compare. run_suite puts the parsed report in
 * its SuiteRun, and case_failures takes that JSON and groups the failure texts by test name. The
 * other functions share no state and work in any order.
 */
#include "suite_run.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "wide_text.hpp"

namespace fault_matrix {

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
    // With the last argument false, a malformed report becomes a discarded value instead of an
    // exception.
    run.report = nlohmann::json::parse(std::istreambuf_iterator<char>(file),
                                       std::istreambuf_iterator<char>(), nullptr, false);
  }
  return run;
}

std::map<std::string, std::vector<std::string>> case_failures(const nlohmann::json& report) {
  std::map<std::string, std::vector<std::string>> cases;
  // value() throws for JSON that is not an object, so a null or discarded report must be sorted
  // out before the call.
  for (const auto& suite : report.value("testsuites", nlohmann::json::array())) {
    for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
      // Creates the entry even when no failure follows, which is how a passed case gets its empty
      // list.
      auto& failures = cases[test.value("name", std::string("?"))];
      for (const auto& failure : test.value("failures", nlohmann::json::array())) {
        failures.push_back(failure.value("failure", std::string()));
      }
    }
  }
  return cases;
}

void replace_numbers(std::string& text, std::string_view before, std::string_view after,
                     std::string_view with) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // With "  ", " ms" and "{ms}", "  12 ms" has its digits at 2 to 4 and becomes "  {ms} ms"; the
  // search resumes at 6, so inserted text is not scanned again. `before` must not be empty, or the
  // search would not advance.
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
    // The root is its own parent, so the walk must stop here; a relative path ends at an empty
    // parent instead.
    if (place == place.parent_path()) break;
  }
  return true;
}

}  // namespace fault_matrix
