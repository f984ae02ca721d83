/*
 * Turns the build's macros into constants and joins them into one identifying text.
 */
#include "version.hpp"

namespace hook_chain {

const std::string_view suite_version = HOOK_CHAIN_VERSION;
const std::string_view suite_commit = HOOK_CHAIN_COMMIT;
const bool suite_tree_changed = HOOK_CHAIN_TREE_CHANGED != 0;

std::string suite_identity() {
  std::string identity(suite_version);
  // With no commit to compare against, the local-changes flag goes unreported too.
  if (suite_commit.empty()) return identity;
  identity += " (";
  identity += suite_commit;
  identity += suite_tree_changed ? ", with local changes)" : ")";
  return identity;
}

}  // namespace hook_chain
