/*
 * Does nothing on Windows; the empty text means no limit changed.
 */
#include "self_guard.hpp"

namespace hook_chain {

void close_suite_to_tools() noexcept {}

void note_own_limits() {}

std::string put_back_own_limits() { return {}; }

}  // namespace hook_chain
