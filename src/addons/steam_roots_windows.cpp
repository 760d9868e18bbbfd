// Windows: Steam records its folder in the user's registry
// (HKCU\Software\Valve\Steam, value SteamPath); the installer's default
// folder comes after it.
#include <windows.h>

#include <string>

#include "addons/steam.h"

namespace korvalinde::addons {
namespace {

std::wstring registry_steam_path() {
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return {};
  return value;
}

}  // namespace

std::vector<std::filesystem::path> steam_root_candidates() {
  std::vector<std::filesystem::path> roots;
  // Steam writes the value with "/" separators ("c:/program files (x86)/steam").
  const std::wstring registered = registry_steam_path();
  if (!registered.empty()) roots.push_back(std::filesystem::path(registered).make_preferred());
  roots.emplace_back(L"C:\\Program Files (x86)\\Steam");
  return roots;
}

}  // namespace korvalinde::addons
