// The version of this suite, as the top-level project() names it.
#pragma once

#include <string_view>

namespace hook_chain {

extern const std::string_view suite_version;

}  // namespace hook_chain
