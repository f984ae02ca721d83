// The XML and JSON report files that --gtest_output asks for, written by the suite instead of
// GoogleTest. They keep GoogleTest's schema (the same elements, attributes and members, in the
// same order), so that CI dashboards and scripts read them as before, with these differences:
// - a failure's `message` (JSON: `failure`) is the case's report from its first line, the check's
//   message, without the suite's source position before it, and its `type` names the kind of
//   the failure ("equality check", "time limit", ...);
// - no element names a source file or line of the suite;
// - a case's notes stand in its `<system-out>` (XML), one a line, and in its `notes` (JSON);
// - JSON keeps UTF-8 as it is (GoogleTest 1.12 escapes each byte above 0x7F on its own);
// - a file is written whole or not at all (report_file.hpp), so that a run that ends early, or a
//   link, a FIFO or a folder at the path, never leaves a report that looks complete.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace hook_chain {

struct ReportRequest {
  enum class Format { none, xml, json };
  Format format = Format::none;
  std::filesystem::path path;  // absolute
};

// Takes --gtest_output out of GoogleTest's hands, after InitGoogleTest: reads the flag, clears it,
// and drops the listener GoogleTest made for it. The path is the one GoogleTest would write:
// "xml" alone is test_detail.xml, a relative path is taken from the working folder the program
// started in, and a path that ends in a separator is a folder, where the file is named after the
// program (hook_chain.xml, or hook_chain_1.xml when that is taken, and so on). A format other
// than xml and json asks for nothing (GoogleTest has warned of it).
ReportRequest take_report_request();

// Before the first case: removes a report an earlier run left at the path, so that a run that
// ends early leaves none. Returns an empty text, or why the run must not start (what stands at the
// path is no regular file, or it cannot be removed).
std::string clear_report_path(const ReportRequest& request);

// The report of the iteration that just ended.
std::string xml_report(const testing::UnitTest& unit_test);
std::string json_report(const testing::UnitTest& unit_test);

// The cases the filter selects, for --gtest_list_tests.
std::string xml_listing(const testing::UnitTest& unit_test);
std::string json_listing(const testing::UnitTest& unit_test);

// Writes `text` as the report file of `request`, making its folders first as GoogleTest does.
// Returns an empty text, or the line that says why it could not, which is also printed on
// standard error.
std::string write_report(const ReportRequest& request, const std::string& text);

// Writes the report of each iteration as it ends.
class ReportWriter : public testing::EmptyTestEventListener {
 public:
  explicit ReportWriter(ReportRequest request) : request_(std::move(request)) {}
  void OnTestIterationEnd(const testing::UnitTest& unit_test, int iteration) override;

  // Whether a report could not be written.
  bool failed() const noexcept { return failed_; }

 private:
  ReportRequest request_;
  bool failed_ = false;
};

}  // namespace hook_chain
