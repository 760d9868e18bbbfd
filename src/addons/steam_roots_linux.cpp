// Linux: Steam lives in the user's home, natively or as the Flatpak.
#include <cstdlib>

#include "addons/steam.h"

namespace korvalinde::addons {

std::vector<std::filesystem::path> steam_root_candidates() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::filesystem::path base(home);
  return {base / ".steam" / "steam", base / ".local" / "share" / "Steam",
          base / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"};
}

}  // namespace korvalinde::addons
