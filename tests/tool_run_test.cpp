/*
 * Checks tool runs from end to end by starting a real child and comparing what it reports or
 * writes with what the caller passed. The fixture supplies a scratch home and clears the child's
 * settings; a test then sets ECHO_CHILD_MODE where it wants certain output, a crash, a delay or a
 * flood. The first tests read the child's JSON report, the next ones the decoded output or the
 * text of the failed case. Outside Windows, a last test writes scripts, tries to start them and
 * compares the hint given for each.
 */
#include "tool/tool_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "test_support.hpp"
#include "test_system.hpp"
#include "tool/payload.hpp"
#include "tool/process.hpp"
#include "tool/start_hint.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using hook_chain::HookRun;

std::string hex_of(const std::string& text) { return to_hex(text); }

// Each tool run here starts echo_child, the test build's tool, in its default reporting mode.
class ToolRunTest : public testing::Test {
 protected:
  ScratchDir home_;
  // Both variables are unset for each test, so values from the shell that started the suite cannot
  // change what the child does or reports. A test that needs another mode declares its own
  // ScopedEnv after this one.
  ScopedEnv mode_{"ECHO_CHILD_MODE", std::nullopt};
  ScopedEnv listed_{"ECHO_CHILD_ENV", std::nullopt};
};

TEST_F(ToolRunTest, HooksGetSubcommandHomeSessionAndPayload) {
  // The hook's own session id replaces one the test process happens to have.
  const ScopedEnv outer("KIV_SESSION_ID", "outer-session");
  // Both hooks take the same arguments and differ in subcommand and payload, so one loop covers
  // them. The payload functions build the expected input, which ties this test to what is sent and
  // not to the payload's exact wording.
  const struct {
    std::string_view subcommand;
    std::function<HookRun(const fs::path&, std::string_view)> run;
    std::function<std::string(std::string_view)> payload;
  } hooks[] = {
      {"hook-check", hook_chain::run_hook_check, hook_chain::hook_check_payload},
      {"hook-idle", hook_chain::run_hook_idle, hook_chain::hook_idle_payload},
  };
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook.subcommand);
    // The quotes and the space in the session id show that it reaches the environment unchanged,
    // while the payload may have to escape it.
    const HookRun run = hook.run(home_.path(), "session \"7\"");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    const nlohmann::json report = parse_report(run.stdout_text);
    // This list becomes a JSON array of two strings. The list of name and value pairs below
    // becomes an object instead, whose comparison does not depend on the order of the names.
    EXPECT_EQ(report["argv"], nlohmann::json({echo_child().string(), hook.subcommand}));
    EXPECT_EQ(report["env"], nlohmann::json({{"HOME", home_.path().string()},
                                             {"USERPROFILE", home_.path().string()},
                                             {"ZEM_HOME", (home_.path() / ".zem").string()},
                                             {"KIV_SESSION_ID", "session \"7\""}}));
    EXPECT_EQ(report["stdin"], hex_of(hook.payload("session \"7\"")));
  }
}

TEST_F(ToolRunTest, DeliverPassesAgentSenderAndBodyAndLeavesSessionIdAlone) {
  // The s suffix keeps the whole body: taken as a plain C string it would end before the zero
  // byte. The two bytes after the comma are one UTF-8 character, and the report gives input in hex
  // so that all of them can be compared.
  const std::string body = "line one\nzero \0 byte, \xC3\xA9\n"s;
  const struct {
    std::string_view name;
    std::optional<std::string> outer;
    // A nullptr here becomes JSON null, which the report holds for a variable the child does not
    // have. Unlike the hooks, deliver is expected to pass on the outer value, or its absence, as
    // it is.
    nlohmann::json seen;
  } cases[] = {
      {"test process without a session id", std::nullopt, nullptr},
      {"test process with a session id", "outer-session", "outer-session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv outer("KIV_SESSION_ID", c.outer);
    const HookRun run = hook_chain::run_deliver(home_.path(), "chain-agent", "test-sender", body);
    EXPECT_EQ(run.exit_code, 0);
    const nlohmann::json report = parse_report(run.stdout_text);
    EXPECT_EQ(report["argv"],
              nlohmann::json({echo_child().string(), "deliver", "chain-agent", "test-sender"}));
    EXPECT_EQ(report["env"], nlohmann::json({{"HOME", home_.path().string()},
                                             {"USERPROFILE", home_.path().string()},
                                             {"ZEM_HOME", (home_.path() / ".zem").string()},
                                             {"KIV_SESSION_ID", c.seen}}));
    EXPECT_EQ(report["stdin"], hex_of(body));
  }
}

TEST_F(ToolRunTest, OutputIsDecodedWithReplacementAndExitCodeKept) {
  // The hex digits in a mode are the bytes the child writes. 61 ff 62 c0 af decodes to a, one
  // replacement, b and two replacements, since c0 and af are each invalid alone; e2 82 is a single
  // cut-off character and gives one replacement. The crash case shows that output written before
  // the crash is kept.
  const struct {
    std::string_view mode;
    std::string_view stdout_text;
    std::string_view stderr_text;
    int exit_code;
  } cases[] = {
      {"out=61ff62c0af,err=e282,exit=7", "a\uFFFDb\uFFFD\uFFFD", "\uFFFD", 7},
      {"out=f09f9880,err=6e6f,crash", "\U0001F600", "no", crash_exit_code},
      {"exit=0", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const ScopedEnv mode("ECHO_CHILD_MODE", std::string(c.mode));
    const HookRun run = hook_chain::run_hook_check(home_.path(), "s");
    EXPECT_EQ(run.stdout_text, c.stdout_text);
    EXPECT_EQ(run.stderr_text, c.stderr_text);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

TEST_F(ToolRunTest, RunOverTheTimeLimitFailsTheCase) {
  // The test build's limit is 3 s.
  const ScopedEnv mode("ECHO_CHILD_MODE", "grandchild=20000");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(case_failure([&] { hook_chain::run_deliver(home_.path(), "a", "b", "body"); }),
            "deliver did not finish within 3 s");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the run was given its full limit; the upper one leaves 5 s for
  // ending it on a busy machine, yet fails if the caller goes on waiting long after the limit.
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 8s);
}

// Each stream is flooded in turn, because the message has to name the one that went over.
TEST_F(ToolRunTest, RunOverTheOutputLimitFailsTheCaseWithStreamAndLimit) {
  // The test build's limit is 1 MiB per stream.
  const struct {
    std::string_view mode;
    std::string_view report;
  } cases[] = {
      {"flood=out", "hook-check wrote more than 1 MiB to standard output"},
      {"flood=err", "hook-check wrote more than 1 MiB to standard error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const ScopedEnv mode("ECHO_CHILD_MODE", std::string(c.mode));
    EXPECT_EQ(case_failure([&] { hook_chain::run_hook_check(home_.path(), "s"); }), c.report);
  }
}

#ifndef _WIN32
// A script the system cannot start gets the likely reason; one it starts gets none. Each script
// is started for real first, so that every hint follows a start that failed.
TEST(StartFailureHint, NamesAMissingRunBitTheScriptsInterpreterAndACarriageReturn) {
  const ScratchDir scratch;
  const fs::path folder = scratch.path();
  const std::string not_executable = (folder / "interp").string();
  std::ofstream(folder / "interp") << "#!/bin/sh\nexit 0\n";
  // Without a run bit the system refuses this interpreter even to the superuser, so the case below
  // holds whoever runs the test.
  fs::permissions(folder / "interp", fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    std::string_view name;
    std::string first_line;
    bool starts;
    std::string hint;
    // Cases that leave this out get mode 0700 from the default initializer, so that their script
    // is runnable and only its first line can stop it. The first case sets 0640 instead.
    fs::perms mode = fs::perms::owner_all;
  } cases[] = {
      {"no run bit", "#!/bin/sh\n", false,
       "; the file is not executable (no run bit is set): chmod +x " + (folder / "script").string(),
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"CRLF, interpreter there without the carriage return", "#!/bin/sh\r\n", false,
       "; the script's #! line ends in a carriage return (CRLF line endings), so the system looks "
       "for the interpreter \"/bin/sh\u240D\", which does not exist: save the script with LF line "
       "endings"},
      {"CRLF, interpreter missing either way", "#!/nonexistent/interp\r\n", false,
       "; the script's #! line ends in a carriage return (CRLF line endings), so the system looks "
       "for the interpreter \"/nonexistent/interp\u240D\", which does not exist; without the "
       "carriage return, \"/nonexistent/interp\" does not exist"},
      {"interpreter missing, after a space, with an argument", "#! /nonexistent/interp -x\n", false,
       "; the script's #! line names the interpreter \"/nonexistent/interp\", which does "
       "not exist"},
      {"interpreter not executable", "#!" + not_executable + "\n", false,
       "; the script's #! line names the interpreter \"" + not_executable +
           "\", which is not executable"},
      {"interpreter a folder", "#!" + folder.string() + "\n", false,
       "; the script's #! line names the interpreter \"" + folder.string() +
           "\", which is a folder"},
      // The carriage return is env's argument here: the script starts, and env fails in it.
      {"CRLF after an argument", "#!/usr/bin/env sh\r\n", true, ""},
      {"interpreter runnable", "#!/bin/sh\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = folder / "script";
    // The temporary stream closes at the end of this statement, before the start; a script still
    // open for writing can be refused as busy. All cases reuse one path, so the old text is cut
    // off and the mode is set anew each time.
    std::ofstream(script, std::ios::binary | std::ios::trunc) << c.first_line << "exit 0\n";
    fs::permissions(script, c.mode);
    hook_chain::ProcessSpec request;
    request.program = script;
    std::optional<hook_chain::RunEnd> failed;
    try {
      hook_chain::run_process(request);
    } catch (const hook_chain::ProcessError& error) {
      failed = error.end();
    }
    // If run_process returns, failed stays empty and equals no RunEnd value. A run that started
    // but ended in another kind of ProcessError also counts as started here.
    EXPECT_EQ(failed == hook_chain::RunEnd::not_started, !c.starts);
    EXPECT_EQ(hook_chain::start_failure_hint(script), c.hint);
  }
  // The chmod line can be pasted: a path a shell would split or expand is quoted.
  const fs::path quoted = folder / "it's a tool";
  // A newly created file has no run bit, so no permissions call is needed to get the chmod hint.
  std::ofstream(quoted) << "#!/bin/sh\n";
  // Within single quotes a shell takes everything literally except the quote itself, so the
  // apostrophe closes the quoted part, follows as an escaped quote and opens a new part.
  EXPECT_EQ(hook_chain::start_failure_hint(quoted),
            "; the file is not executable (no run bit is set): chmod +x '" + folder.string() +
                "/it'\\''s a tool'");
  EXPECT_EQ(hook_chain::start_failure_hint(folder), "; it is a folder, not a program");
  // No script, no file: nothing to say beyond the system's text.
  std::ofstream(folder / "plain", std::ios::binary) << "\x7F"
                                                       "ELF";
  // With the run bits set, a missing one cannot be the reason, and the file does not begin with
  // #!, so no hint applies.
  fs::permissions(folder / "plain", fs::perms::owner_all);
  EXPECT_EQ(hook_chain::start_failure_hint(folder / "plain"), "");
  EXPECT_EQ(hook_chain::start_failure_hint(folder / "missing"), "");
  // A FIFO is not opened: reading it would wait for a writer for good.
  make_fifo(folder / "fifo");
  EXPECT_EQ(hook_chain::start_failure_hint(folder / "fifo"), "");
}
#endif

}  // namespace
}  // namespace hook_chain_tests
