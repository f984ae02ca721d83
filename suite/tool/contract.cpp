/*
 * Respells the tool's path for settings in a copy, leaving tool_path unchanged.
 */
#include "contract.hpp"

#include <algorithm>

namespace hook_chain {

std::string settings_path() {
  std::string path(tool_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace hook_chain
