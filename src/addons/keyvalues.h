#pragma once
// Valve's KeyValues text, as Steam and the game write it: libraryfolders.vdf,
// appmanifest_*.acf, addonlist.txt and an add-on's addoninfo.txt.
//
//   "key" "value"        a string pair; keys and values quoted or bare
//   "key" { … }          a block of pairs and blocks
//   // comment           to the end of the line
//
// Steam's files escape \" \\ \n \t inside quoted strings; the game's own
// files (addonlist.txt, addoninfo.txt) have no escapes: a backslash there is
// a plain character ("workshop\123.vpk"). A "[$WIN32]"-style condition
// after a value is skipped. The text comes from outside: its size and nesting
// are bounded, NUL bytes and unfinished strings or blocks are refused, and
// no input makes the reader crash or recurse without bound.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/expected.h"

namespace korvalinde::addons {

// The largest text read (bytes) and the deepest nesting of blocks.
inline constexpr std::size_t kMaxKeyValuesBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxKeyValuesDepth = 32;

struct KvNode {
  std::string key;
  std::string value;  // for a pair
  bool is_block = false;
  std::vector<KvNode> children;  // for a block, in file order

  // Where the node sits in the text, for edits that keep the rest as it is:
  // the value's token (quotes included) of a pair, and the closing brace of a
  // block.
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t close_brace = 0;

  // The first child whose key equals `key` without regard to case.
  const KvNode* find(std::string_view key) const;
};

// Parses the whole text into a root block whose children are the top-level
// entries. Text that is not valid UTF-8 is read with U+FFFD in place of the
// broken bytes. Failure: a Chinese message naming `what` and the line.
enum class Escapes { None, Steam };
Expected<KvNode> parse_keyvalues(std::string_view text, std::string_view what, Escapes escapes = Escapes::None);

// Reads and parses a file (at most kMaxKeyValuesBytes).
Expected<KvNode> read_keyvalues_file(const std::string& path_utf8, std::string_view what,
                                     Escapes escapes = Escapes::None);

// ASCII lower case (the game folds only ASCII letters).
std::string to_lower_ascii(std::string_view text);

}  // namespace korvalinde::addons
