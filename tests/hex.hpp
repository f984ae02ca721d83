// Bytes as lower-case hexadecimal, two digits each: how echo_child reports what it read and how
// the tests write what they expect it to have read.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain_tests {

inline std::string to_hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace hook_chain_tests
