// The fault matrix: the suite driven against faulty_kiv with one misbehaviour per row, and against
// tools that cannot be run at all. A row names the cases that must fail, each with its exact
// report (and so with exactly one failure: the later checks of the case did not run); every other
// case must pass. After every row the suite's homes are gone, the outside folder the home may link
// to is untouched, and no process the tool started is still running.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "api_windows.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "case_notes.hpp"
#include "fault_matrix_paths.hpp"
#include "fault_rows.hpp"
#include "faulty_kiv/fault_contract.hpp"
#include "fixtures/home.hpp"
#include "fixtures/home_listing.hpp"
#include "process_state.hpp"
#include "suite_run.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "wide_text.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// At most the first 2 KiB of a text, for failure messages.
std::string_view head(std::string_view text) { return text.substr(0, 2048); }

// Equality of texts that may be many MiB long: short ones are shown whole, long ones by their
// sizes and the first difference.
void expect_same_text(std::string_view produced, std::string_view expected, std::string_view what) {
  if (produced.size() <= 4096 && expected.size() <= 4096) {
    EXPECT_EQ(produced, expected) << what;
    return;
  }
  if (produced == expected) return;
  const auto [at, unused] =
      std::mismatch(produced.begin(), produced.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(at - produced.begin());
  ADD_FAILURE() << what << " differs: " << produced.size() << " bytes produced, " << expected.size()
                << " expected; first difference at byte " << offset << ": produced \""
                << produced.substr(offset, 64) << "\", expected \"" << expected.substr(offset, 64)
                << "\"";
}

// Whether `text` is `pattern` with "{home}" (at most once) standing for `<temp>/.tmpXXXXXX`.
bool matches_with_home(std::string_view text, std::string_view pattern, const fs::path& temp) {
  const std::size_t mark = pattern.find(home_mark);
  const std::string_view prefix = pattern.substr(0, mark);
  const std::string_view suffix = pattern.substr(mark + home_mark.size());
  const std::string home_start = hook_chain::path_utf8(temp / ".tmp");
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  if (!text.starts_with(home_start)) return false;
  text.remove_prefix(home_start.size());
  if (text.size() < 6 ||
      !std::all_of(text.begin(), text.begin() + 6, [](char c) { return std::isalnum(c) != 0; })) {
    return false;
  }
  return text.substr(6) == suffix;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether `line` is `pattern` with each "{any}" standing for any run of characters.
bool line_matches(std::string_view line, std::string_view pattern) {
  std::size_t mark = pattern.find(any_mark);
  if (mark == std::string_view::npos) return line == pattern;
  if (!line.starts_with(pattern.substr(0, mark))) return false;
  std::size_t at = mark;
  pattern.remove_prefix(mark + any_mark.size());
  while ((mark = pattern.find(any_mark)) != std::string_view::npos) {
    const std::size_t found = line.find(pattern.substr(0, mark), at);
    if (found == std::string_view::npos) return false;
    at = found + mark;
    pattern.remove_prefix(mark + any_mark.size());
  }
  return line.size() >= at + pattern.size() && line.ends_with(pattern);
}

// `pattern` with each `mark` replaced by `path`.
std::string with_path(std::string pattern, std::string_view mark, const fs::path& path) {
  for (std::size_t at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark, at)) {
    pattern.replace(at, mark.size(), hook_chain::path_utf8(path));
  }
  return pattern;
}

void expect_listing(std::string_view listing, std::string pattern, const fs::path& outside) {
  pattern = with_path(std::move(pattern), outside_mark, outside);
  const auto lines = lines_of(listing);
  const auto patterns = lines_of(pattern);
  bool same = lines.size() == patterns.size();
  for (std::size_t i = 0; same && i < lines.size(); ++i) same = line_matches(lines[i], patterns[i]);
  EXPECT_TRUE(same) << "listing:" << listing << "\nexpected:" << pattern;
}

void expect_failure_text(std::string_view text, const Expected& expected, const fs::path& temp,
                         const fs::path& outside) {
  const std::string listing_separator = "\n\n" + std::string(hook_chain::listing_header) + "\n";
  const std::size_t listing_at = text.find(listing_separator);
  const std::string_view listing =
      listing_at == std::string_view::npos ? std::string_view() : text.substr(listing_at);
  text = text.substr(0, listing_at);
  if (!expected.listing) {
    EXPECT_FALSE(listing.empty()) << "no listing of the home";
  } else if (expected.listing->empty()) {
    EXPECT_EQ(listing, "");
  } else {
    expect_listing(listing, *expected.listing, outside);
  }

  const std::size_t split = text.find(excerpt_separator);
  // The report with its tool-run lines, whose durations differ from run to run.
  const std::string report = blank_run_durations(std::string(text.substr(0, split)));
  const std::string_view excerpt =
      split == std::string_view::npos ? std::string_view() : text.substr(split);
  const std::string wanted = with_path(expected.report, temp_mark, temp);
  if (expected.match == Match::contains) {
    EXPECT_NE(report.find(wanted), std::string_view::npos)
        << "report: " << head(report) << "\nshould hold: " << wanted;
  } else if (expected.match == Match::pattern) {
    EXPECT_TRUE(line_matches(report, wanted)) << "report: " << report << "\nexpected: " << wanted;
  } else if (wanted.find(home_mark) != std::string::npos) {
    EXPECT_TRUE(matches_with_home(report, wanted, temp))
        << "report: " << report << "\nexpected: " << wanted;
  } else {
    expect_same_text(report, wanted, "the report");
  }
  if (expected.excerpt) expect_same_text(excerpt, *expected.excerpt, "the stderr excerpt");
}

// Every selected case ran; the expected ones failed once with their reports, the others passed.
void expect_verdicts(const SuiteRun& run, const std::vector<Expected>& expected,
                     const std::vector<std::string>& only, const fs::path& temp,
                     const fs::path& outside) {
  EXPECT_EQ(run.process.exit_code, expected.empty() ? 0 : 101)
      << "suite output: " << head(run.process.stdout_bytes) << head(run.process.stderr_bytes);
  ASSERT_TRUE(run.report.is_object())
      << "no JSON report; stderr: " << head(run.process.stderr_bytes);
  const auto failures = case_failures(run.report);

  std::vector<std::string> ran;
  for (const auto& [name, texts] : failures) ran.push_back(name);
  EXPECT_EQ(ran, only.empty() ? all_cases : only);

  for (const Expected& failure : expected) {
    EXPECT_TRUE(failures.contains(std::string(failure.test))) << failure.test << " did not run";
  }
  for (const auto& [name, texts] : failures) {
    SCOPED_TRACE(name);
    const auto wanted = std::find_if(expected.begin(), expected.end(),
                                     [&test = name](const Expected& e) { return e.test == test; });
    if (wanted == expected.end()) {
      EXPECT_TRUE(texts.empty()) << "failed: " << head(texts.front());
    } else if (texts.size() != 1) {
      ADD_FAILURE() << texts.size() << " failures, expected exactly one";
    } else {
      expect_failure_text(texts.front(), *wanted, temp, outside);
    }
  }
}

struct Recorded {
  int pid;
  std::string role;  // "<subcommand> <fault or ->" or "background"
};

// One row's private world: the TMPDIR the suite makes its homes in, an outside folder the home
// may link to, and the file the tool records its pids in.
class RowSandbox {
 public:
  RowSandbox() {
    fs::create_directory(temp());
    fs::create_directories(outside() / "nested");
    fs::create_directories(outside() / "kivery");
    for (const auto& [name, text] : outside_files) {
      std::ofstream(outside() / name, std::ios::binary) << text;
    }
  }

  fs::path temp() const { return scratch_.path() / "tmp"; }
  fs::path outside() const { return scratch_.path() / "outside"; }
  fs::path pids_file() const { return scratch_.path() / "pids"; }

  // The suite run; `unprivileged`: as an unprivileged user, who owns the sandbox, when this
  // process is the superuser's, and then `without_fork_gate` as the row says.
  SuiteRun run(std::string_view suite, std::string_view fault, const std::vector<std::string>& only,
               Temp setting, bool unprivileged = false, std::vector<std::string> arguments = {},
               std::vector<std::pair<std::string, std::string>> environment = {},
               bool without_fork_gate = false, bool memory_capped = false) const {
    if (!only.empty()) {
      std::string filter = "--gtest_filter=";
      for (const std::string& name : only) filter += "hook_chain." + name + ":";
      arguments.push_back(filter);
    }
    std::string tmpdir = hook_chain::path_utf8(temp());
    std::optional<hook_chain_tests::ScopedWorkingFolder> working;
    if (setting == Temp::dot) {
      tmpdir = ".";
      working.emplace(temp());
    } else if (setting == Temp::missing) {
      tmpdir = hook_chain::path_utf8(temp() / "missing");
    }
    fs::path program = hook_chain::utf8_path(suite);
    if (unprivileged && hook_chain_tests::runs_as_superuser()) {
      hook_chain_tests::hand_to_unprivileged_user(scratch_.path());
      arguments.insert(arguments.begin(), hook_chain::path_utf8(program));
      if (without_fork_gate) arguments.insert(arguments.begin(), "--without-fork-gate");
      program = hook_chain::utf8_path(as_unprivileged_user);
    }
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (memory_capped) {
      arguments.insert(arguments.begin(), hook_chain::path_utf8(program));
      arguments.insert(
          arguments.begin(),
          {"-c", "ulimit -v " + std::to_string(memory_cap_mib * 1024) + " && exec \"$0\" \"$@\""});
      program = "/bin/sh";
    }
#else
    (void)memory_capped;
#endif
    environment.insert(environment.begin(),
                       {{faulty_kiv::fault_variable, std::string(fault)},
                        {faulty_kiv::pids_variable, hook_chain::path_utf8(pids_file())},
                        {faulty_kiv::target_variable, hook_chain::path_utf8(outside())},
                        {temp_variable, tmpdir}});
    return run_suite(program, arguments, std::move(environment), report_file());
  }

  fs::path report_file() const { return scratch_.path() / "report.json"; }

  std::vector<Recorded> recorded() const {
    std::vector<Recorded> records;
    std::ifstream file(pids_file());
    for (std::string line; std::getline(file, line);) {
      std::istringstream fields(line);
      Recorded record{};
      fields >> record.pid >> std::ws;
      std::getline(fields, record.role);
      records.push_back(record);
    }
    return records;
  }

  // What every row must leave: none of the recorded processes running (a killed process gets a
  // moment to be gone), and then, since none is left to write there, no home in TMPDIR and the
  // outside folder as it was.
  void expect_nothing_left() const {
    for (const Recorded& record : recorded()) {
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (process_running(record.pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(process_running(record.pid))
          << record.pid << " (" << record.role << ") still runs";
    }
    EXPECT_EQ(folder_entries(temp()), std::vector<std::string>{}) << "left in TMPDIR";
    std::vector<std::string> outside_now;
    for (const auto& entry : fs::recursive_directory_iterator(outside())) {
      std::string name = hook_chain::path_utf8(entry.path().lexically_relative(outside()));
      std::replace(name.begin(), name.end(), '\\', '/');
      outside_now.push_back(name);
    }
    std::sort(outside_now.begin(), outside_now.end());
    EXPECT_EQ(outside_now, (std::vector<std::string>{"keep.txt", "kivery", "kivery/.session-cache",
                                                     "nested", "nested/also.txt"}));
    for (const auto& [name, text] : outside_files) {
      EXPECT_EQ(hook_chain_tests::read_bytes(outside() / name), text) << name;
    }
  }

 private:
  // Among them a session cache that would pass its case: read through a link out of the home, it
  // would make a case pass on what lies outside it.
  static constexpr std::pair<std::string_view, std::string_view> outside_files[] = {
      {"keep.txt", "outside the home\n"},
      {"kivery/.session-cache", "{\"test-session-cache-006\": \"cache-agent\"}\n"},
      {"nested/also.txt", "also outside\n"}};
  hook_chain_tests::ScratchDir scratch_;
};

// The set-user-ID program of a row whose tool leaves a process it cannot kill: a copy of
// setuid_sleeper that the superuser owns, in a folder of its own. The processes the tool recorded
// as started from it end with it, killed by the superuser, however the row went. `refusal` says why
// the copy would not make such a process here; "" when it does.
class UnkillableSleeper {
 public:
  explicit UnkillableSleeper(const RowSandbox& sandbox) : sandbox_(sandbox) {
    if (!hook_chain_tests::runs_as_superuser()) {
      refusal_ = "only the superuser can make a set-user-ID program of the superuser";
      return;
    }
    fs::permissions(folder_.path(), fs::perms(0755));
    if (hook_chain_tests::mounted_nosuid(folder_.path())) {
      refusal_ = hook_chain::path_utf8(folder_.path()) + " is on a file system mounted nosuid";
      return;
    }
    try {
      hook_chain_tests::make_superuser_copy(hook_chain::utf8_path(setuid_sleeper), program());
    } catch (const std::system_error& error) {
      // A superuser without the right to change owners, in some containers.
      refusal_ = std::string("cannot make a set-user-ID program of the superuser: ") + error.what();
      return;
    }
    // Started by the unprivileged user, as the tool will start it, it must become the superuser.
    hook_chain::ProcessSpec check;
    check.program = hook_chain::utf8_path(as_unprivileged_user);
    check.arguments = {hook_chain::path_utf8(program()), "0"};
    check.time_limit = std::chrono::seconds(30);
    const hook_chain::ProcessResult checked = hook_chain::run_process(check);
    if (checked.exit_code != 0 || checked.stdout_bytes != "superuser\n") {
      refusal_ = "a set-user-ID program of the superuser does not become the superuser here: " +
                 checked.stdout_bytes + checked.stderr_bytes;
    }
  }
  ~UnkillableSleeper() { end_recorded(); }
  UnkillableSleeper(const UnkillableSleeper&) = delete;
  UnkillableSleeper& operator=(const UnkillableSleeper&) = delete;

  const std::string& refusal() const { return refusal_; }
  fs::path program() const { return folder_.path() / sleeper_name; }

  void end_recorded() const {
    for (const Recorded& record : sandbox_.recorded()) {
      if (record.role != faulty_kiv::unkillable_role) continue;
      EXPECT_TRUE(end_process_named(record.pid, sleeper_name)) << record.pid << " cannot be killed";
    }
  }

 private:
  const RowSandbox& sandbox_;
  hook_chain_tests::ScratchDir folder_;
  std::string refusal_;
};

// The tool recorded a run with the row's fault switched on.
bool fault_switched_on(const std::vector<Recorded>& records, std::string_view fault) {
  const std::size_t colon = fault.find(':');
  const std::string_view subcommand = fault.substr(0, colon);
  const std::string name(fault.substr(colon + 1));
  return std::any_of(records.begin(), records.end(), [&](const Recorded& record) {
    const std::size_t space = record.role.find(' ');
    return space != std::string::npos && record.role.substr(space + 1) == name &&
           (subcommand == "*" || record.role.substr(0, space) == subcommand);
  });
}

void run_row(const Row& row) {
  if (row.unprivileged && hook_chain_tests::runs_as_superuser() &&
      !others_may_run(hook_chain::utf8_path(suite_of(row)))) {
    GTEST_SKIP() << "the unprivileged user cannot reach " << suite_of(row)
                 << ": a folder above it is closed to other users";
  }
  const RowSandbox sandbox;
  std::optional<UnkillableSleeper> sleeper;
  std::vector<std::pair<std::string, std::string>> environment;
  if (row.leaves_unkillable) {
    sleeper.emplace(sandbox);
    if (!sleeper->refusal().empty()) GTEST_SKIP() << sleeper->refusal();
    environment.emplace_back(faulty_kiv::unkillable_variable,
                             hook_chain::path_utf8(sleeper->program()));
  }
  if (row.without_fork_gate && !hook_chain_tests::runs_as_superuser()) {
    GTEST_SKIP() << "only the superuser can refuse the suite's seccomp filters and still let it "
                    "start set-user-ID programs";
  }
  const SuiteRun run =
      sandbox.run(suite_of(row), row.fault, row.only, row.temp, row.unprivileged, {},
                  std::move(environment), row.without_fork_gate, row.memory_capped);
  expect_verdicts(run, row.failures, row.only, sandbox.temp(), sandbox.outside());
  if (row.without_fork_gate) {
    EXPECT_NE(run.process.stdout_bytes.find(", how runs end: process passes\n"), std::string::npos)
        << head(run.process.stdout_bytes);
  }
  if (row.within) {
    EXPECT_LT(run.elapsed, *row.within);
  }

  const auto records = sandbox.recorded();
  if (row.fault.empty()) {
    EXPECT_TRUE(records.empty()) << "the tool ran";
  } else {
    EXPECT_TRUE(fault_switched_on(records, row.fault)) << "no run had " << row.fault;
  }
  const bool background = std::any_of(records.begin(), records.end(), [](const Recorded& r) {
    return r.role == faulty_kiv::background_role;
  });
  EXPECT_EQ(background, row.leaves_background);
  // The process the tool could not end is the one the report names.
  bool unkillable = false;
  for (const Recorded& record : records) {
    if (record.role != faulty_kiv::unkillable_role) continue;
    unkillable = true;
    const std::string named =
        "processes the run started may outlive it: " + std::to_string(record.pid) + " (" +
        std::string(sleeper_name) + ")";
    EXPECT_NE(run.process.stdout_bytes.find(named), std::string::npos)
        << "the report does not name " << record.pid << ": " << head(run.process.stdout_bytes);
  }
  EXPECT_EQ(unkillable, row.leaves_unkillable);
  if (sleeper) sleeper->end_recorded();
  // What the tool left in a home was there, inside the home, and went with it.
  bool left_in_home = false;
  for (const Recorded& record : records) {
    if (!record.role.starts_with(faulty_kiv::left_role)) continue;
    left_in_home = true;
    const fs::path path = hook_chain::utf8_path(record.role.substr(faulty_kiv::left_role.size()));
    EXPECT_TRUE(
        hook_chain::path_utf8(path).starts_with(hook_chain::path_utf8(sandbox.temp() / ".tmp")))
        << hook_chain::path_utf8(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is still there";
  }
  EXPECT_EQ(left_in_home, row.leaves_in_home);
  sandbox.expect_nothing_left();
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, VerdictsFollowTheFault) { run_row(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Kept out of the table: its expected report is 16 MiB long. The flooded case whose output holds
// the message must still pass; each flooded run costs about a second, so the others stay out, and
// the suite build it runs has time to spare.
TEST(FaultMatrixAnyTool, FloodOfSixteenMebibytesOnEachStreamIsCapturedWhole) {
#ifdef _WIN32
  // Under Wine the suite's 17 MB report takes minutes through the pipe to this test; the process
  // layer's own tests move 16 MiB on each stream on Windows.
  GTEST_SKIP() << "the flood row runs on POSIX only";
#endif
  const std::string errors = faulty_kiv::flood_text('e');
  const std::string output = faulty_kiv::flood_text('o');
  run_row(
      {.name = "flood",
       .fault = "hook-check:flood",
       .failures = {{no_messages,
                     "hook-check with no messages should produce empty stdout, got: " + output +
                         "\n\n" + std::string(hook_chain::tool_runs_header) +
                         "\nhook-check  exit 0  {ms} ms  stdout 16777216 bytes, first 80: " +
                         hook_chain::visible_on_one_line(output.substr(0, 80)) +
                         "  stderr 16777216 bytes",
                     Match::exact,
                     "\n\n--- standard error of the last tool run (hook-check, last 4 KiB) ---\n" +
                         errors.substr(errors.size() - 4096)}},
       .only = {std::string(drains), std::string(no_messages)},
       .suite = unhurried_faulty_suite});
}

// The lines of `text` after the first that starts with `start`, up to an empty line or the end.
std::vector<std::string> lines_after(const std::string& text, std::string_view start) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  bool found = false;
  for (std::string line; std::getline(stream, line);) {
    if (found && line.empty()) break;
    if (found) lines.push_back(line);
    found = found || line.starts_with(start);
  }
  return lines;
}

// What a kept home's report gives: the home, its copy as the first call met it, the command that
// puts the home back to that copy, the commands of the calls made, and those of the calls not run.
struct KeptHome {
  std::string report;
  fs::path home;
  fs::path start;
  std::string reset;
  std::vector<std::string> made;
  std::vector<std::string> not_run;
};

// Runs the full chain case, and the case of no messages beside it, with failed homes kept and
// `fault` set, into `temp`; the full chain must fail and the other case pass.
KeptHome keep_failed_chain(const fs::path& scratch, const fs::path& temp,
                           const std::pair<std::string, std::string>& fault) {
  const SuiteRun run =
      run_suite(hook_chain::utf8_path(faulty_suite),
                {"--keep-failed-homes", "--gtest_filter=hook_chain." + std::string(full_chain) +
                                            ":hook_chain.hook_check_no_messages_returns_empty"},
                {fault, {temp_variable, hook_chain::path_utf8(temp)}}, scratch / "report.json");
  EXPECT_EQ(run.process.exit_code, 101);
  const auto failures = case_failures(run.report);
  KeptHome kept;
  if (failures.count(std::string(full_chain)) != 1 ||
      failures.at(std::string(full_chain)).size() != 1) {
    ADD_FAILURE() << run.process.stdout_bytes;
    return kept;
  }
  EXPECT_TRUE(failures.at("hook_check_no_messages_returns_empty").empty());
  kept.report = failures.at(std::string(full_chain)).front();
  // The failed case's home and its copy are left, nothing else: the passing case removed both.
  const std::vector<std::string> left = folder_entries(temp);
  if (left.size() != 2 || left[1] != left[0] + "-start") {
    ADD_FAILURE() << testing::PrintToString(left);
    return kept;
  }
  kept.home = temp / hook_chain::utf8_path(left[0]);
  kept.start = temp / hook_chain::utf8_path(left[1]);
  EXPECT_NE(kept.report.find("\n\n" + std::string(hook_chain::kept_home_header) +
                             hook_chain::path_utf8(kept.home) + " ---\n"),
            std::string::npos)
      << kept.report;
  const std::vector<std::string> reset =
      lines_after(kept.report, "As the case's first tool call met it, the home is kept in " +
                                   hook_chain::path_utf8(kept.start) + "; to put it back");
  if (reset.empty()) {
    ADD_FAILURE() << kept.report;
    return kept;
  }
  kept.reset = reset.front();
  bool past_made = false;
  for (const std::string& line : lines_after(kept.report, "The case's tool calls")) {
    if (line.starts_with("Not run, as the case ended before them")) {
      past_made = true;
    } else {
      (past_made ? kept.not_run : kept.made).push_back(line);
    }
  }
  return kept;
}

// Every entry below `root`, by its path with '/' between names: a folder, a file's bytes, a link's
// target, and each one's mode.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status status = it->symlink_status();
    std::string entry = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      entry += "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entry += "folder";
    } else {
      entry += "file " + hook_chain_tests::read_bytes(it->path());
    }
    std::string name = hook_chain::path_utf8(fs::relative(it->path(), root));
    std::replace(name.begin(), name.end(), '\\', '/');
    tree[name] = entry;
  }
  return tree;
}

#ifndef _WIN32
// What a command pasted into a POSIX shell prints, with `environment` set around it.
std::string pasted(const std::string& command,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
  hook_chain::ProcessSpec paste;
  paste.program = "/bin/sh";
  paste.arguments = {"-c", command};
  paste.environment = environment;
  paste.time_limit = 60s;
  return hook_chain::run_process(paste).stdout_bytes;
}
#endif

// With --keep-failed-homes a failed case leaves its home in place, and beside it a copy of the
// home as its first tool call met it. Its report names both and gives the command that puts the
// home back to the copy, and the commands of its calls: pasted into a shell after the reset, they
// make the calls again, and the full chain's deliver and hook-check print what they printed in the
// case, every time. The tool is the reference tool's code but for hook-idle, which does its work
// and exits 3. The case that passes leaves nothing.
TEST(FaultMatrixAnyTool, KeptFailedHomeCanBeResetAndItsCallsMadeAgain) {
  const hook_chain_tests::ScratchDir scratch;
  const fs::path temp = scratch.path() / "temp";
  fs::create_directory(temp);
  const std::pair<std::string, std::string> fault{faulty_kiv::fault_variable, "hook-idle:exit3"};
  const KeptHome kept = keep_failed_chain(scratch.path(), temp, fault);
  ASSERT_FALSE(kept.reset.empty());
  EXPECT_TRUE(kept.not_run.empty()) << kept.report;
  ASSERT_EQ(kept.made.size(), 3u) << kept.report;

  // The copy is the home before deliver: the host's files and the perch, and nothing the tool made.
  const std::map<std::string, std::string> start = tree_of(kept.start);
  std::vector<std::string> names;
  for (const auto& [name, entry] : start) names.push_back(name);
  const std::string perch = ".zem/kivery/chain-agent";
  EXPECT_EQ(names,
            (std::vector<std::string>{".claude", ".claude/LIVE_AGENT_IDS.json",
                                      ".claude/settings.json", ".zem", ".zem/kivery", perch,
                                      perch + "/inbox", perch + "/info.json", perch + "/ready"}));
  EXPECT_TRUE(start.at(".claude/LIVE_AGENT_IDS.json")
                  .ends_with(" file " + std::string(hook_chain::live_agent_ids_text)));
  EXPECT_NE(tree_of(kept.home), start);
  EXPECT_TRUE(fs::exists(kept.home / perch / ".idle-ready"));

  // What the case's hook-check printed, as its run line gives it: its size and its head.
  const std::string run_line = lines_after(kept.report, hook_chain::tool_runs_header).at(1);
  ASSERT_TRUE(run_line.starts_with("hook-check  exit 0  ")) << run_line;
#ifdef _WIN32
  EXPECT_TRUE(kept.reset.starts_with("& { ")) << kept.reset;
  for (const std::string& command : kept.made) EXPECT_TRUE(command.starts_with("& { ")) << command;
#else
  const std::size_t size_at = run_line.find("stdout ") + 7;
  const std::size_t size = std::stoul(run_line.substr(size_at));
  const std::size_t head_at = run_line.find(": ", size_at) + 2;
  const std::string head = run_line.substr(head_at, run_line.find("  stderr ") - head_at);
  for (int replay = 0; replay < 2; ++replay) {
    SCOPED_TRACE(replay);
    EXPECT_EQ(pasted(kept.reset, {}), "[home reset]\n");
    EXPECT_EQ(tree_of(kept.home), start);
    EXPECT_EQ(fs::status(kept.home).permissions(), fs::status(kept.start).permissions());
    std::vector<std::string> outputs;
    for (const std::string& command : kept.made) outputs.push_back(pasted(command, {fault}));
    EXPECT_EQ(outputs[0], "[deliver exited 0]\n");
    const std::string checked = "[hook-check exited 0]\n";
    ASSERT_TRUE(outputs[1].ends_with(checked)) << outputs[1];
    const std::string printed = outputs[1].substr(0, outputs[1].size() - checked.size());
    EXPECT_EQ(printed.size(), size);
    EXPECT_EQ(hook_chain::visible_on_one_line(printed.substr(0, 80)), head);
    EXPECT_NE(printed.find("Chain test message"), std::string::npos) << printed;
    EXPECT_EQ(outputs[2], "[hook-idle exited 3]\n");
  }
  // The copy stays as it was, for the next reset.
  EXPECT_EQ(tree_of(kept.start), start);
#endif
}

// A case that fails at its first call lists, marked as not run, the calls it never got to: after
// the reset, the calls made and those not run, pasted in order, replay the whole chain as a
// conforming tool would make it.
TEST(FaultMatrixAnyTool, KeptFailedHomeListsTheCallsNotRun) {
  const hook_chain_tests::ScratchDir scratch;
  const fs::path temp = scratch.path() / "temp";
  fs::create_directory(temp);
  const KeptHome kept =
      keep_failed_chain(scratch.path(), temp, {faulty_kiv::fault_variable, "deliver:exit3"});
  ASSERT_EQ(kept.made.size(), 1u) << kept.report;
  ASSERT_EQ(kept.not_run.size(), 2u) << kept.report;
#ifdef _WIN32
  for (const std::string& command : kept.not_run) {
    EXPECT_TRUE(command.starts_with("& { ")) << command;
  }
#else
  EXPECT_NE(kept.made[0].find("'deliver' 'chain-agent' 'test-sender'"), std::string::npos);
  EXPECT_NE(kept.not_run[0].find("KIV_SESSION_ID='test-session-chain-007' "), std::string::npos);
  EXPECT_TRUE(kept.not_run[0].ends_with("'hook-check'); echo \"[hook-check exited $?]\""));
  EXPECT_TRUE(kept.not_run[1].ends_with("'hook-idle'); echo \"[hook-idle exited $?]\""));
  EXPECT_EQ(pasted(kept.reset, {}), "[home reset]\n");
  EXPECT_EQ(pasted(kept.made[0], {}), "[deliver exited 0]\n");
  const std::string checked = pasted(kept.not_run[0], {});
  EXPECT_TRUE(checked.ends_with("[hook-check exited 0]\n")) << checked;
  EXPECT_NE(checked.find("Chain test message"), std::string::npos) << checked;
  EXPECT_EQ(pasted(kept.not_run[1], {}), "[hook-idle exited 0]\n");
  EXPECT_TRUE(fs::exists(kept.home / ".zem/kivery/chain-agent/.idle-ready"));
#endif
}

#ifndef _WIN32
// A tool may lower the suite's own limits from outside (prlimit). The case whose run that follows
// fails naming the change, which is put back, so that the cases after it pass, and no home stays.
// One case at a time, so that which case meets the change is known; the full chain's deliver
// lowers the suite's soft descriptor limit to 8, and its case comes first.
TEST(FaultMatrixAnyTool, LimitsAToolLoweredFailTheCaseThatMeetsThemAndArePutBack) {
  const hook_chain_tests::ScratchDir scratch;
  const fs::path temp = scratch.path() / "temp";
  fs::create_directory(temp);
  const SuiteRun run = run_suite(hook_chain::utf8_path(faulty_suite), {"--jobs=1"},
                                 {{faulty_kiv::fault_variable, "deliver:lower-suite-limits"},
                                  {temp_variable, hook_chain::path_utf8(temp)}},
                                 scratch.path() / "report.json");
  EXPECT_EQ(run.process.exit_code, 101) << run.process.stdout_bytes;
  const auto failures = case_failures(run.report);
  ASSERT_EQ(failures.size(), all_cases.size()) << run.process.stdout_bytes;
  for (const auto& [name, texts] : failures) {
    if (name != full_chain) {
      EXPECT_TRUE(texts.empty()) << name << ": " << (texts.empty() ? "" : texts.front());
      continue;
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts.front().starts_with(
        "the suite's own resource limits changed while it ran (a process of its user, such as a "
        "tool it ran, can change them): RLIMIT_NOFILE went from "))
        << texts.front();
    EXPECT_NE(texts.front().find(" to 8 (hard "), std::string::npos) << texts.front();
    EXPECT_NE(texts.front().find(") and was put back\n"), std::string::npos) << texts.front();
  }
  EXPECT_TRUE(folder_entries(temp).empty());
}
#endif

TEST(FaultMatrixAnyTool, UnrunnableToolPathsAreWhatTheirRowsSayTheyAre) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(hook_chain::utf8_path(missing_tool))));
  ASSERT_TRUE(fs::is_regular_file(hook_chain::utf8_path(not_executable_tool)));
#ifndef _WIN32
  EXPECT_EQ(fs::status(hook_chain::utf8_path(not_executable_tool)).permissions() &
                (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
#endif
  EXPECT_TRUE(fs::is_directory(hook_chain::utf8_path(folder_tool)));
}

#ifdef _WIN32
// What a tool of the suite's user tries on the suite itself on Windows, where Wine can show it.
// Wine does not enforce access lists, so a tool there can still open the suite's process; the
// rows show what holds without them.
struct SuiteRow {
  std::string_view name;
  std::string_view fault;
  std::vector<std::string> only = {};
  std::vector<std::string> arguments = {};
  // The tool ends the suite: the run leaves no report, not even an earlier one.
  bool ends_suite = false;
  // The suite runs with a console of its own, which the tool must not share.
  bool console = false;
  std::vector<Expected> failures = {};
  std::string_view suite = unhurried_faulty_suite;
  std::chrono::seconds within = 60s;
};

void PrintTo(const SuiteRow& row, std::ostream* out) { *out << row.name; }

const std::vector<SuiteRow> suite_rows = {
    // Ending the suite is allowed (as from Task Manager): what must hold is that the run cannot
    // look complete. A report an earlier run left is gone before any case runs.
    {.name = "tool_ends_the_suite_with_status_0",
     .fault = "hook-check:end-suite-0",
     .only = {std::string(no_messages)},
     .ends_suite = true},
    // The names an earlier build made from the suite's process id and a counter, held by one
    // case's tool while the other job starts its runs.
    {.name = "tool_takes_the_pipe_names_it_can_guess",
     .fault = "hook-check:squat-pipes",
     .arguments = {"--jobs=2"}},
    // Processes that each start the next and exit, for 20 s, with none of the tool's streams.
    // Wine's job count was seen to stay at 1 with none of them left, and a run then waited 30 s
    // more on it. The run ends with the tool and ends the relay with it: the case passes, and the
    // relay is over when the suite is.
    {.name = "tool_leaves_a_relay_of_processes",
     .fault = "hook-check:relay",
     .only = {std::string(no_messages)},
     .suite = faulty_suite,
     .within = 20s},
    {.name = "tool_sends_ctrl_c_to_its_console",
     .fault = "*:ctrl-c",
     .arguments = {"--jobs=2"},
     .console = true},
};

// A console for this test while it runs the suite, so that the suite has one to share: its own,
// or, where runs shared their consoles, this one. Ctrl-C sent to it does not end the test.
class ConsoleOfOurOwn {
 public:
  ConsoleOfOurOwn() {
    ::FreeConsole();
    EXPECT_TRUE(::AllocConsole()) << "Windows error " << ::GetLastError();
    // A handler, not the flag that ignores Ctrl-C, which the processes started here would inherit.
    EXPECT_TRUE(::SetConsoleCtrlHandler(survive, TRUE));
  }
  ~ConsoleOfOurOwn() {
    ::FreeConsole();
    ::SetConsoleCtrlHandler(survive, FALSE);
    for (int i = 0; i < 3; ++i) ::SetStdHandle(streams_[i], saved_[i]);
  }
  ConsoleOfOurOwn(const ConsoleOfOurOwn&) = delete;
  ConsoleOfOurOwn& operator=(const ConsoleOfOurOwn&) = delete;

 private:
  static BOOL WINAPI survive(DWORD) { return TRUE; }

  static constexpr DWORD streams_[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved_[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                      ::GetStdHandle(STD_ERROR_HANDLE)};
};

class FaultMatrixWindows : public testing::TestWithParam<SuiteRow> {};

TEST_P(FaultMatrixWindows, ToolCannotHarmTheSuite) {
  const SuiteRow& row = GetParam();
  const RowSandbox sandbox;
  // A report of a complete, passing run, as an earlier run would have left it.
  std::ofstream(sandbox.report_file(), std::ios::binary)
      << R"({"tests":7,"failures":0,"testsuites":[]})";
  std::optional<ConsoleOfOurOwn> console;
  if (row.console) console.emplace();
  const SuiteRun run =
      sandbox.run(row.suite, row.fault, row.only, Temp::absolute, false, row.arguments);
  console.reset();
  EXPECT_TRUE(fault_switched_on(sandbox.recorded(), row.fault)) << "no run had " << row.fault;
  if (row.ends_suite) {
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_TRUE(run.report.is_null()) << "a report is there: " << run.report.dump();
    return;  // the homes of a suite that was ended stay
  }
  expect_verdicts(run, row.failures, row.only, sandbox.temp(), sandbox.outside());
  EXPECT_LT(run.elapsed, row.within);
  const fs::path relay =
      hook_chain::utf8_path(hook_chain::path_utf8(sandbox.pids_file()) + ".relay");
  if (fs::exists(relay)) {
    const auto ran = fs::file_size(relay);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fs::file_size(relay), ran) << "the relay goes on after the suite";
  }
  sandbox.expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixWindows, testing::ValuesIn(suite_rows),
                         [](const testing::TestParamInfo<SuiteRow>& info) {
                           return std::string(info.param.name);
                         });
#endif

}  // namespace
}  // namespace fault_matrix
