// Verdicts and reports do not depend on how many cases run at once. Every row of the fault matrix
// runs with --jobs=1 and with --jobs=8: the console output, the XML and JSON reports and the exit
// status are the same, apart from times, the homes' random names and the suite's process id
// (which the homes' info.json files hold). GoogleTest's own flags keep working beside --jobs, a
// case that hangs holds back only its own verdict, and a case's time is its own duration. One
// round of CTest running each case as a test of its own, eight at a time, still agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_notes.hpp"
#include "fault_matrix_paths.hpp"
#include "fault_rows.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "test_system.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run of a suite build showed.
struct Shown {
  int exit_code = 0;
  std::string console;
  std::string report;
  std::chrono::steady_clock::duration elapsed{};
  std::vector<std::string> tool_runs;  // the pids file: "<pid> <subcommand> <fault>" lines
  std::vector<std::string> left_in_temp;
};

// A text for a failure message. CTest takes a test whose output shows GoogleTest's mark of a
// skipped test for a skipped test, even when it failed; the suite's console has that mark after
// a fail-fast stop.
std::string unmarked(std::string text) {
  constexpr std::string_view mark = "[  SKIPPED ]";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), "[ skipped ]");
  }
  return text;
}

// A row's suite run in a sandbox of its own, as the fault matrix runs it, with `arguments` and
// --gtest_output=<format>:<file> after the row's filter.
Shown run_row(const Row& row, std::vector<std::string> arguments, std::string_view format,
              const fs::path& sandbox) {
  const fs::path temp = sandbox / "tmp";
  fs::create_directories(temp);
  fs::create_directory(sandbox / "outside");
  if (!row.only.empty()) {
    std::string filter = "--gtest_filter=";
    for (const std::string& name : row.only) filter += "hook_chain." + name + ":";
    arguments.insert(arguments.begin(), filter);
  }
  const fs::path report = sandbox / ("report." + std::string(format));
  arguments.push_back("--gtest_output=" + std::string(format) + ":" + report.string());

  std::string tmpdir = temp.string();
  std::optional<hook_chain_tests::ScopedWorkingFolder> working;
  if (row.temp == Temp::dot) {
    tmpdir = ".";
    working.emplace(temp);
  } else if (row.temp == Temp::missing) {
    tmpdir = (temp / "missing").string();
  }
  hook_chain::ProcessSpec request;
  request.program = suite_of(row);
  request.arguments = std::move(arguments);
  // As the fault matrix runs it: where permissions matter, as the unprivileged user.
  if (row.unprivileged && hook_chain_tests::runs_as_superuser()) {
    hook_chain_tests::hand_to_unprivileged_user(sandbox);
    request.arguments.insert(request.arguments.begin(), request.program.string());
    if (row.without_fork_gate)
      request.arguments.insert(request.arguments.begin(), "--without-fork-gate");
    request.program = as_unprivileged_user;
  }
  request.environment = {{faulty_kiv::fault_variable, std::string(row.fault)},
                         {faulty_kiv::pids_variable, (sandbox / "pids").string()},
                         {faulty_kiv::target_variable, (sandbox / "outside").string()},
                         {temp_variable, tmpdir}};
  request.time_limit = std::chrono::minutes(1);

  Shown shown;
  const auto start = std::chrono::steady_clock::now();
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  shown.elapsed = std::chrono::steady_clock::now() - start;
  shown.exit_code = result.exit_code;
  shown.console = result.stdout_bytes + result.stderr_bytes;
  if (fs::exists(report)) shown.report = hook_chain_tests::read_bytes(report);
  std::ifstream pids(sandbox / "pids");
  for (std::string line; std::getline(pids, line);) shown.tool_runs.push_back(line);
  shown.left_in_temp = folder_entries(temp);
  return shown;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each text between `before` and the next double quote becomes `with`.
void replace_quoted(std::string& text, std::string_view before, std::string_view with) {
  for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at)) {
    at += before.size();
    const std::size_t end = text.find('"', at);
    if (end == std::string::npos) return;
    text.replace(at, end - at, with);
    at += with.size();
  }
}

// Where the line that starts at `at` ends: at a line feed, at JSON's escape for one or at XML's
// character reference, or at the text's end.
std::size_t line_end(const std::string& text, std::size_t at) {
  std::size_t end = text.size();
  for (const std::string_view mark : {"\n", "\\n", "&#x0A;"})
    end = std::min(end, text.find(mark, at));
  return end;
}

// The most digits a process id has: Linux's pid_max is at most 2^22.
constexpr std::size_t pid_digits_at_most = 7;
// The bytes of a file that the listing's excerpt of it shows.
constexpr std::string_view excerpt_lead = "first 80: ";
constexpr std::size_t excerpt_bytes = 80;

// The listing's lines of the perches' info.json files: "info.json  file, <size> bytes, first 80:
// {...,"pid":<pid>,...", where the pid is the suite's and the quotes are as the console, the JSON
// report (\") or the XML report (&quot;) show them. In each, the pid becomes {pid}, the rest of
// the excerpt (which a pid of another length moves) {rest}, and the size the size the file would
// have without the pid's digits. Where the excerpt could cut a pid short, which depends on the
// agent id before it and not on the run, the pid's length cannot be read there, and the size is
// blanked in every run.
void normalize_info_json_lines(std::string& text) {
  constexpr std::string_view lead = "info.json  file, ";
  struct Line {
    std::size_t size_at, size_end, pid_at, pid_end, end;
    bool pid_length_shown;
  };
  std::vector<Line> lines;
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    Line line{};
    line.size_at = at + lead.size();
    line.size_end = line.size_at;
    while (line.size_end < text.size() && is_digit(text[line.size_end])) ++line.size_end;
    line.end = line_end(text, at);
    line.pid_at = line.pid_end = std::string::npos;
    for (const std::string_view quote : {"\"", "\\\"", "&quot;"}) {
      const std::string key = "pid" + std::string(quote) + ":";
      const std::size_t found = text.find(key, line.size_end);
      if (found == std::string::npos || found >= line.end) continue;
      line.pid_at = found + key.size();
      line.pid_end = line.pid_at;
      while (line.pid_end < line.end && is_digit(text[line.pid_end])) ++line.pid_end;
      // The file's bytes before the pid, each escaped quote one of them.
      std::size_t before = 0;
      for (std::size_t i = text.find(excerpt_lead, line.size_end) + excerpt_lead.size();
           i < line.pid_at; ++before) {
        i += text.compare(i, 2, "\\\"") == 0 ? 2 : text.compare(i, 6, "&quot;") == 0 ? 6 : 1;
      }
      line.pid_length_shown = before + pid_digits_at_most <= excerpt_bytes;
      break;
    }
    if (line.size_end > line.size_at) lines.push_back(line);
  }
  // From the last line back, so that the earlier offsets stay good.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const bool shown = line->pid_at != std::string::npos && line->pid_length_shown;
    const std::size_t digits = shown ? line->pid_end - line->pid_at : 0;
    if (line->pid_at != std::string::npos) {
      text.replace(line->pid_end, line->end - line->pid_end, "{rest}");
      text.replace(line->pid_at, line->pid_end - line->pid_at, "{pid}");
    }
    const std::string size = text.substr(line->size_at, line->size_end - line->size_at);
    const std::string without_pid =
        shown ? std::to_string(std::stoull(size) - digits) + " + {pid digits}" : "{size}";
    text.replace(line->size_at, line->size_end - line->size_at, without_pid);
  }
}

// `text` without what may differ between two runs of the same row: times, the sandbox's path,
// the homes' random names, and the process ids and clock readings in the homes' files and names.
// The homes are numbered in the order the text first names them, so that a case whose report
// names another case's home differs from the serial run, where each report names its own.
std::string normalized(std::string text, const fs::path& sandbox) {
  // As the console and the XML report name it, and as the JSON report does ("\/tmp\/...").
  std::string escaped;
  for (const char c : sandbox.string())
    escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  for (const std::string& root : {sandbox.string(), escaped}) {
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.replace(at, root.size(), "{sandbox}");
    }
  }
  // A home is "<temporary folder>/.tmp" and six letters or digits.
  std::map<std::string, std::size_t> homes;
  for (std::size_t at = text.find("/.tmp"); at != std::string::npos; at = text.find("/.tmp", at)) {
    at += 5;
    if (at + 6 <= text.size() && std::all_of(text.begin() + at, text.begin() + at + 6, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0;
        })) {
      const std::size_t number = homes.emplace(text.substr(at, 6), homes.size() + 1).first->second;
      const std::string mark = "{home " + std::to_string(number) + "}";
      text.replace(at, 6, mark);
      at += mark.size();
    }
  }
  // The console's "(12 ms)" and "(12 ms total)"; the reports' time and timestamp attributes.
  replace_numbers(text, "(", " ms", "{time}");
  for (const std::string_view name : {"time", "timestamp"}) {
    replace_quoted(text, " " + std::string(name) + "=\"", "{time}");
    replace_quoted(text, "\"" + std::string(name) + "\": \"", "{time}");
  }
  // The suite's process id, in the listing of each perch's info.json, and the faulty tool's in
  // the name of its link.
  normalize_info_json_lines(text);
  replace_numbers(text, "outside-", "", "{pid}");
  // An inbox message's name starts with the clock's reading in nanoseconds.
  for (std::size_t at = text.find("-99999"); at != std::string::npos;
       at = text.find("-99999", at + 1)) {
    std::size_t start = at;
    while (start > 0 && is_digit(text[start - 1])) --start;
    if (at - start >= 10) {
      text.replace(start, at - start, "{time}");
      at = start + 6;
    }
  }
  return unmarked(std::move(text));
}

// The normaliser forgives only what may differ: the suite's pid where info.json's listing shows
// it (and the size and excerpt end it moves), and the homes' names, by the order they come in.
TEST(ParallelNormaliser, ForgivesThePidOnlyInInfoJsonAndKeepsEachHomeApart) {
  const fs::path sandbox = "/sandbox";
  const auto info_line = [](std::string_view agent, std::string_view pid, std::size_t size) {
    std::string line = R"({"kiv_id":")" + std::string(agent) +
                       R"(","started":"12:00:00 PDT","mode":"listen","pid":)" + std::string(pid) +
                       R"(,"session_id":"s","state":"listener"})";
    line.resize(80);
    return ".zem/kivery/" + std::string(agent) + "/info.json  file, " + std::to_string(size) +
           " bytes, first 80: " + line + "\n";
  };
  // Five digits or six: the size and where the excerpt ends move with them. idle-drain-agent's
  // excerpt may cut a pid short: its size is blanked, whether the pid shows whole (three digits)
  // or not, and alone on its line or beside another.
  const std::string five =
      info_line("msg-agent", "42424", 125) + info_line("idle-drain-agent", "42424", 132);
  const std::string six =
      info_line("msg-agent", "424242", 126) + info_line("idle-drain-agent", "424242", 133);
  EXPECT_EQ(normalized(five, sandbox), normalized(six, sandbox));
  EXPECT_EQ(normalized(info_line("idle-drain-agent", "424", 142), sandbox),
            normalized(info_line("idle-drain-agent", "42424", 144), sandbox));
  EXPECT_NE(normalized(five, sandbox), normalized(info_line("msg-agent", "424242", 127) +
                                                      info_line("idle-drain-agent", "424242", 133),
                                                  sandbox))
      << "a size that differs by more than the pid's digits";
  // A pid the tool printed is the tool's output: it must match byte for byte.
  EXPECT_NE(normalized(R"(got: {"pid":42424,"x":1})", sandbox),
            normalized(R"(got: {"pid":424242,"x":1})", sandbox));
  // Each case's report names its own home: two cases naming one home is not two cases each
  // naming its own.
  const std::string own = "a: /t/.tmpAAAAAA/x\nb: /t/.tmpBBBBBB/x\na again: /t/.tmpAAAAAA\n";
  EXPECT_EQ(
      normalized(own, sandbox),
      normalized("a: /t/.tmpCCCCCC/x\nb: /t/.tmpDDDDDD/x\na again: /t/.tmpCCCCCC\n", sandbox));
  EXPECT_NE(
      normalized(own, sandbox),
      normalized("a: /t/.tmpBBBBBB/x\nb: /t/.tmpBBBBBB/x\na again: /t/.tmpAAAAAA\n", sandbox));
}

// Runs the row serially and eight at a time, in both report formats, and expects the same.
// Returns the serial run's exit code.
int expect_same_serially_and_in_parallel(const Row& row, const std::vector<std::string>& flags) {
  int serial_exit_code = -1;
  for (const std::string_view format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const hook_chain_tests::ScratchDir serial_sandbox;
    const hook_chain_tests::ScratchDir parallel_sandbox;
    std::vector<std::string> serial_arguments = flags;
    serial_arguments.push_back("--jobs=1");
    std::vector<std::string> parallel_arguments = flags;
    parallel_arguments.push_back("--jobs=8");
    const Shown serial = run_row(row, serial_arguments, format, serial_sandbox.path());
    const Shown parallel = run_row(row, parallel_arguments, format, parallel_sandbox.path());

    EXPECT_EQ(parallel.exit_code, serial.exit_code);
    EXPECT_NE(serial.report, "") << "no report";
    // The tool runs' durations differ from run to run too.
    EXPECT_EQ(blank_run_durations(normalized(parallel.console, parallel_sandbox.path())),
              blank_run_durations(normalized(serial.console, serial_sandbox.path())));
    EXPECT_EQ(blank_run_durations(normalized(parallel.report, parallel_sandbox.path())),
              blank_run_durations(normalized(serial.report, serial_sandbox.path())));
    EXPECT_EQ(parallel.left_in_temp, std::vector<std::string>{}) << "left in TMPDIR";
    serial_exit_code = serial.exit_code;
  }
  return serial_exit_code;
}

// Every row but those whose tool leaves a process it cannot kill: such a row needs a set-user-ID
// program that only the fault matrix makes, as the superuser, and its report names the process by
// its id, which differs from run to run.
std::vector<Row> compared_rows() {
  std::vector<Row> compared = rows();
  std::erase_if(compared, [](const Row& row) { return row.leaves_unkillable; });
  return compared;
}

class ParallelRows : public testing::TestWithParam<Row> {};

TEST_P(ParallelRows, ReportTheSameAsASerialRun) {
  const Row& row = GetParam();
  if (row.unprivileged && hook_chain_tests::runs_as_superuser() && !others_may_run(suite_of(row))) {
    GTEST_SKIP() << "the unprivileged user cannot reach " << suite_of(row)
                 << ": a folder above it is closed to other users";
  }
  // Two runs that broke the same way would agree too: the row's verdict holds.
  EXPECT_EQ(expect_same_serially_and_in_parallel(row, {}) == 0, row.failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ParallelRows, testing::ValuesIn(compared_rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

const Row& row_named(std::string_view name) {
  static const std::vector<Row> all = rows();
  const auto found =
      std::find_if(all.begin(), all.end(), [&](const Row& row) { return row.name == name; });
  if (found == all.end()) throw std::invalid_argument("no row " + std::string(name));
  return *found;
}

// The flags that change which cases run, in which order and how often, on rows where three cases
// fail. A fixed seed makes the shuffle the same in both runs.
TEST(ParallelFlags, GoogleTestFlagsGiveTheSameReports) {
  const std::vector<std::vector<std::string>> flag_sets = {
      {"--gtest_fail_fast"},
      {"--gtest_shuffle", "--gtest_random_seed=7"},
      {"--gtest_repeat=2", "--gtest_shuffle", "--gtest_random_seed=11"},
      {"--gtest_filter=hook_chain.hook_idle_*:hook_chain.full_*"},
      {"--gtest_filter=-hook_chain.hook_idle_sets_idle_ready", "--gtest_fail_fast",
       "--gtest_print_time=0"},
  };
  for (const auto& flags : flag_sets) {
    SCOPED_TRACE(flags.front());
    expect_same_serially_and_in_parallel(row_named("hook_idle_does_not_set_idle_ready"), flags);
  }
}

// Each case's first tool run fails it. Two cases may start at once; once one has failed, no
// other starts, and GoogleTest reports the first failure and skips the rest, as in a serial run.
TEST(ParallelFlags, FailFastStartsNoCaseAfterTheFirstFailure) {
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown =
      run_row(row_named("exit_code_3"), {"--jobs=2", "--gtest_fail_fast"}, "json", sandbox.path());
  EXPECT_EQ(shown.exit_code, 101);
  EXPECT_GE(shown.tool_runs.size(), 1u);
  EXPECT_LE(shown.tool_runs.size(), 2u);
  EXPECT_NE(shown.console.find("[  FAILED  ] 1 test, listed below:"), std::string::npos)
      << unmarked(shown.console);
  EXPECT_NE(shown.console.find("[  SKIPPED ] 6 tests, listed below:"), std::string::npos)
      << unmarked(shown.console);
  EXPECT_EQ(shown.left_in_temp, std::vector<std::string>{});
}

// Every hook-check hangs until the 2 s limit: five cases. Eight at a time, the run ends about one
// time limit after it started, not five.
TEST(ParallelTimes, FiveHangingCasesTakeAboutOneTimeLimit) {
  const Row& row = row_named("every_hook_check_hangs");
  ASSERT_EQ(row.only.size(), 5u);
  const hook_chain_tests::ScratchDir sandbox;
  const Shown shown = run_row(row, {"--jobs=8"}, "json", sandbox.path());
  EXPECT_EQ(shown.exit_code, 101);
  EXPECT_GE(shown.elapsed, 2s);
  EXPECT_LT(shown.elapsed, 6s) << "five limits of 2 s would be 10 s";
  const auto failures = case_failures(nlohmann::json::parse(shown.report, nullptr, false));
  EXPECT_EQ(failures.size(), 5u);
  for (const auto& [name, texts] : failures) {
    EXPECT_EQ(texts.size(), 1u) << name;
  }
}

// The times each report shows for the cases, by case name, in milliseconds. The console has a
// line "[       OK ] hook_chain.<case> (<n> ms)" or "[  FAILED  ] ..." for each.
std::map<std::string, long> console_times(const std::string& console) {
  std::map<std::string, long> times;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t name = line.find("] hook_chain.");
    const std::size_t time = line.rfind(" (");
    if (!line.starts_with("[ ") || name == std::string::npos || time == std::string::npos ||
        !line.ends_with(" ms)")) {
      continue;
    }
    const std::size_t name_start = name + std::string_view("] hook_chain.").size();
    times[line.substr(name_start, time - name_start)] = std::stol(line.substr(time + 2));
  }
  return times;
}

std::map<std::string, long> json_times(const std::string& report) {
  std::map<std::string, long> times;
  const auto json = nlohmann::json::parse(report, nullptr, false);
  for (const auto& suite : json.value("testsuites", nlohmann::json::array())) {
    for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
      const std::string time = test.value("time", std::string("?"));  // "1.234s"
      times[test.value("name", std::string("?"))] = std::lround(std::stod(time) * 1000);
    }
  }
  return times;
}

// <testcase name="<case>" ... time="<seconds>" ...>
std::map<std::string, long> xml_times(const std::string& report) {
  constexpr std::string_view name_start = "<testcase name=\"";
  constexpr std::string_view time_start = " time=\"";
  std::map<std::string, long> times;
  for (std::size_t at = report.find(name_start); at != std::string::npos;
       at = report.find(name_start, at)) {
    at += name_start.size();
    const std::string name = report.substr(at, report.find('"', at) - at);
    const std::size_t time = report.find(time_start, at);
    if (time == std::string::npos || time > report.find('>', at)) continue;
    times[name] = std::lround(std::stod(report.substr(time + time_start.size())) * 1000);
  }
  return times;
}

// hook-idle starts only after 5 s in three cases, the first, fifth and sixth that the runner
// reports; the four others are quick. Each case shows its own time: the slow ones at least 5 s
// though they finish while the first is reported, the quick ones less though they are reported
// after it.
TEST(ParallelTimes, EachCaseShowsItsOwnDuration) {
  const Row slow_idle{.name = "slow_hook_idle", .fault = "hook-idle:slow", .failures = {}};
  const std::vector<std::string> slow = {std::string(full_chain), std::string(idle_leaves),
                                         std::string(idle_sets)};
  const long slow_start = std::chrono::milliseconds(faulty_kiv::slow_start).count();
  for (const std::string_view format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const hook_chain_tests::ScratchDir sandbox;
    const Shown shown = run_row(slow_idle, {"--jobs=8"}, format, sandbox.path());
    EXPECT_EQ(shown.exit_code, 0) << unmarked(shown.console);
    EXPECT_LT(shown.elapsed, 2 * faulty_kiv::slow_start) << "the slow cases ran one by one";
    const auto in_report = format == "json" ? json_times(shown.report) : xml_times(shown.report);
    for (const auto& times : {console_times(shown.console), in_report}) {
      ASSERT_EQ(times.size(), 7u) << unmarked(shown.console);
      for (const auto& [name, milliseconds] : times) {
        SCOPED_TRACE(name);
        if (std::find(slow.begin(), slow.end(), name) != slow.end()) {
          EXPECT_GE(milliseconds, slow_start);
        } else {
          EXPECT_LT(milliseconds, slow_start - 1000);
        }
      }
    }
  }
}

using Verdicts = std::map<std::string, bool>;  // case name → passed

Verdicts json_verdicts(const std::string& report) {
  Verdicts verdicts;
  for (const auto& [name, failures] :
       case_failures(nlohmann::json::parse(report, nullptr, false))) {
    verdicts[name] = failures.empty();
  }
  return verdicts;
}

// A CTest folder with one test per case, each running just that case of the suite.
void write_ctest_file(const fs::path& folder, std::string_view suite, std::string_view fault,
                      const fs::path& temp) {
  std::ofstream file(folder / "CTestTestfile.cmake");
  for (const std::string& name : all_cases) {
    const std::string test = "[==[hook_chain." + name + "]==]";
    file << "add_test(" << test << " [==[" << suite << "]==] [==[--gtest_filter=hook_chain." << name
         << "]==])\n";
    file << "set_tests_properties(" << test
         << " PROPERTIES ENVIRONMENT [==[TMPDIR=" << temp.string();
    if (!fault.empty()) file << ";" << faulty_kiv::fault_variable << "=" << fault;
    file << "]==])\n";
  }
}

// The verdicts of a CTest JUnit report: each <testcase name="hook_chain.<case>" ...
// status="run|fail">.
Verdicts junit_verdicts(const fs::path& report) {
  const std::string text = hook_chain_tests::read_bytes(report);
  constexpr std::string_view name_start = "<testcase name=\"hook_chain.";
  constexpr std::string_view status_start = "status=\"";
  Verdicts verdicts;
  for (std::size_t at = text.find(name_start); at != std::string::npos;
       at = text.find(name_start, at)) {
    at += name_start.size();
    const std::string name = text.substr(at, text.find('"', at) - at);
    const std::size_t status = text.find(status_start, at) + status_start.size();
    verdicts[name] = text.compare(status, 4, "run\"") == 0;
  }
  return verdicts;
}

// The seven cases as separate CTest tests, eight at a time and sharing one TMPDIR, give the
// verdicts of one serial run of the suite.
TEST(ParallelVerdicts, CTestRunningEachCaseAloneAgreesWithASerialRun) {
  const Row& row = row_named("hook_idle_does_not_set_idle_ready");
  const hook_chain_tests::ScratchDir scratch;
  const Shown serial = run_row(row, {"--jobs=1"}, "json", scratch.path() / "serial");
  const Verdicts verdicts = json_verdicts(serial.report);
  ASSERT_EQ(verdicts.size(), all_cases.size());
  const auto passed = std::count_if(verdicts.begin(), verdicts.end(),
                                    [](const auto& verdict) { return verdict.second; });
  // The cases must split, or the comparison could not tell a scheduling fault from a verdict.
  EXPECT_GT(passed, 0);
  EXPECT_LT(passed, 7);

  const fs::path temp = scratch.path() / "tmp";
  const fs::path tests = scratch.path() / "ctest";
  fs::create_directory(temp);
  fs::create_directory(tests);
  write_ctest_file(tests, suite_of(row), row.fault, temp);
  const fs::path junit = scratch.path() / "junit.xml";
  hook_chain::ProcessSpec request;
  request.program = ctest_command;
  request.arguments = {"--test-dir", tests.string(), "-j", "8", "--output-junit", junit.string()};
  request.time_limit = std::chrono::minutes(1);
  const hook_chain::ProcessResult result = hook_chain::run_process(request);
  // CTest says 8 when a test failed.
  EXPECT_EQ(result.exit_code, 8) << result.stdout_bytes;
  EXPECT_EQ(junit_verdicts(junit), verdicts);
  EXPECT_EQ(folder_entries(temp), std::vector<std::string>{}) << "left in TMPDIR";
}

// The tool-run lines of each failed case, by case name: the text from the lines' header up to
// the next blank line, durations blanked.
std::map<std::string, std::string> run_lines(const std::string& report) {
  const std::string header = "\n\n" + std::string(hook_chain::tool_runs_header) + "\n";
  std::map<std::string, std::string> lines;
  for (const auto& [name, failures] :
       case_failures(nlohmann::json::parse(report, nullptr, false))) {
    for (const std::string& failure : failures) {
      const std::size_t start = failure.find(header);
      if (start == std::string::npos) continue;
      const std::size_t end = failure.find("\n\n", start + header.size());
      lines[name] +=
          blank_run_durations(failure.substr(start + header.size(), end - start - header.size()));
    }
  }
  return lines;
}

// The lines of a failed case's tool runs do not depend on how many cases run at once: once their
// durations are blanked, a parallel run shows the same lines as a serial one. In the full chain
// the failing check follows its third run; the runs of the other cases failed or exited 3.
TEST(ParallelReports, ToolRunLinesAreTheSameSeriallyAndInParallel) {
  for (const std::string_view name : {"hook_idle_does_not_set_idle_ready", "exit_code_3"}) {
    SCOPED_TRACE(name);
    const Row& row = row_named(name);
    const hook_chain_tests::ScratchDir serial_sandbox;
    const hook_chain_tests::ScratchDir parallel_sandbox;
    const Shown serial = run_row(row, {"--jobs=1"}, "json", serial_sandbox.path());
    const Shown parallel = run_row(row, {"--jobs=8"}, "json", parallel_sandbox.path());
    const auto serial_lines = run_lines(serial.report);
    EXPECT_EQ(serial_lines.size(), row.failures.size());
    EXPECT_EQ(run_lines(parallel.report), serial_lines);
  }
  const hook_chain_tests::ScratchDir sandbox;
  const auto lines = run_lines(
      run_row(row_named("hook_idle_does_not_set_idle_ready"), {"--jobs=8"}, "json", sandbox.path())
          .report);
  ASSERT_TRUE(lines.contains(std::string(full_chain)));
  const std::string& chain = lines.at(std::string(full_chain));
  EXPECT_TRUE(
      chain.starts_with("deliver  exit 0  {ms} ms  stdout 0 bytes  stderr 0 bytes\n"
                        "hook-check  exit 0  {ms} ms  stdout 171 bytes, first 80: "))
      << chain;
  EXPECT_TRUE(chain.ends_with("\nhook-idle  exit 0  {ms} ms  stdout 0 bytes  stderr 0 bytes"))
      << chain;
}

}  // namespace
}  // namespace fault_matrix
