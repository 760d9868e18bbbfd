#pragma once
// The add-on tool's commands, for our own pages only:
//
//   get_addons               {} → {game, chosen, addons: [{file, title, author,
//                            version, enabled, size, entries, kinds, problem}],
//                            conflicts: [{first, second, paths}]}: the game's
//                            add-ons and the files switched-on ones fight over,
//                            grouped by pair. Fails when the game is not found.
//   set_addon_game_dir       {path} → the game's left4dead2 folder. Stores the
//                            folder the user chose; it wins over discovery. An
//                            empty path goes back to discovery (→ null).
//   set_addon_enabled        {file, enabled} → null: rewrites addonlist.txt.
//   install_downloaded_addon {id, replace} → {installed: name} or, when an
//                            add-on of that name is there and `replace` is
//                            false, {exists: name} with nothing written.
#include <filesystem>
#include <functional>
#include <vector>

#include "app/command_table.h"
#include "download/download_manager.h"

namespace korvalinde {

// The config key of the game folder the user chose.
inline constexpr const char* kAddonGameDirKey = "addons_game_dir";

struct AddonServices {
  // Where Steam may be; tests point it at a fixture.
  std::function<std::vector<std::filesystem::path>()> steam_roots;
};

// The store of `manager` keeps the chosen folder; its history names the
// downloads that can be installed.
void add_addon_commands(CommandTable& table, DownloadManager& manager, AddonServices services = {});

}  // namespace korvalinde
