#pragma once
// Finding the game: Steam's installation folders, its library folders, the
// game's app manifest, and a folder the user sets by hand.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace korvalinde::addons {

// The game's Steam app id and the folder its content lives in.
inline constexpr const char* kGameAppId = "550";
inline constexpr const char* kGameFolder = "left4dead2";
inline constexpr const char* kDefaultInstallDir = "Left 4 Dead 2";

// Where Steam may be installed on this system, most likely first; every
// candidate is listed whether or not it exists (steam_roots_linux.cpp,
// steam_roots_windows.cpp).
std::vector<std::filesystem::path> steam_root_candidates();

struct SteamLibrary {
  std::filesystem::path path;
  std::vector<std::string> apps;  // app ids its "apps" block lists
};

// The libraries <steam>/steamapps/libraryfolders.vdf lists, in file order.
// Both forms are read: numbered blocks with "path" and "apps", and the old
// numbered "path" strings.
Expected<std::vector<SteamLibrary>> read_library_folders(const std::filesystem::path& steam_root);

// The game's "installdir" from <library>/steamapps/appmanifest_550.acf.
Expected<std::string> read_install_dir(const std::filesystem::path& library);

// The game's left4dead2 folder inside one Steam installation: its libraries
// (those listing the game first), each one's app manifest, the folder
// steamapps/common/<installdir>/left4dead2. None when it is not there.
std::optional<std::filesystem::path> find_game_in_steam(const std::filesystem::path& steam_root);

// The folder to work on. A folder the user set wins: the left4dead2 folder
// itself, or the game's folder holding it. Otherwise the Steam candidates
// are searched in order. Failure: a message saying what was looked at.
Expected<std::filesystem::path> find_game(const std::optional<std::filesystem::path>& user_folder,
                                          const std::vector<std::filesystem::path>& steam_roots);
inline Expected<std::filesystem::path> find_game(const std::optional<std::filesystem::path>& user_folder) {
  return find_game(user_folder, steam_root_candidates());
}

}  // namespace korvalinde::addons
