// Compact JSON text: no white space between tokens, members in insertion order, non-ASCII as
// UTF-8, control characters escaped, no line break at the end.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace hook_chain {

inline std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hook_chain
