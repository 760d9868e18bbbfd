#pragma once
// Steam Workshop item downloads: the item's file, named after its title and
// id, and its preview image beside it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "download/download_manager.h"

namespace korvalinde {

inline constexpr const char* kWorkshopImagesKey = "workshop_image_download";
inline constexpr const char* kItemExtension = ".vpk";
inline constexpr const char* kImageExtension = ".jpg";
// Longest item file name built from title and suffix, in Unicode scalar values.
inline constexpr std::size_t kMaxItemNameChars = 42;
inline constexpr const char* kTruncationMark = "...";
inline constexpr std::size_t kTruncationMarkChars = 3;

struct WorkshopItem {
  std::string url;
  std::string title;
  std::optional<std::string> preview_url;  // none or empty: no image
  std::string id;                          // "unknown" when the site gives none
};

// "<title>_<id>.vpk" within 42 characters: a title that does not fit is cut
// and marked "...", or dropped when the suffix leaves no room for the mark.
std::string workshop_item_file_name(std::string_view cleaned_title, std::string_view item_id);
// "<title>_<id>.jpg" with the whole title.
std::string workshop_image_file_name(std::string_view cleaned_title, std::string_view item_id);

// Starts the item's download (and its preview image's, when images are on);
// the ids started, or the store's error.
Expected<std::vector<std::int64_t>> download_workshop_item(DownloadManager& manager, const WorkshopItem& item);
// Absent counts as on; any value but "true" as off.
Expected<bool> workshop_images_enabled(DownloadManager& manager);
Expected<void> set_workshop_images_enabled(DownloadManager& manager, bool enabled);

}  // namespace korvalinde
