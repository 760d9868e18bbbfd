#include "download/workshop.h"

#include <filesystem>

#include "download/file_naming.h"

namespace korvalinde {
namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Length of valid UTF-8 text in Unicode scalar values.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += is_continuation_byte(byte) ? 0 : 1;
  return count;
}

// The first `count` scalar values of valid UTF-8 text.
std::string_view scalar_prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if (!is_continuation_byte(text[end]) && seen++ == count) break;
  }
  return text.substr(0, end);
}

// The id goes into a file name: separators and the like must not carry the
// file out of the folder, and it is cut so that "_<id>" and the extension
// always fit in one name; a long or crafted id can neither push the
// extension out nor end the name in one of its own. The site's ids (digits,
// "unknown") pass unchanged.
std::string id_suffix(std::string_view item_id, std::string_view extension) {
  const std::size_t room = kMaxFileNameBytes - 1 - extension.size();
  return "_" + cut_to_bytes(clean_file_name(item_id), room) + std::string(extension);
}

std::filesystem::path item_folder(DownloadManager& manager, const std::optional<std::string>& stored) {
  if (stored) return path_from_utf8(*stored);
  if (auto downloads = manager.platform().downloads_dir()) return *downloads;
  return ".";
}

}  // namespace

std::string workshop_item_file_name(std::string_view cleaned_title, std::string_view item_id) {
  const std::string suffix = id_suffix(item_id, kItemExtension);
  const std::size_t n = scalar_count(suffix);
  const std::size_t t = scalar_count(cleaned_title);
  if (n >= kMaxItemNameChars) return suffix;
  if (t <= kMaxItemNameChars - n) return std::string(cleaned_title) + suffix;
  // Too long: room for part of the title only if the mark fits too.
  if (n + kTruncationMarkChars > kMaxItemNameChars) return suffix;
  const std::size_t kept = kMaxItemNameChars - kTruncationMarkChars - n;
  return std::string(scalar_prefix(cleaned_title, kept)) + kTruncationMark + suffix;
}

std::string workshop_image_file_name(std::string_view cleaned_title, std::string_view item_id) {
  // The whole title, as far as a file name's 255 bytes allow.
  return fit_file_name(cleaned_title, id_suffix(item_id, kImageExtension));
}

Expected<std::vector<std::int64_t>> download_workshop_item(DownloadManager& manager, const WorkshopItem& item) {
  auto images = workshop_images_enabled(manager);
  if (!images) return std::move(images).take_error();
  auto stored_folder =
      manager.store().with_lock([](const DownloadStore& rows) { return rows.get_config(kDownloadDirKey); });
  if (!stored_folder) return std::move(stored_folder).take_error();
  const std::filesystem::path folder = item_folder(manager, *stored_folder);
  const std::string title = clean_file_name(item.title);

  // Without images the server names the file; the row shows "正在获取..." until then.
  const bool name_from_response = !*images;
  const std::filesystem::path target =
      name_from_response ? folder : folder / path_from_utf8(workshop_item_file_name(title, item.id));

  // A browser download of the same address, started by the site right after
  // its request, is dropped rather than fetched twice.
  manager.claim_url(item.url);
  auto running = manager.store().with_lock([&](const DownloadStore& rows) { return rows.find_downloading(item.url); });
  if (running) (void)manager.delete_download(*running, true);

  std::vector<std::int64_t> started;
  // The game loads add-ons by name: a second download of the item replaces
  // the first (once complete), rather than adding a copy.
  auto item_id = manager.start(item.url, target, name_from_response, ExistingFile::Replace);
  if (!item_id) return std::move(item_id).take_error();
  started.push_back(*item_id);

  if (*images && item.preview_url && !item.preview_url->empty()) {
    auto image_id = manager.start(*item.preview_url, folder / path_from_utf8(workshop_image_file_name(title, item.id)),
                                  false, ExistingFile::Replace);
    if (!image_id) return std::move(image_id).take_error();
    started.push_back(*image_id);
  }
  return started;
}

Expected<bool> workshop_images_enabled(DownloadManager& manager) {
  auto value = manager.store().with_lock([](const DownloadStore& rows) { return rows.get_config(kWorkshopImagesKey); });
  if (!value) return std::move(value).take_error();
  return !*value || **value == "true";
}

Expected<void> set_workshop_images_enabled(DownloadManager& manager, bool enabled) {
  return manager.store().with_lock(
      [&](const DownloadStore& rows) { return rows.set_config(kWorkshopImagesKey, enabled ? "true" : "false"); });
}

}  // namespace korvalinde
