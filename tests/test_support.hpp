// Helpers shared by the project's own tests: a scratch folder, a scoped environment variable and
// readers for what echo_child reports.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "check.hpp"
#include "hex.hpp"
#include "tool/contract.hpp"

namespace hook_chain_tests {

// A fresh folder below the system's temporary folder, removed with everything in it on release.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hook_chain_test.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, given nothing, unsets) an environment variable of this process until release.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> previous_;
};

// The test build points the suite's tool path at echo_child.
inline std::filesystem::path echo_child() { return std::string(hook_chain::tool_path); }

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// echo_child's report; an output that is no report fails the calling test.
inline nlohmann::json parse_report(std::string_view output) {
  nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
  EXPECT_TRUE(report.is_object()) << "not a report: " << output.substr(0, 200);
  return report;
}

// The report of the CaseFailure that `step` ends with; a step that does not fail the case fails
// the calling test.
template <typename Step>
std::string case_failure(Step&& step) {
  try {
    step();
  } catch (const hook_chain::CaseFailure& failure) {
    return failure.report();
  }
  ADD_FAILURE() << "the step did not fail the case";
  return {};
}

}  // namespace hook_chain_tests
