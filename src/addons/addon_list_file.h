#pragma once
// addonlist.txt as the game keeps it, and the add-on files present.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvalinde::addons {

// The on/off state addonlist.txt gives, by file ("/"-separated, lower case).
struct AddonStates {
  std::unordered_map<std::string, bool> by_file;
  bool enabled(const std::string& file) const;
};
// A missing or unreadable file leaves every add-on on, as the game does.
AddonStates read_addon_states(const std::filesystem::path& game);

// "workshop\\1.vpk" → "workshop/1.vpk", lower case: how entries and files are matched.
std::string addon_key(std::string_view name);

// The add-on files present (relative to addons/, "/"-separated), unsorted.
std::vector<std::string> installed_addon_files(const std::filesystem::path& game);

}  // namespace korvalinde::addons
