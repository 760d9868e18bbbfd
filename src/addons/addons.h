#pragma once
// The game's add-ons: the list with titles and kinds, the files they fight
// over, switching them on and off, and installing a downloaded one.
//
// Add-ons are the .vpk files in <game>/addons and <game>/addons/workshop.
// <game>/addonlist.txt says which are off ("0"); one without an entry is on.
// Listing and conflicts read only the archives' directory trees (and the
// small addoninfo.txt), never the data of the other files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace korvalinde::addons {

// What an add-on changes, read from the paths it contains.
enum class Kind { Map, Survivor, Weapon, Sound, Interface, Script };
const char* kind_id(Kind kind);    // "map", "survivor", … (JSON)
const char* kind_text(Kind kind);  // "地图", "幸存者", … (for people)
// The kinds one path points to (lower case, "/"-separated).
std::vector<Kind> kinds_of_path(std::string_view lower_path);

// One file of an add-on, as the directory tree records it.
struct AddonEntry {
  std::string path;  // as the archive spells it, "/"-separated
  std::string key;   // the path in lower case, as the game compares paths
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

struct Addon {
  std::string file;  // relative to addons/, "/"-separated ("workshop/123.vpk")
  std::filesystem::path path;
  std::string title;  // addoninfo.txt's addontitle, else the file name without .vpk
  std::string author;
  std::string version;
  std::string description;
  std::uint64_t size = 0;     // of the .vpk file
  std::uint64_t entries = 0;  // files in its tree
  bool enabled = true;
  std::vector<Kind> kinds;  // in the order of the enum
  // Why the archive or its addoninfo.txt could not be read; empty when all is well.
  std::string problem;
  // Every file of the tree, when asked for (conflicts need them).
  std::vector<AddonEntry> files;
};

// addoninfo.txt larger than this is not read: the add-on keeps its file name.
inline constexpr std::uint64_t kMaxAddonInfoBytes = 64 * 1024;

struct ListOptions {
  bool with_files = false;  // fill Addon::files
  // Called after each add-on: done, total.
  std::function<void(std::size_t, std::size_t)> progress;
};

// The add-ons of the game folder `game` (its left4dead2 folder), sorted by
// file. A damaged archive is listed with its problem. Failure: no addons
// folder in `game`.
Expected<std::vector<Addon>> list_addons(const std::filesystem::path& game, const ListOptions& options = {});

// The add-on's information from the text of its addoninfo.txt.
struct AddonInfo {
  std::string title, author, version, description;
};
Expected<AddonInfo> parse_addon_info(std::string_view text);

struct Conflict {
  std::string path;                 // as the first of its add-ons spells it
  std::vector<std::string> addons;  // their files, in list order
  // Beside each add-on, which content it carries: equal numbers, the same content.
  std::vector<std::size_t> contents;
};
// Every path (compared without regard to case) that two or more switched-on
// add-ons contain, when their content differs; sorted by path. Content is
// the same when CRC and size agree (a CRC of 0 on a non-empty file is no
// checksum and never counts as the same). Each add-on's own addoninfo.txt
// and addonimage.* are left out. `addons` must carry their files.
std::vector<Conflict> find_conflicts(const std::vector<Addon>& addons);

// Conflicts grouped by pair of add-ons (first < second in list order): the
// paths on which the two carry different content. Pairs in the order their
// first conflict comes; paths in conflict order.
struct ConflictPair {
  std::string first, second;
  std::vector<std::string> paths;
};
std::vector<ConflictPair> conflicts_by_pair(const std::vector<Conflict>& conflicts);

// The game's process names (its executable file). Tests put a stand-in's name here.
std::vector<std::string>& game_process_names();
bool game_running();

// Switches the named add-ons on or off in <game>/addonlist.txt. A name is a
// file relative to addons/ ("/" or "\\"; ".vpk" may be left out), matched
// without regard to case against the installed add-ons and the file's
// entries. Everything else in the file stays byte for byte: other entries,
// their order, entries for files that are gone, comments and line endings.
// The file is replaced through a temporary file and a rename. Nothing is
// written while the game runs (it rewrites the file when it exits).
Expected<void> set_enabled(const std::filesystem::path& game, const std::vector<std::string>& names, bool enabled);

// The new text of addonlist.txt with the entries for `keys` (backslash form,
// as the game writes them) set to `enabled`; entries not there are added at
// the end of the list. `text` may be empty (no file yet).
Expected<std::string> rewrite_addon_list(std::string_view text, const std::vector<std::string>& keys, bool enabled);

struct InstallOptions {
  bool replace = false;  // replace an add-on of the same name
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};
// Checks the archive (every entry's data in place, CRCs where it has them),
// then copies it into <game>/addons under its own name through a temporary
// file and a rename. Returns the installed file's path. A failure leaves
// nothing behind in addons/.
Expected<std::filesystem::path> install_addon(const std::filesystem::path& game, const std::filesystem::path& archive,
                                              const InstallOptions& options = {});

}  // namespace korvalinde::addons
