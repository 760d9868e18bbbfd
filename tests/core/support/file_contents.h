#pragma once
// Reading back what a test wrote: one file, or a whole folder.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace korvalinde::testing {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every regular file under `folder` (relative path → content), so that
// "unchanged" can be compared whole.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
  }
  return files;
}

}  // namespace korvalinde::testing
