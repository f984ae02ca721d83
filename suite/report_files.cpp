/*
 * Replaces GoogleTest's own XML and JSON output with reports that also carry each failure's type
 * and each test's notes. take_report_request turns the output flag into a format and a path, and
 * clear_report_path removes an earlier report from that path. At the end of an iteration
 * ReportWriter builds the whole text in memory, and write_report passes it on to be written in one
 * piece. The listings go through the same suite and test functions with `listing` set, which
 * leaves results out. Several helpers leave a tag or an object open for the next one to close, so
 * their call order is part of the format.
 */
#include "report_files.hpp"

#include <cctype>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "report_file.hpp"
#include "report_records.hpp"
#include "text.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// --- The request ---

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The program's name as GoogleTest names a report in a folder after it: argv[0] without its
// folder and, on Windows, without ".exe".
std::string program_name() {
  // The command line comes from the copy GoogleTest keeps, so nothing has to be passed in. With no
  // arguments kept, the base name falls back to "hook_chain".
  const std::vector<std::string> arguments = testing::internal::GetArgvs();
  std::string name =
      arguments.empty() ? std::string("hook_chain") : path_utf8(utf8_path(arguments[0]).filename());
#ifdef _WIN32
  // The name must be longer than the extension: a program called just ".exe" keeps its name, since
  // cutting it would leave an empty one. "Runner.EXE" has a copy of its last four characters
  // lowered, matches, and becomes "Runner".
  if (name.size() > 4) {
    std::string extension = name.substr(name.size() - 4);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".exe") name.resize(name.size() - 4);
  }
#endif
  return name;
}

// The first of <folder>/<base>.<format>, <folder>/<base>_1.<format>, ... that names nothing.
fs::path unused_name(const fs::path& folder, const std::string& base, const std::string& format) {
  // For base "run" and format "xml" the names tried are run.xml, run_1.xml, run_2.xml and so on;
  // the return is the only way out of the loop.
  for (int number = 0;; ++number) {
    const std::string name =
        base + (number == 0 ? "" : "_" + std::to_string(number)) + "." + format;
    std::error_code error;
    // The status is that of the entry itself, so a link whose target is gone still counts as
    // taken. When the status cannot be read, exists() answers false and the name is returned, so
    // an unreadable folder does not keep the loop counting.
    if (!fs::exists(fs::symlink_status(folder / utf8_path(name), error))) {
      return folder / utf8_path(name);
    }
  }
}

// --- What the reports share ---

// GoogleTest's times: milliseconds as seconds, in the stream's default format ("0.137").
std::string seconds(testing::TimeInMillis ms) {
  std::ostringstream stream;
  // The default format keeps six significant digits: 137 gives "0.137", while 1234567 gives
  // "1234.57", so long times lose their milliseconds.
  stream << static_cast<double>(ms) * 1e-3;
  return stream.str();
}

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// The local time of `ms` since the epoch, "YYYY-MM-DDThh:mm:ss", and what the reports add after
// it; empty when the time has no local form.
std::string local_time(testing::TimeInMillis ms, bool with_milliseconds) {
  const std::time_t seconds_since = static_cast<std::time_t>(ms / 1000);
  // Only GoogleTest's thread writes reports, and nothing else here reads the C library's clock.
  const std::tm* const local = std::localtime(&seconds_since);
  if (local == nullptr) return {};
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions; two_digits then pads each
  // part, so that 7 becomes "07".
  std::string text = std::to_string(local->tm_year + 1900) + "-" + two_digits(local->tm_mon + 1) +
                     "-" + two_digits(local->tm_mday) + "T" + two_digits(local->tm_hour) + ":" +
                     two_digits(local->tm_min) + ":" + two_digits(local->tm_sec);
  if (!with_milliseconds) return text + "Z";  // as GoogleTest's JSON has it
  // The remainder is padded on the left to three digits: 42 ms must read ".042", as ".42" would
  // mean 420 ms.
  const std::string millis = std::to_string(ms % 1000);
  return text + "." + std::string(3 - millis.size(), '0') + millis;
}

// The failed parts of a result, each with its type.
struct Failure {
  const testing::TestPartResult* part;
  std::string_view type;
};

// --- XML ---

bool xml_character(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c >= 0x20; }

// The text as XML shows it: with the characters XML cannot hold left out, as GoogleTest leaves
// them out; in an attribute, tab and line ends kept as character references.
std::string xml_escaped(std::string_view raw, bool attribute) {
  // Decoding comes first, so that the bytes walked below belong to well-formed UTF-8. The
  // characters escaped here are all ASCII, and no byte of a longer UTF-8 sequence can be mistaken
  // for one of them.
  const std::string text = decode_utf8_lossy(raw);
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '\'':
        escaped += attribute ? "&apos;" : "'";
        break;
      case '"':
        escaped += attribute ? "&quot;" : "\"";
        break;
      // An XML parser turns a raw tab or line end inside an attribute into a space, so a
      // multi-line failure message would come back as one line; the character references survive.
      // In element text the raw characters are kept.
      case '\t':
        escaped += attribute ? "&#x09;" : "\t";
        break;
      case '\n':
        escaped += attribute ? "&#x0A;" : "\n";
        break;
      case '\r':
        escaped += attribute ? "&#x0D;" : "\r";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte from 0x80 up would otherwise be
        // negative, compare below 0x20 and be dropped.
        if (xml_character(static_cast<unsigned char>(c))) escaped += c;
    }
  }
  return escaped;
}

std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + xml_escaped(value, true) + "\"";
}

// A CDATA section, with "]]>" in the text split across two sections.
std::string cdata(std::string_view raw) {
  std::string text;
  // Unfit characters are removed before "]]>" is looked for. A control character standing between
  // "]]" and ">" would hide the sequence from the search, and dropping it later would end the
  // section early.
  for (const char c : decode_utf8_lossy(raw)) {
    if (xml_character(static_cast<unsigned char>(c))) text += c;
  }
  std::string section = "<![CDATA[";
  std::size_t at = 0;
  // The text "a]]>b" is found at 1 and becomes <![CDATA[a]]>]]&gt;<![CDATA[b]]>: the first section
  // closes, the three characters stand outside as escaped text, and a second section opens. The
  // search goes on at 4, just past them.
  for (std::size_t end; (end = text.find("]]>", at)) != std::string::npos; at = end + 3) {
    section += text.substr(at, end - at) + "]]>]]&gt;<![CDATA[";
  }
  return section + text.substr(at) + "]]>";
}

std::string xml_properties_as_attributes(const testing::TestResult& result) {
  std::string text;
  for (int i = 0; i < result.test_property_count(); ++i) {
    const testing::TestProperty& property = result.GetTestProperty(i);
    text += attribute(property.key(), property.value());
  }
  return text;
}

// The failures, skips, properties and notes of a test case, after its start tag's attributes.
void xml_result(std::ostringstream& out, const testing::TestResult& result,
                const testing::TestInfo* test, const std::vector<std::string>& notes) {
  // The caller leaves the <testcase> start tag open, and exactly one branch below must close it.
  // The two counts also tell whether that has happened: the first failure or skip writes the ">",
  // and a failure that follows a skip finds skips at 1 and writes no second one.
  int failures = 0;
  int skips = 0;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) {
      if (++failures == 1 && skips == 0) out << ">\n";
      // The type is looked up by the failure's place among the failed parts alone. For the parts
      // success, failure, skip, failure the lookups are 0 and 1, not 1 and 3. Without a test there
      // is nothing to look up, so the general type is used.
      const std::string_view type =
          test == nullptr ? other_failure_type : failure_type_of(*test, failures - 1);
      out << "      <failure" << attribute("message", part.summary()) << attribute("type", type)
          << ">" << cdata(part.message()) << "</failure>\n";
    } else if (part.skipped()) {
      if (++skips == 1 && failures == 0) out << ">\n";
      out << "      <skipped" << attribute("message", part.summary()) << ">"
          << cdata(part.message()) << "</skipped>\n";
    }
  }
  // With nothing to put inside, the element closes itself here, and the end tag at the bottom must
  // not be written as well.
  if (failures == 0 && skips == 0 && result.test_property_count() == 0 && notes.empty()) {
    out << " />\n";
    return;
  }
  // Only properties or notes are left to write, and the loop has not closed the start tag, so it
  // is closed now.
  if (failures == 0 && skips == 0) out << ">\n";
  if (result.test_property_count() > 0) {
    out << "      <properties>\n";
    for (int i = 0; i < result.test_property_count(); ++i) {
      const testing::TestProperty& property = result.GetTestProperty(i);
      out << "        <property" << attribute("name", property.key())
          << attribute("value", property.value()) << "/>\n";
    }
    out << "      </properties>\n";
  }
  if (!notes.empty()) {
    std::string lines;
    // All the notes share one <system-out> element, each on a line of its own.
    for (const std::string& note : notes) lines += note + "\n";
    out << "      <system-out>" << cdata(lines) << "</system-out>\n";
  }
  out << "    </testcase>\n";
}

void xml_test(std::ostringstream& out, const testing::TestSuite& suite,
              const testing::TestInfo& test, bool listing) {
  if (test.is_in_another_shard()) return;
  out << "    <testcase" << attribute("name", test.name());
  if (test.value_param() != nullptr) out << attribute("value_param", test.value_param());
  if (test.type_param() != nullptr) out << attribute("type_param", test.type_param());
  // A listing describes tests that were not run, so it ends the element here, before any result is
  // read.
  if (listing) {
    out << " />\n";
    return;
  }
  // From here the start tag gains its result attributes and stays open; xml_result decides how it
  // ends.
  const testing::TestResult& result = *test.result();
  out << attribute("status", test.should_run() ? "run" : "notrun")
      << attribute("result",
                   test.should_run() ? (result.Skipped() ? "skipped" : "completed") : "suppressed")
      << attribute("time", seconds(result.elapsed_time()))
      << attribute("timestamp", local_time(result.start_timestamp(), true))
      << attribute("classname", suite.name());
  xml_result(out, result, &test, notes_of(test));
}

void xml_suite(std::ostringstream& out, const testing::TestSuite& suite, bool listing) {
  out << "  <testsuite" << attribute("name", suite.name())
      << attribute("tests", std::to_string(suite.reportable_test_count()));
  // Counts, times and the properties recorded for the suite outside its tests exist only after a
  // run; a listing gives just the name and the number of tests.
  if (!listing) {
    out << attribute("failures", std::to_string(suite.failed_test_count()))
        << attribute("disabled", std::to_string(suite.reportable_disabled_test_count()))
        << attribute("skipped", std::to_string(suite.skipped_test_count()))
        << attribute("errors", "0") << attribute("time", seconds(suite.elapsed_time()))
        << attribute("timestamp", local_time(suite.start_timestamp(), true))
        << xml_properties_as_attributes(suite.ad_hoc_test_result());
  }
  out << ">\n";
  for (int i = 0; i < suite.total_test_count(); ++i) {
    if (suite.GetTestInfo(i)->is_reportable()) xml_test(out, suite, *suite.GetTestInfo(i), listing);
  }
  out << "  </testsuite>\n";
}

// A failure outside every test (in a global environment, say), as a suite of its own.
void xml_failure_outside_tests(std::ostringstream& out, const testing::TestResult& result) {
  const std::string time = seconds(result.elapsed_time());
  const std::string stamp = local_time(result.start_timestamp(), true);
  out << "  <testsuite" << attribute("name", "NonTestSuiteFailure") << attribute("tests", "1")
      << attribute("failures", "1") << attribute("disabled", "0") << attribute("skipped", "0")
      << attribute("errors", "0") << attribute("time", time) << attribute("timestamp", stamp)
      << ">";
  out << "    <testcase" << attribute("name", "") << attribute("status", "run")
      << attribute("result", "completed") << attribute("classname", "") << attribute("time", time)
      << attribute("timestamp", stamp);
  // The null test makes each failure take other_failure_type, and the notes are empty because
  // notes are looked up by test. xml_result also closes the <testcase> opened above.
  xml_result(out, result, nullptr, {});
  out << "  </testsuite>\n";
}

// --- JSON ---

// The text as a JSON string's contents: GoogleTest's escapes ('/' included), and UTF-8 kept.
std::string json_escaped(std::string_view raw) {
  const std::string text = decode_utf8_lossy(raw);
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
      case '"':
      case '/':
        escaped += '\\';
        escaped += c;
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr char hex[] = "0123456789ABCDEF";
          escaped += "\\u00";
          escaped += hex[static_cast<unsigned char>(c) >> 4];
          escaped += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string indent(std::size_t width) { return std::string(width, ' '); }

// `"name": "value"` at `width`, with ",\n" after it unless it is the last.
std::string json_member(std::size_t width, std::string_view name, std::string_view value,
                        bool comma = true) {
  return indent(width) + "\"" + std::string(name) + "\": \"" + json_escaped(value) + "\"" +
         (comma ? ",\n" : "");
}

// Numbers are written without quotes. A literal 0 picks this overload, as an int matches it
// exactly, whereas the text overload would need a conversion.
std::string json_member(std::size_t width, std::string_view name, int value, bool comma = true) {
  return indent(width) + "\"" + std::string(name) + "\": " + std::to_string(value) +
         (comma ? ",\n" : "");
}

std::string json_properties(const testing::TestResult& result, std::size_t width) {
  std::string text;
  for (int i = 0; i < result.test_property_count(); ++i) {
    const testing::TestProperty& property = result.GetTestProperty(i);
    // Each property brings its separator in front, so the member written before must have none
    // (comma = false), and an empty list adds nothing at all.
    text += ",\n" + indent(width) + "\"" + property.key() + "\": \"" +
            json_escaped(property.value()) + "\"";
  }
  return text;
}

void json_result(std::ostringstream& out, const testing::TestResult& result,
                 const testing::TestInfo* test, const std::vector<std::string>& notes) {
  // This follows a member without a trailing comma: notes and failures each start with ",\n", so
  // either, both or neither may appear and the object stays valid. The last line closes the test
  // object its caller opened.
  const std::string lead = indent(10);
  if (!notes.empty()) {
    out << ",\n" << lead << "\"notes\": [";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      out << (i == 0 ? "\n" : ",\n") << lead << "  \"" << json_escaped(notes[i]) << "\"";
    }
    out << "\n" << lead << "]";
  }
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.failed()) continue;
    // The same separator serves twice: before the first failure it parts the "failures" key from
    // the member above, and before later ones it parts the array's elements. Parts that did not
    // fail, skips included, are passed over, so the index below counts failures only.
    out << ",\n";
    if (++failures == 1) out << lead << "\"failures\": [\n";
    const std::string_view type =
        test == nullptr ? other_failure_type : failure_type_of(*test, failures - 1);
    out << lead << "  {\n"
        << lead << "    \"failure\": \"" << json_escaped(part.message()) << "\",\n"
        << lead << "    \"type\": \"" << json_escaped(type) << "\"\n"
        << lead << "  }";
  }
  if (failures > 0) out << "\n" << lead << "]";
  out << "\n" << indent(8) << "}";
}

void json_test(std::ostringstream& out, const testing::TestSuite& suite,
               const testing::TestInfo& test, bool listing) {
  constexpr std::size_t width = 10;
  out << indent(8) << "{\n";
  // JSON allows no comma after the last member, so each member must know whether another follows.
  // A listed test with neither parameter ends at its name; with a value parameter alone, the name
  // gets a comma and the value does not.
  const bool more = !listing || test.value_param() != nullptr || test.type_param() != nullptr;
  out << json_member(width, "name", test.name(), more);
  if (test.value_param() != nullptr) {
    out << json_member(width, "value_param", test.value_param(),
                       !listing || test.type_param() != nullptr);
  }
  if (test.type_param() != nullptr)
    out << json_member(width, "type_param", test.type_param(), !listing);
  if (listing) {
    out << "\n" << indent(8) << "}";
    return;
  }
  const testing::TestResult& result = *test.result();
  // The class name goes last and without a comma, because the properties and then json_result put
  // their own separators in front.
  out << json_member(width, "status", test.should_run() ? "RUN" : "NOTRUN")
      << json_member(
             width, "result",
             test.should_run() ? (result.Skipped() ? "SKIPPED" : "COMPLETED") : "SUPPRESSED")
      << json_member(width, "timestamp", local_time(result.start_timestamp(), false))
      << json_member(width, "time", seconds(result.elapsed_time()) + "s")
      << json_member(width, "classname", suite.name(), false) << json_properties(result, width);
  json_result(out, result, &test, notes_of(test));
}

void json_suite(std::ostringstream& out, const testing::TestSuite& suite, bool listing) {
  constexpr std::size_t width = 6;
  out << indent(4) << "{\n"
      << json_member(width, "name", suite.name())
      << json_member(width, "tests", suite.reportable_test_count());
  if (!listing) {
    // The time carries no comma so that the properties can follow it; the ",\n" after them then
    // leads on to the "testsuite" array, whether there were any or not.
    out << json_member(width, "failures", suite.failed_test_count())
        << json_member(width, "disabled", suite.reportable_disabled_test_count())
        << json_member(width, "errors", 0)
        << json_member(width, "timestamp", local_time(suite.start_timestamp(), false))
        << json_member(width, "time", seconds(suite.elapsed_time()) + "s", false)
        << json_properties(suite.ad_hoc_test_result(), width) << ",\n";
  }
  out << indent(width) << "\"testsuite\": [\n";
  // Tests that are not reportable are skipped, so index 0 may never be written; the flag marks the
  // first one that is, where a test on the index could leave a leading comma.
  bool comma = false;
  for (int i = 0; i < suite.total_test_count(); ++i) {
    if (!suite.GetTestInfo(i)->is_reportable()) continue;
    if (comma) out << ",\n";
    comma = true;
    json_test(out, suite, *suite.GetTestInfo(i), listing);
  }
  out << "\n" << indent(width) << "]\n" << indent(4) << "}";
}

void json_failure_outside_tests(std::ostringstream& out, const testing::TestResult& result) {
  const std::string time = seconds(result.elapsed_time()) + "s";
  const std::string stamp = local_time(result.start_timestamp(), false);
  out << indent(4) << "{\n"
      << json_member(6, "name", "NonTestSuiteFailure") << json_member(6, "tests", 1)
      << json_member(6, "failures", 1) << json_member(6, "disabled", 0)
      << json_member(6, "skipped", 0) << json_member(6, "errors", 0) << json_member(6, "time", time)
      << json_member(6, "timestamp", stamp) << indent(6) << "\"testsuite\": [\n"
      << indent(8) << "{\n"
      << json_member(10, "name", "") << json_member(10, "status", "RUN")
      << json_member(10, "result", "COMPLETED") << json_member(10, "timestamp", stamp)
      << json_member(10, "time", time) << json_member(10, "classname", "", false)
      << json_properties(result, 10);
  // json_result ends the inner test object; the line after it closes the array and then the suite
  // object.
  json_result(out, result, nullptr, {});
  out << "\n" << indent(6) << "]\n" << indent(4) << "}";
}

int total_tests(const testing::UnitTest& unit_test) {
  int total = 0;
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    // Counts the tests of a suite whether or not the filter selects them, unlike the reportable
    // counts used by the run reports. The listings use it for their overall total.
    total += unit_test.GetTestSuite(i)->total_test_count();
  }
  return total;
}

}  // namespace

ReportRequest take_report_request() {
  // The flag is read before it is cleared, and GoogleTest's own writer is released and destroyed,
  // so that it does not write a second report to the same path. This happens whatever the format
  // turns out to be, and it needs InitGoogleTest to have run, which parses the flag and installs
  // that writer.
  const std::string flag = GTEST_FLAG_GET(output);
  GTEST_FLAG_SET(output, "");
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  const std::unique_ptr<testing::TestEventListener> googletest_writer(
      listeners.Release(listeners.default_xml_generator()));

  // Only the first colon separates the format: "xml:C:\out\r.xml" keeps "C:\out\r.xml" as its
  // path. Without a colon, substr takes the whole flag as the format.
  const std::size_t colon = flag.find(':');
  const std::string format = flag.substr(0, colon);
  ReportRequest request;
  if (format == "xml") {
    request.format = ReportRequest::Format::xml;
  } else if (format == "json") {
    request.format = ReportRequest::Format::json;
  } else {
    return request;
  }
  // Relative names count from the folder the program started in, not from the current one, which
  // may have changed since.
  const fs::path started_in = utf8_path(testing::UnitTest::GetInstance()->original_working_dir());
  if (colon == std::string::npos) {
    request.path = started_in / utf8_path("test_detail." + format);
    return request;
  }
  const std::string named = flag.substr(colon + 1);
  fs::path path = utf8_path(named);
  if (!path.is_absolute()) path = started_in / path;
  // A trailing separator names a folder: "xml:out/" from a program called "run" becomes
  // out/run.xml, or out/run_1.xml when that is taken. The name is settled here once, so repeated
  // iterations write to the same path.
  if (!named.empty() && is_separator(named.back())) {
    path = unused_name(path, program_name(), format);
  }
  request.path = path.lexically_normal();
  return request;
}

std::string clear_report_path(const ReportRequest& request) {
  if (request.format == ReportRequest::Format::none) return {};
  const std::string shown = path_utf8(request.path);
  // The check must come before the removal: fs::remove would delete a link itself, or an empty
  // folder, where the report is meant to leave both alone.
  if (const std::string kind = unreplaceable_entry(request.path); !kind.empty()) {
    return "hook_chain: cannot write the report " + shown + ": it is " + kind +
           ", which a report does not replace";
  }
  std::error_code error;
  // Removing a file that is not there is no error, so a first run passes here too.
  fs::remove(request.path, error);
  if (!error) return {};
  return "hook_chain: cannot remove the earlier report " + shown + ": " + error.message();
}

std::string xml_report(const testing::UnitTest& unit_test) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites"
      << attribute("tests", std::to_string(unit_test.reportable_test_count()))
      << attribute("failures", std::to_string(unit_test.failed_test_count()))
      << attribute("disabled", std::to_string(unit_test.reportable_disabled_test_count()))
      << attribute("errors", "0") << attribute("time", seconds(unit_test.elapsed_time()))
      << attribute("timestamp", local_time(unit_test.start_timestamp(), true));
  if (GTEST_FLAG_GET(shuffle)) {
    out << attribute("random_seed", std::to_string(unit_test.random_seed()));
  }
  out << xml_properties_as_attributes(unit_test.ad_hoc_test_result())
      << attribute("name", "AllTests") << ">\n";
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    // A suite with no test selected for this run is left out, while the listing below keeps every
    // suite.
    if (unit_test.GetTestSuite(i)->reportable_test_count() > 0) {
      xml_suite(out, *unit_test.GetTestSuite(i), false);
    }
  }
  // A failure in a global environment belongs to no suite, and this extra one makes it visible;
  // the totals above come from GoogleTest and do not count it.
  if (unit_test.ad_hoc_test_result().Failed()) {
    xml_failure_outside_tests(out, unit_test.ad_hoc_test_result());
  }
  out << "</testsuites>\n";
  return out.str();
}

std::string xml_listing(const testing::UnitTest& unit_test) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites"
      << attribute("tests", std::to_string(total_tests(unit_test))) << attribute("name", "AllTests")
      << ">\n";
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    xml_suite(out, *unit_test.GetTestSuite(i), true);
  }
  out << "</testsuites>\n";
  return out.str();
}

std::string json_report(const testing::UnitTest& unit_test) {
  std::ostringstream out;
  out << "{\n"
      << json_member(2, "tests", unit_test.reportable_test_count())
      << json_member(2, "failures", unit_test.failed_test_count())
      << json_member(2, "disabled", unit_test.reportable_disabled_test_count())
      << json_member(2, "errors", 0);
  if (GTEST_FLAG_GET(shuffle)) out << json_member(2, "random_seed", unit_test.random_seed());
  out << json_member(2, "timestamp", local_time(unit_test.start_timestamp(), false))
      << json_member(2, "time", seconds(unit_test.elapsed_time()) + "s", false)
      << json_properties(unit_test.ad_hoc_test_result(), 2) << ",\n"
      << json_member(2, "name", "AllTests") << indent(2) << "\"testsuites\": [\n";
  bool comma = false;
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    if (unit_test.GetTestSuite(i)->reportable_test_count() == 0) continue;
    if (comma) out << ",\n";
    comma = true;
    json_suite(out, *unit_test.GetTestSuite(i), false);
  }
  // The flag still tells whether a suite was written: when the filter left none, the extra suite
  // is the array's first element and must have no comma before it.
  if (unit_test.ad_hoc_test_result().Failed()) {
    if (comma) out << ",\n";
    json_failure_outside_tests(out, unit_test.ad_hoc_test_result());
  }
  out << "\n" << indent(2) << "]\n}\n";
  return out.str();
}

std::string json_listing(const testing::UnitTest& unit_test) {
  std::ostringstream out;
  out << "{\n"
      << json_member(2, "tests", total_tests(unit_test)) << json_member(2, "name", "AllTests")
      << indent(2) << "\"testsuites\": [\n";
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    // No suite is skipped here, so the index alone is enough to place the commas.
    if (i != 0) out << ",\n";
    json_suite(out, *unit_test.GetTestSuite(i), true);
  }
  out << "\n" << indent(2) << "]\n}\n";
  return out.str();
}

std::string write_report(const ReportRequest& request, const std::string& text) {
  std::error_code error;
  // The folder has to exist before write_file_whole, which puts its partial file beside the
  // report. Folders already there are no error, and if making them fails the write is not tried.
  fs::create_directories(request.path.parent_path(), error);
  std::string why =
      error ? "cannot make its folder: " + error.message() : write_file_whole(request.path, text);
  if (why.empty()) return {};
  std::string line = "hook_chain: cannot write the report " + path_utf8(request.path) + ": " + why;
  // The reason goes to standard error here and is also returned, so a caller needs only to test
  // for an empty text and should not print it again.
  std::cerr << line << std::endl;
  return line;
}

void ReportWriter::OnTestIterationEnd(const testing::UnitTest& unit_test, int) {
  // With repeated iterations this runs after each one, and a later report replaces the earlier at
  // the same path. A failure in one iteration stays recorded in failed_, since a later success
  // does not reset it here.
  if (request_.format == ReportRequest::Format::none) return;
  // GoogleTest calls its listeners unguarded: what escaped here would end the run unreported.
  try {
    const std::string text = request_.format == ReportRequest::Format::xml ? xml_report(unit_test)
                                                                           : json_report(unit_test);
    if (!write_report(request_, text).empty()) failed_ = true;
  } catch (const std::exception& error) {
    std::cerr << "hook_chain: cannot write the report " << path_utf8(request_.path) << ": "
              << error.what() << std::endl;
    failed_ = true;
  }
}

}  // namespace hook_chain
