/*
 * Derives the embedded browser's profile and cache folders from the local data folder. It writes
 * the flag that arms a wipe, and at start-up removes the cache and then the flag whenever the flag
 * is present.
 */
#include "app/cache_wipe.h"

#include <system_error>

#include "platform/file.h"
#include "platform/platform.h"

namespace korvalinde {
namespace fs = std::filesystem;

fs::path browser_profile_dir(const fs::path& local_data_dir) { return local_data_dir / "EBWebView"; }

fs::path browser_cache_dir(const fs::path& local_data_dir) {
  return browser_profile_dir(local_data_dir) / "Default" / "Cache";
}

Expected<void> arm_cache_wipe(const fs::path& local_data_dir) {
  std::error_code error;
  fs::create_directories(local_data_dir, error);
  if (error) return fail(os_error_text(error));
  return write_whole_file(local_data_dir / kCacheWipeFlagName, kCacheWipeFlagContent);
}

void wipe_cache_if_armed(const fs::path& local_data_dir) {
  std::error_code ignored;
  const fs::path flag = local_data_dir / kCacheWipeFlagName;
  // If the existence check fails, its error goes into `ignored` and the check returns false, so
  // that counts as no flag and nothing is removed.
  if (!fs::exists(flag, ignored)) return;
  const fs::path cache = browser_cache_dir(local_data_dir);
  if (fs::exists(cache, ignored)) fs::remove_all(cache, ignored);
  fs::remove(flag, ignored);
}

}  // namespace korvalinde
