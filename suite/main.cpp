// hook_chain: runs the seven hook-chain cases against the kiv tool this build was pointed at.
// --jobs=N runs up to N cases at once (default: the logical processors; 1 runs them one after
// another); --keep-failed-homes keeps the home of each failed case and prints the commands that
// make its tool calls again. Every other option is GoogleTest's (--gtest_filter,
// --gtest_list_tests, --gtest_output, ...).
// Exit status: 0 when every selected case passed, 101 when any failed, when the filter selected no
// case, or when the command line was not understood; --help and --version print and exit 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "case_notes.hpp"
#include "parallel_runner.hpp"
#include "registry.hpp"
#include "self_guard.hpp"
#include "tool/contract.hpp"
#include "tool/process.hpp"
#include "version.hpp"

namespace {

constexpr int status_failed = 101;

constexpr const char* usage =
    "usage: hook_chain [--jobs=N] [--keep-failed-homes] [--version] [--gtest_filter=PATTERN] "
    "[--gtest_list_tests] [--gtest_output=xml:FILE] [other --gtest_* options]\n";

constexpr const char* help =
    "\n"
    "Runs the hook-chain cases against the kiv tool this build names, each in a home of its own.\n"
    "\n"
    "  --jobs=N                 run up to N cases at once (default: the logical processors;\n"
    "                           1 runs them one after another)\n"
    "  --keep-failed-homes      leave the home of each failed case in place; its report names\n"
    "                           it and gives the commands that make the case's tool calls\n"
    "                           again by hand against it\n"
    "  --version                print the version, the kiv tool and the limits of each run\n"
    "  --gtest_list_tests       list the cases\n"
    "  --gtest_filter=PATTERN   run the cases whose full names match, such as\n"
    "                           hook_chain.hook_idle_* (':' separates patterns, '-' starts\n"
    "                           those to leave out)\n"
    "  --gtest_output=xml:FILE  write a JUnit XML report too (json:FILE for JSON)\n"
    "  --gtest_help             GoogleTest's other options (--gtest_repeat, --gtest_shuffle,\n"
    "                           --gtest_fail_fast, ...)\n"
    "\n"
    "Exit status: 0 when every selected case passed; 101 when any failed, when the filter\n"
    "selected no case, or when the command line was not understood.\n";

// "64 MiB", or "none" when a run's output is not limited.
std::string output_limit_text() {
  const std::uint32_t limit = hook_chain::run_output_limit_mib;
  return limit == 0 ? "none" : std::to_string(limit) + " MiB";
}

// Takes every `flag` out of the arguments, before GoogleTest sees them; true when there was one.
bool take_flag(int& argc, char** argv, std::string_view flag) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == flag) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

bool asks_for_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") return true;
  }
  return false;
}

// What a build fixed: the tool it drives and the limits of each run.
void print_version(std::ostream& out) {
  out << "hook_chain " << hook_chain::suite_version << "\nkiv tool: " << hook_chain::tool_path
      << "\ntime limit per run: " << hook_chain::run_time_limit.count()
      << " s\noutput limit per stream: " << output_limit_text()
      << "\nhow a run's processes end: " << hook_chain::run_end_mechanism() << "\n";
}

// Names the suite and the tool a verdict is about, on the console and in the XML and JSON reports.
class ToolRecord : public testing::Environment {
 public:
  void SetUp() override {
    testing::Test::RecordProperty("hook_chain_version", std::string(hook_chain::suite_version));
    testing::Test::RecordProperty("kiv_tool", std::string(hook_chain::tool_path));
    testing::Test::RecordProperty("run_time_limit",
                                  std::to_string(hook_chain::run_time_limit.count()) + " s");
    testing::Test::RecordProperty("run_output_limit", output_limit_text());
  }
};

// A report file that --gtest_output names is removed before any case runs: GoogleTest writes it
// only when the run ends, so a run that ended early leaves none, never an earlier run's.
bool remove_earlier_report() {
  const std::string output = GTEST_FLAG_GET(output);  // "xml", "xml:FILE", "json:FOLDER/", ...
  if (output.empty()) return true;
  const std::size_t colon = output.find(':');
  const std::string file =
      colon == std::string::npos ? "test_detail." + output : output.substr(colon + 1);
  // For a folder GoogleTest makes a name no earlier file has.
  if (file.empty() || file.back() == '/' || file.back() == '\\') return true;
  std::error_code error;
  std::filesystem::remove(std::filesystem::path(file), error);
  if (!error) return true;
  std::cerr << "hook_chain: cannot remove the earlier report " << file << ": " << error.message()
            << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  hook_chain::close_suite_to_tools();
  const hook_chain::JobsOption jobs = hook_chain::take_jobs_option(argc, argv);
  if (!jobs.error.empty()) {
    std::cerr << "hook_chain: " << jobs.error << "; " << usage;
    return status_failed;
  }
  hook_chain::set_keep_failed_homes(take_flag(argc, argv, "--keep-failed-homes"));
  if (hook_chain::asks_for_help(argc, argv)) {
    std::cout << usage << help;
    return 0;
  }
  if (asks_for_version(argc, argv)) {
    print_version(std::cout);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "--gtest_help") return 0;  // GoogleTest's help
  if (argc > 1) {
    std::cerr << "hook_chain: unknown argument '" << argv[1] << "'; " << usage;
    return status_failed;
  }
  // A tool that closes its standard input early must not end the suite through SIGPIPE; the
  // write then fails with EPIPE and the run goes on.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (!remove_earlier_report()) return status_failed;
  hook_chain::register_cases(hook_chain::hook_chain_cases());
  if (!GTEST_FLAG_GET(list_tests)) {
    std::cout << "hook_chain " << hook_chain::suite_version << ": kiv tool "
              << hook_chain::tool_path << ", time limit per run "
              << hook_chain::run_time_limit.count() << " s, output limit per stream "
              << output_limit_text() << ", how runs end: " << hook_chain::run_end_mechanism()
              << "\n";
    testing::AddGlobalTestEnvironment(new ToolRecord);
  }
  return hook_chain::run_all_cases(jobs.jobs) == 0 ? 0 : status_failed;
}
