// What faulty_kiv and the fault matrix agree on: the environment variables that switch a fault on
// and collect evidence of it, and the byte pattern of the flood fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace faulty_kiv {

// "<subcommand>:<fault>", or "*:<fault>" for every subcommand, or several of them separated by
// commas (a run takes the first that names its subcommand); unset or empty: no fault.
inline constexpr const char* fault_variable = "KIV_FAULT";
// A file every run appends "<pid> <subcommand> <fault or ->" to. A fault that leaves a process
// running adds "<pid> background" for it ("<pid> unkillable" for one its user cannot end), and one
// that leaves something in the home adds "<pid> left <path>".
inline constexpr const char* pids_variable = "KIV_FAULT_PIDS";
// The outside folder the symlink fault links to from the home.
inline constexpr const char* target_variable = "KIV_FAULT_TARGET";
// The set-user-ID copy of setuid_sleeper, owned by the superuser, that the unkillable fault starts.
inline constexpr const char* unkillable_variable = "KIV_FAULT_UNKILLABLE";

// What the tool records in the pids file for a process a fault leaves behind, and before the
// path of what it leaves in the home.
inline constexpr std::string_view background_role = "background";
inline constexpr std::string_view left_role = "left ";
// What it records for the process of the unkillable fault: the superuser who made the program
// ends it.
inline constexpr std::string_view unkillable_role = "unkillable";

// The slow fault waits this long before it does its work.
inline constexpr std::chrono::seconds slow_start{5};

// The flood fault writes flood_bytes to each of standard output and standard error, alternating
// between them every flood_chunk_bytes, before the real work.
inline constexpr std::size_t flood_bytes = std::size_t{16} << 20;
inline constexpr std::size_t flood_chunk_bytes = std::size_t{64} << 10;

// One stream's flood: lines of 16 bytes, the stream's tag ('o' or 'e'), the line number in 14
// zero-padded digits and a line feed, so that a lost, doubled or misplaced chunk shows.
inline std::string flood_text(char tag) {
  constexpr std::size_t line_bytes = 16;
  std::string text(flood_bytes, '\n');
  for (std::size_t line = 0; line < flood_bytes / line_bytes; ++line) {
    char* at = text.data() + line * line_bytes;
    at[0] = tag;
    std::size_t number = line;
    for (std::size_t digit = 14; digit > 0; --digit) {
      at[digit] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
  }
  return text;
}

}  // namespace faulty_kiv
