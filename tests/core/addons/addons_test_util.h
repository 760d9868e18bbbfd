/*
 * Builds the inputs the add-on tests share: paths into the fixtures folder, whole-file reads and
 * writes, and VPK archives put together in memory. write_vpk groups the given files by extension,
 * then folder, then name. It writes one record per file pointing into a data blob that follows the
 * tree, puts a version-1 header holding the tree's size in front, and saves the result through
 * write_file, which creates any missing parent folders.
 */
#pragma once
// Helpers shared by the add-on tests: fixture files, small archives written
// with CRCs, and a game folder laid out like the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vpk/archive.h"
#include "vpk/format.h"

namespace korvalinde::addons::testing {

namespace fs = std::filesystem;

// KORVALINDE_SOURCE_DIR must be defined at build time; the path is only built, not checked, so a
// missing fixture shows up later as empty content from read_file.
inline fs::path fixture(const std::string& name) {
  return fs::path(KORVALINDE_SOURCE_DIR) / "tests" / "core" / "addons" / "fixtures" / name;
}

// A file that cannot be opened leaves the stream failed, so the iterator range is empty and the
// result is "" rather than an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates any existing file. The ASSERT inside this void helper returns only from the helper, so
// a caller that must stop on a failed write has to check for it itself.
inline void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// One archive member to pack: its path inside the archive and its exact bytes.
struct VpkFile {
  std::string path;  // "/"-separated
  std::string content;
};

// A version-1 single-file archive whose records carry each file's CRC-32
// (as the game's own tools write them), or 0 without `with_crc`.
inline void write_vpk(const fs::path& target, const std::vector<VpkFile>& files, bool with_crc = true) {
  // Keeps the file's index so its content can be fetched in tree order later, after sorting.
  struct Placed {
    std::string name;
    std::size_t index;
  };
  // Extension, then folder, then name, as the tree is laid out; std::map sorts both levels, so
  // records come out in sorted extension and folder order while names keep input order.
  std::map<std::string, std::map<std::string, std::vector<Placed>>> tree;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    const std::size_t slash = path.rfind('/');
    // A file at the archive root gets the folder " ", and a name without a dot gets the extension
    // " ". For example, "models/a.mdl" becomes ext "mdl", folder "models", name "a".
    const std::string dir = slash == std::string::npos ? " " : path.substr(0, slash);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    const std::string ext = dot == std::string::npos ? " " : file.substr(dot + 1);
    tree[ext][dir].push_back(Placed{dot == std::string::npos ? file : file.substr(0, dot), i});
  }
  // Appends the raw bytes of whatever the le16/le32 helpers return; they only need data() and
  // size().
  auto put = [](std::string& out, auto bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // Contents are added to `data` in the same order as their records, so each record's offset is
  // simply the blob's size just before its content is added.
  std::string tree_bytes, data;
  for (const auto& [ext, dirs] : tree) {
    tree_bytes += ext + '\0';
    for (const auto& [dir, names] : dirs) {
      tree_bytes += dir + '\0';
      for (const Placed& placed : names) {
        const std::string& content = files[placed.index].content;
        tree_bytes += placed.name + '\0';
        const std::uint32_t crc =
            with_crc ? vpk::crc32_update(0, std::as_bytes(std::span(content.data(), content.size()))) : 0;
        put(tree_bytes, vpk::le32(crc));
        // Record fields in order: CRC, 0 preload bytes, the embedded-archive index, the offset
        // into the data blob, the length, and the terminator.
        put(tree_bytes, vpk::le16(0));
        put(tree_bytes, vpk::le16(vpk::kEmbeddedArchiveIndex));
        put(tree_bytes, vpk::le32(static_cast<std::uint32_t>(data.size())));
        put(tree_bytes, vpk::le32(static_cast<std::uint32_t>(content.size())));
        put(tree_bytes, vpk::le16(vpk::kEntryTerminator));
        data += content;
      }
      // An empty string ends the name list of this folder.
      tree_bytes += '\0';
    }
    // An empty string ends the folder list of this extension, and the one after the loop ends the
    // whole tree.
    tree_bytes += '\0';
  }
  tree_bytes += '\0';
  std::string archive;
  put(archive, vpk::le32(vpk::kSignature));
  put(archive, vpk::le32(1));
  // The tree size lets a reader find the data blob, which starts right after the header and tree.
  put(archive, vpk::le32(static_cast<std::uint32_t>(tree_bytes.size())));
  write_file(target, archive + tree_bytes + data);
}

}  // namespace korvalinde::addons::testing
