#include "download/file_naming.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/device_names.h"

namespace korvalinde {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
constexpr std::string_view kForbiddenCharacters = "/?<>\\:*|\"";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; any other "%" and "+" stay as they are.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

// Only visible ASCII, space and tab make a header value worth reading.
bool is_plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

std::optional<std::string> name_from_disposition(std::string_view value) {
  if (!is_plain_header_value(value)) return std::nullopt;
  constexpr std::string_view kPlain = "filename=";
  constexpr std::string_view kExtended = "filename*=";
  if (auto at = value.find(kPlain); at != std::string_view::npos) {
    std::string_view name = strip_quotes(trim(value.substr(at + kPlain.size())));
    name = name.substr(0, name.find(';'));
    return std::string(strip_quotes(trim(name)));
  }
  if (auto at = value.find(kExtended); at != std::string_view::npos) {
    std::string_view rest = value.substr(at + kExtended.size());
    auto quotes = rest.find("''");
    if (quotes == std::string_view::npos) return std::nullopt;
    // The character set and language before the apostrophes are not looked at.
    std::string_view encoded = rest.substr(quotes + 2);
    std::string decoded = percent_decode(encoded);
    return !validate_utf8(decoded) ? decoded : std::string(encoded);
  }
  return std::nullopt;
}

std::string name_from_url(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto path_start = url.find_first_of("/?#", authority);
  if (path_start == std::string_view::npos || url[path_start] != '/') return kFallbackFileName;
  std::string_view path = url.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view last = path.substr(path.rfind('/') + 1);
  return last.empty() ? std::string(kFallbackFileName) : std::string(last);
}

bool is_control(std::string_view text, std::size_t at, std::size_t length) {
  auto lead = static_cast<std::uint8_t>(text[at]);
  if (length == 1) return lead <= 0x1F;
  // U+0080..U+009F are encoded as C2 80..C2 9F.
  return length == 2 && lead == 0xC2 && static_cast<std::uint8_t>(text[at + 1]) <= 0x9F;
}

std::string remove_forbidden_characters(std::string_view name) {
  std::string kept;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t length = std::min(name.size() - at, utf8_lead_length(static_cast<std::uint8_t>(name[at])));
    bool forbidden = length == 1 && kForbiddenCharacters.find(name[at]) != std::string_view::npos;
    if (!forbidden && !is_control(name, at, length)) kept.append(name.substr(at, length));
    at += length;
  }
  return kept;
}

bool is_all_dots(std::string_view name) { return name.find_first_not_of('.') == std::string_view::npos; }

// Longest extension kept whole when a name is cut: past it, the part after
// the last dot is not an extension but part of the name.
constexpr std::size_t kMaxExtensionBytes = 32;

// Where the extension (".vpk") begins, or the end of the name when it has none.
std::size_t extension_start(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return name.size();
  return dot;
}

}  // namespace

std::string cut_to_bytes(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string clean_file_name(std::string_view raw_name) {
  std::string name = remove_forbidden_characters(utf8_lossy(raw_name));
  if (is_all_dots(name)) name.clear();
  name.erase(name.find_last_not_of(". ") + 1);
  // Names that Windows opens as a device ("con.txt", "NUL .") would lose the
  // download there; they are no names on any system.
  if (is_windows_device_name(name)) name.clear();
  if (name.size() <= kMaxFileNameBytes) return name;
  std::size_t dot = extension_start(name);
  return fit_file_name(std::string_view(name).substr(0, dot), std::string_view(name).substr(dot));
}

std::string fit_file_name(std::string_view stem, std::string_view suffix) {
  if (suffix.size() > kMaxFileNameBytes)
    return cut_to_bytes(std::string(stem) + std::string(suffix), kMaxFileNameBytes);
  std::string kept = cut_to_bytes(std::string(stem), kMaxFileNameBytes - suffix.size());
  // A cut can leave a trailing dot or space before a suffix that is empty.
  if (suffix.empty()) kept.erase(kept.find_last_not_of(". ") + 1);
  return kept + std::string(suffix);
}

std::string free_name_base(std::string_view name) {
  std::string base(name);
  // "x.vpk.part" is where a download replacing "x.vpk" writes: a free name
  // must never be one, or the two downloads would write into one file.
  if (ends_with_ignoring_case(base, kPartialSuffix)) base[base.size() - std::string_view(kPartialSuffix).size()] = '_';
  return base;
}

std::string numbered_file_name(std::string_view raw_name, unsigned n) {
  const std::string name = free_name_base(raw_name);
  if (n == 0) return name;
  std::size_t dot = extension_start(name);
  std::string suffix = " (" + std::to_string(n) + ")" + name.substr(dot);
  return fit_file_name(std::string_view(name).substr(0, dot), suffix);
}

std::filesystem::path partial_file_path(const std::filesystem::path& target) {
  // Within 255 bytes too: a target of 255 bytes gets a shorter stem.
  return target.parent_path() / path_from_utf8(fit_file_name(path_to_utf8(target.filename()), kPartialSuffix));
}

std::string response_file_name(const std::optional<std::string>& content_disposition, std::string_view final_url) {
  if (content_disposition) {
    if (auto name = name_from_disposition(*content_disposition)) return *name;
  }
  return name_from_url(final_url);
}

std::string file_name_text(const std::filesystem::path& path) {
  auto name = path.filename();
  return name.empty() ? std::string(kUnknownFileName) : path_to_utf8(name);
}

}  // namespace korvalinde
