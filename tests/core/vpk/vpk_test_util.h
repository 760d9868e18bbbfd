#pragma once
// Helpers shared by the VPK tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/path_text.h"
#include "platform/platform.h"

namespace korvalinde::vpk::testing {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) { return fs::path(KORVALINDE_FIXTURES_DIR) / "vpk" / name; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Every regular file below `root`: relative path ("/"-separated) → content.
// Folders appear as "dir/" → "<dir>" so that empty folders count too.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = path_to_utf8(entry.path().lexically_relative(root));
    if (kWindowsPathRules) std::replace(rel.begin(), rel.end(), '\\', '/');
    if (entry.is_symlink()) {
      tree[rel] = "<link>";
    } else if (entry.is_directory()) {
      tree[rel + "/"] = "<dir>";
    } else {
      tree[rel] = read_file(entry.path());
    }
  }
  return tree;
}

// A "/"-separated relative name as the file system keeps it: Windows drops
// the dots and spaces that end a component, so "README. " is created as
// "README" there.
inline std::string as_created(const std::string& name) {
  if (!kWindowsPathRules) return name;
  std::string kept;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    component.erase(component.find_last_not_of(". ") + 1);
    kept += component;
    if (end < name.size()) kept += '/';
    start = end + 1;
  }
  return kept;
}

// The system's text for a missing file (ENOENT and ERROR_FILE_NOT_FOUND are both 2).
inline std::string missing_file_text() { return os_error_text(2); }

// Copies a fixture archive into `folder` under `name` and returns its path.
inline fs::path place_fixture(const std::string& fixture_name, const fs::path& folder, const std::string& name) {
  const fs::path target = folder / name;
  fs::create_directories(folder);
  fs::copy_file(fixture(fixture_name), target, fs::copy_options::overwrite_existing);
  return target;
}

// Bytes from a hex string ("34 12 aa 55 …"; spaces ignored).
inline std::string hex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

}  // namespace korvalinde::vpk::testing
