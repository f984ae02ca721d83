#include "version.hpp"

namespace hook_chain {

const std::string_view suite_version = HOOK_CHAIN_VERSION;

}  // namespace hook_chain
