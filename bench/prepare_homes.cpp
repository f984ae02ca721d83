// prepare_homes <folder>: lays out, below <folder>, the seven homes the suite's cases build
// before their first tool run, so that a tool can be run by hand, or by a plain script, on what
// the cases hand it. Each home is named after its case; their settings.json names the tool this
// build's hook_chain drives (the generated tool_config.cpp beside this program).
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "check.hpp"
#include "fixtures/files.hpp"
#include "fixtures/home.hpp"
#include "fixtures/inbox.hpp"
#include "fixtures/spool.hpp"
#include "fixtures/system.hpp"
#include "tool/contract.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

// A home made afresh: one left from an earlier call would add a second spool row and a second
// inbox message to what the cases seed.
std::filesystem::path make_home(const std::filesystem::path& root, const char* name) {
  const auto home = root / name;
  if (std::filesystem::exists(home)) {
    throw std::runtime_error(path_utf8(home) + " exists already; give a new or empty folder");
  }
  std::filesystem::create_directories(home / ".claude");
  write_file(home / ".claude" / "settings.json", settings_text(settings_path()));
  write_file(home / ".claude" / "LIVE_AGENT_IDS.json", live_agent_ids_text);
  return home;
}

void prepare(const std::filesystem::path& root) {
  create_perch(make_home(root, "hook_check_no_messages_returns_empty"), "empty-agent",
               "test-session-empty-001");

  const auto drain = create_perch(make_home(root, "hook_check_drains_pending_message"), "msg-agent",
                                  "test-session-msg-002");
  {
    const SpoolConnection connection = open_spool(spool_path(drain));
    create_spool_schema(connection);
    seed_pending_message(connection);
  }
  write_file(drain / names::has_messages, "");

  const auto clears = create_perch(make_home(root, "hook_check_clears_idle_ready"), "idle-agent",
                                   "test-session-idle-003");
  write_file(clears / names::idle_ready, "");

  create_perch(make_home(root, "hook_idle_sets_idle_ready"), "idle-set-agent",
               "test-session-idle-004");

  const auto leaves = create_perch(make_home(root, "hook_idle_leaves_messages_for_poll"),
                                   "idle-drain-agent", "test-session-idle-drain-005");
  write_file(leaves / names::inbox / inbox_message_name(precise_now()), late_message_text);

  create_perch(make_home(root, "session_cache_populated_on_lookup"), "cache-agent",
               "test-session-cache-006");
  create_perch(make_home(root, "full_hook_chain_deliver_check_idle"), "chain-agent",
               "test-session-chain-007");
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
