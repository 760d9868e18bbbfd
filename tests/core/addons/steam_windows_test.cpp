// Windows: Steam's folder comes from the user's registry, as Steam writes it
// (HKCU\Software\Valve\Steam, SteamPath, with "/" separators). The test sets
// the value in its own registry (under Wine, the test's own prefix) and puts
// it back afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "addons/steam.h"
#include "addons_test_util.h"
#include "temp_dir.h"

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::write_file;

// Under HKEY_CURRENT_USER, as used by both helpers below.
constexpr const wchar_t* kKey = L"Software\\Valve\\Steam";

std::optional<std::wstring> read_steam_path() {
  wchar_t value[1024] = {};
  // The size is in bytes, and one wide character is held back so the buffer keeps a terminating
  // zero.
  DWORD size = sizeof value - sizeof(wchar_t);
  // Any failure, including a missing value, reads as "no registered folder".
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"SteamPath", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

// nullopt deletes the value, which puts back a registry that had none.
void write_steam_path(const std::optional<std::wstring>& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    RegSetValueExW(key, L"SteamPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, L"SteamPath");
  }
  RegCloseKey(key);
}

TEST(SteamOnWindows, TheRegisteredSteamFolderComesFirstAndFindsTheGame) {
  TempDir dir;
  const fs::path steam = dir / "Steam Folder";
  write_file(steam / "steamapps" / "appmanifest_550.acf", "\"AppState\" { \"installdir\" \"Left 4 Dead 2\" }");
  const fs::path game = steam / "steamapps" / "common" / "Left 4 Dead 2" / "left4dead2";
  fs::create_directories(game / "addons");

  const std::optional<std::wstring> saved = read_steam_path();
  std::wstring registered = steam.wstring();
  // Stored with "/" separators, the way the comment at the top says Steam writes it.
  for (wchar_t& c : registered) c = c == L'\\' ? L'/' : c;
  write_steam_path(registered);
  const std::vector<fs::path> roots = steam_root_candidates();
  auto found = find_game(std::nullopt);
  // Restored before any ASSERT can return early, so a failing check does not leave the test's
  // value in the registry.
  write_steam_path(saved);

  // Two candidates: the registered folder first, then the fixed Program Files (x86) path.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], steam);
  EXPECT_EQ(roots[1], fs::path(L"C:\\Program Files (x86)\\Steam"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, game);
}

}  // namespace
}  // namespace korvalinde::addons
