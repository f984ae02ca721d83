// The tool the test builds drive: echo_child, which reports how it was started. Its folder name
// holds a backslash so that the settings path's slash conversion has something to convert.
#include "echo_child_path.hpp"
#include "tool/contract.hpp"

namespace hook_chain {

const std::string_view tool_path = hook_chain_tests::echo_child_path;
const std::chrono::seconds run_time_limit{3};
const std::uint32_t run_output_limit_mib{1};

}  // namespace hook_chain
