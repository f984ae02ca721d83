// The version of this suite, as the top-level project() names it, and the commit it was built
// from, as git named it when the build was configured.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

extern const std::string_view suite_version;  // "1.1.0"
// The short hash of the commit ("7a75f68"); empty when the build had no git checkout to ask.
extern const std::string_view suite_commit;
// Whether the tracked files differed from that commit when the build was configured.
extern const bool suite_tree_changed;

// What names this build wherever it judges a tool: "1.1.0 (7a75f68)", "1.1.0 (7a75f68, with local
// changes)", or "1.1.0" without a commit.
std::string suite_identity();

}  // namespace hook_chain
