// prepare_homes <folder>: lays out, below <folder>, the seven homes the suite's cases build
// before their first tool run, so that a plain script can issue the same tool invocations
// without the suite around them. Each home is named after its case.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>

#include "check.hpp"
#include "fixtures/files.hpp"
#include "fixtures/home.hpp"
#include "fixtures/inbox.hpp"
#include "fixtures/spool.hpp"
#include "tool/contract.hpp"

namespace hook_chain {

// The settings file records this path; the plain invocations take theirs from the command line.
const std::string_view tool_path = "/usr/local/bin/kiv";
const std::chrono::seconds run_time_limit{0};
const std::uint32_t run_output_limit_mib{0};

namespace {

std::filesystem::path make_home(const std::filesystem::path& root, const char* name) {
  const auto home = root / name;
  std::filesystem::create_directories(home / ".claude");
  write_file(home / ".claude" / "settings.json", settings_text(settings_path()));
  write_file(home / ".claude" / "LIVE_AGENT_IDS.json", live_agent_ids_text);
  return home;
}

void prepare(const std::filesystem::path& root) {
  create_perch(make_home(root, "no_messages"), "empty-agent", "test-session-empty-001");

  const auto drain = create_perch(make_home(root, "drain"), "msg-agent", "test-session-msg-002");
  {
    const SpoolConnection connection = open_spool(spool_path(drain));
    create_spool_schema(connection);
    seed_pending_message(connection);
  }
  write_file(drain / names::has_messages, "");

  const auto clears =
      create_perch(make_home(root, "clears_idle"), "idle-agent", "test-session-idle-003");
  write_file(clears / names::idle_ready, "");

  create_perch(make_home(root, "sets_idle"), "idle-set-agent", "test-session-idle-004");

  const auto leaves = create_perch(make_home(root, "leaves_messages"), "idle-drain-agent",
                                   "test-session-idle-drain-005");
  write_file(leaves / names::inbox / inbox_message_name(std::chrono::system_clock::now()),
             late_message_text);

  create_perch(make_home(root, "cache"), "cache-agent", "test-session-cache-006");
  create_perch(make_home(root, "chain"), "chain-agent", "test-session-chain-007");
}

}  // namespace
}  // namespace hook_chain

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: prepare_homes <folder>\n";
    return 2;
  }
  try {
    hook_chain::prepare(argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "prepare_homes: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
