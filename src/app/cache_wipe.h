#pragma once
// The one-shot wipe of the embedded browser's HTTP cache: `clear_cache` arms
// it with a flag file, and the next start removes the cache before any view
// (and so any browser process) exists.
#include <filesystem>

#include "base/expected.h"

namespace korvalinde {

inline constexpr const char* kCacheWipeFlagName = ".clear_cache_flag";
inline constexpr const char* kCacheWipeFlagContent = "pending";

// <local data>/EBWebView/Default/Cache
std::filesystem::path browser_cache_dir(const std::filesystem::path& local_data_dir);
// <local data>/EBWebView: the profile folder every view shares.
std::filesystem::path browser_profile_dir(const std::filesystem::path& local_data_dir);

// Writes the flag (creating the folder when needed); the error is the OS text.
Expected<void> arm_cache_wipe(const std::filesystem::path& local_data_dir);

// At start-up: when the flag exists, removes the cache folder (if any), then
// the flag, ignoring failures of both, so a wipe is attempted exactly once.
void wipe_cache_if_armed(const std::filesystem::path& local_data_dir);

}  // namespace korvalinde
