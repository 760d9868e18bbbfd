#pragma once
// Packing's inner pieces, shared with the tests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/expected.h"

namespace korvalinde::vpk {

// One file found by the walk: its name (tree string), its source and its
// size when it was found.
struct PackFile {
  std::string name;
  std::filesystem::path source;
  std::uint64_t size = 0;
};

// Extension → directory → files, keyed by the tree strings.
using Tree = std::map<std::string, std::map<std::string, std::vector<PackFile>>>;

// Refuses data that the format's 32-bit offsets and lengths cannot address:
// a file of 4 GiB or more, or files that together pass 4 GiB.
Expected<void> check_addressable(const Tree& tree);
std::string pack_too_large_error(std::uint64_t total, const std::string& largest_file, std::uint64_t largest_size);

}  // namespace korvalinde::vpk
