// Game discovery through Steam's own files.
#include "addons/steam.h"

#include <algorithm>
#include <system_error>

#include "addons/keyvalues.h"
#include "platform/path_text.h"

namespace korvalinde::addons {
namespace fs = std::filesystem;
namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception;
// the error itself is dropped.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A left4dead2 folder has the game's gameinfo.txt or an addons folder.
bool looks_like_game_folder(const fs::path& folder) {
  return is_file(folder / "gameinfo.txt") || is_folder(folder / "addons");
}

// Folder names in Steam's files come from outside: a name that climbs out of
// its folder or names a root is not used.
bool is_plain_folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path path = path_from_utf8(name);
  // Rejected because operator/ with a rooted path discards the library path on the left, so a name
  // like "/x" or "C:x" would escape steamapps/common.
  if (path.has_root_name() || path.has_root_directory()) return false;
  // Any ".." component anywhere is refused, e.g. "a/../../x"; multi-part names such as "a/b" still
  // pass.
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

Expected<std::vector<SteamLibrary>> read_library_folders(const fs::path& steam_root) {
  const fs::path file = steam_root / "steamapps" / "libraryfolders.vdf";
  auto root = read_keyvalues_file(path_to_utf8(file), "libraryfolders.vdf", Escapes::Steam);
  // A missing or unparsable file is passed on as the error; find_game_in_steam then searches
  // steam_root alone.
  if (!root) return std::move(root).take_error();
  const KvNode* folders = root->find("libraryfolders");
  if (folders == nullptr || !folders->is_block) return fail("libraryfolders.vdf 中没有 \"libraryfolders\"");
  std::vector<SteamLibrary> libraries;
  for (const KvNode& entry : folders->children) {
    // Only keys made entirely of ASCII digits are library entries; any other key under
    // libraryfolders is skipped.
    if (entry.key.empty() ||
        !std::all_of(entry.key.begin(), entry.key.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    SteamLibrary library;
    if (entry.is_block) {
      const KvNode* path = entry.find("path");
      // A block with no usable "path" string is skipped, and its apps are ignored with it.
      if (path == nullptr || path->is_block || path->value.empty()) continue;
      library.path = path_from_utf8(path->value);
      if (const KvNode* apps = entry.find("apps"); apps != nullptr && apps->is_block) {
        // Only the keys of the apps block are kept as app ids; their values are not read.
        for (const KvNode& app : apps->children) library.apps.push_back(app.key);
      }
    } else {
      // Old form: the numbered key's string value is the path itself.
      if (entry.value.empty()) continue;
      library.path = path_from_utf8(entry.value);
    }
    libraries.push_back(std::move(library));
  }
  // File order is kept and duplicates are not removed.
  return libraries;
}

Expected<std::string> read_install_dir(const fs::path& library) {
  const std::string name = std::string("appmanifest_") + kGameAppId + ".acf";
  auto root = read_keyvalues_file(path_to_utf8(library / "steamapps" / name), name, Escapes::Steam);
  if (!root) return std::move(root).take_error();
  const KvNode* state = root->find("AppState");
  // installdir counts only inside an AppState block; elsewhere it is ignored.
  const KvNode* dir = state != nullptr && state->is_block ? state->find("installdir") : nullptr;
  if (dir == nullptr || dir->is_block || !is_plain_folder_name(dir->value))
    return fail(name + " 中没有可用的 installdir");
  return dir->value;
}

std::optional<fs::path> find_game_in_steam(const fs::path& steam_root) {
  std::vector<fs::path> libraries;
  if (auto listed = read_library_folders(steam_root)) {
    // The libraries that list the game first, in file order, then the rest.
    std::stable_partition(listed->begin(), listed->end(), [](const SteamLibrary& library) {
      return std::find(library.apps.begin(), library.apps.end(), kGameAppId) != library.apps.end();
    });
    for (const SteamLibrary& library : *listed) libraries.push_back(library.path);
  }
  // Steam's own folder is a library even when the file does not say so.
  libraries.push_back(steam_root);
  for (const fs::path& library : libraries) {
    auto install_dir = read_install_dir(library);
    // A library without a readable, valid manifest is skipped, not reported.
    if (!install_dir) continue;
    const fs::path game = library / "steamapps" / "common" / path_from_utf8(*install_dir) / kGameFolder;
    // The first library whose folder exists wins; unlike the fallback below, no gameinfo.txt or
    // addons check is made.
    if (is_folder(game)) return game;
  }
  // No manifest names it: the usual folder name.
  for (const fs::path& library : libraries) {
    // Second pass over the same order, used only when no manifest led to an existing folder.
    const fs::path game = library / "steamapps" / "common" / kDefaultInstallDir / kGameFolder;
    if (is_folder(game) && looks_like_game_folder(game)) return game;
  }
  return std::nullopt;
}

Expected<fs::path> find_game(const std::optional<fs::path>& user_folder, const std::vector<fs::path>& steam_roots) {
  // A user folder ends the search here: the Steam roots are never consulted, even when the folder
  // is rejected.
  if (user_folder) {
    const fs::path& folder = *user_folder;
    if (!is_folder(folder)) return fail("游戏文件夹不存在: " + path_to_utf8(folder));
    if (looks_like_game_folder(folder)) return folder;
    // The child left4dead2 folder is accepted on existence alone, without looks_like_game_folder.
    if (is_folder(folder / kGameFolder)) return folder / kGameFolder;
    return fail("不是 Left 4 Dead 2 的游戏文件夹 (应包含 addons 或 gameinfo.txt): " + path_to_utf8(folder));
  }
  std::string searched;
  for (const fs::path& root : steam_roots) {
    // Roots that do not exist are left out of `searched`, so an empty list means no Steam was
    // found at all, which picks the first message.
    if (!is_folder(root)) continue;
    if (auto game = find_game_in_steam(root)) return *game;
    searched += (searched.empty() ? "" : ", ") + path_to_utf8(root);
  }
  if (searched.empty()) return fail("未找到 Steam, 也就找不到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹");
  return fail("在 Steam (" + searched + ") 的游戏库中未找到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹");
}

}  // namespace korvalinde::addons
