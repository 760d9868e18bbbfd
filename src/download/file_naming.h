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
// 255 bytes on a character boundary. The result may be empty.
std::string clean_file_name(std::string_view name);

// The file name a response gives, before cleaning: the Content-Disposition
// header when it names one, otherwise the last piece of the final URL's path
// (still percent-encoded), or "downloaded_file" when that piece is empty.
std::string response_file_name(const std::optional<std::string>& content_disposition, std::string_view final_url);

// The last component of a path as text, or "unknown" when it has none.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace korvalinde
