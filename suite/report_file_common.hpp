// What both platforms' report_file parts share: the name of the file a report is written into
// before it takes the report's place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <random>

namespace hook_chain {

// ".<name>.<6 random letters or digits>.partial" beside `target`: hidden where a leading dot
// hides, and plainly no finished report. A long name is cut, so that the whole stays within the
// 255 characters a folder entry may have.
inline std::filesystem::path partial_path(const std::filesystem::path& target) {
  using String = std::filesystem::path::string_type;
  using Char = String::value_type;
  constexpr std::size_t kept = 128;
  String name = target.filename().native();
  if (name.size() > kept) name.resize(kept);
  constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  String partial(1, Char('.'));
  partial += name;
  partial += Char('.');
  for (int i = 0; i < 6; ++i) partial += Char(letters[pick(random)]);
  for (const char c : {'.', 'p', 'a', 'r', 't', 'i', 'a', 'l'}) partial += Char(c);
  return target.parent_path() / partial;
}

}  // namespace hook_chain
