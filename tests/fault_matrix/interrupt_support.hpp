// What the interrupt tests of both platforms read after a suite was interrupted: the tool's pids
// file and the XML report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fault_matrix {

// A file's text; empty when there is no such file.
inline std::string text_of(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), {});
}

// The first field of each line of the tool's pids file: every process it recorded.
inline std::vector<std::uint32_t> recorded_pids(const std::filesystem::path& file) {
  std::vector<std::uint32_t> pids;
  std::ifstream stream(file);
  for (std::string line; std::getline(stream, line);) {
    pids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
  }
  return pids;
}

// The element of the test case `name` in a GoogleTest XML report, or an empty text.
inline std::string testcase_element(const std::string& xml, const std::string& name) {
  const std::size_t start = xml.find("<testcase name=\"" + name + "\"");
  if (start == std::string::npos) return {};
  const std::size_t next = xml.find("<testcase ", start + 1);
  return xml.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

}  // namespace fault_matrix
