#pragma once
// File names that come from outside (a server's answer, a page's title) and
// the text form of paths shown to the user.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/path_text.h"

namespace korvalinde {

inline constexpr const char* kFallbackFileName = "downloaded_file";
inline constexpr const char* kUnknownFileName = "unknown";
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Makes a name safe to use as one file inside a folder: deletes separators,
// characters Windows forbids and control characters, empties all-dot names and
// reserved device names, drops trailing dots and spaces and cuts the name to
// 255 bytes on a character boundary, keeping the extension. The result may
// be empty.
std::string clean_file_name(std::string_view name);

// `stem` + `suffix` within 255 bytes: the stem is cut on a character boundary
// so that the suffix (an extension, "_<id>.jpg") survives whole.
std::string fit_file_name(std::string_view stem, std::string_view suffix);

// The first `limit` bytes of UTF-8 text at most, cut on a character boundary.
std::string cut_to_bytes(std::string text, std::size_t limit);

// Where a download that replaces an existing file writes until it is
// complete: beside the target, renamed over it at the end.
std::filesystem::path partial_file_path(const std::filesystem::path& target);
inline constexpr const char* kPartialSuffix = ".part";

// The name a free name is chosen from: the name itself, except that one ending
// in ".part" (any case) ends in "_part" instead, since that is another
// download's partial file.
std::string free_name_base(std::string_view name);

// The n-th other name for a name that is taken, as browsers make it:
// "name (1).ext", within 255 bytes. n = 0 gives free_name_base(name).
std::string numbered_file_name(std::string_view name, unsigned n);

// The file name a response gives, before cleaning: the Content-Disposition
// header when it names one, otherwise the last piece of the final URL's path
// (still percent-encoded), or "downloaded_file" when that piece is empty.
std::string response_file_name(const std::optional<std::string>& content_disposition, std::string_view final_url);

// The last component of a path as text, or "unknown" when it has none.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace korvalinde
