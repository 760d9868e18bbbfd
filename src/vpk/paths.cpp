/*
 * Takes paths apart as plain text under Posix or Windows rules, so the same code gives the same
 * answers on any machine. parse_prefix measures a Windows prefix, then parse records whether a
 * root separator follows and the start and length of each component. The public helpers cut the
 * original text at those offsets rather than rebuilding it. The entry-target half checks an
 * archive entry's path and name component by component, with both separators, before joining them
 * to the output folder, and on the native style also confirms containment lexically.
 */
#include "vpk/paths.h"

#include <vector>

#include "vpk/format.h"

namespace korvalinde::vpk {
namespace {

// Posix splits only on '/'; Windows takes both, except inside a verbatim path where only '\\'
// separates.
bool is_sep(char c, PathStyle style, bool verbatim = false) {
  if (style == PathStyle::Posix) return c == '/';
  return verbatim ? c == '\\' : (c == '/' || c == '\\');
}

// Only the first two characters are checked, so "C:x" counts as a drive too.
bool is_drive(std::string_view text) {
  return text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

// length is how many leading characters the prefix takes; implicit_root marks prefixes that root
// the path by themselves, so a following "." is dropped.
struct Prefix {
  std::size_t length = 0;
  bool verbatim = false;  // "\\?\…": only "\" separates, "." is not special
  bool disk = false;      // exactly "C:" (no implicit root)
  bool implicit_root = false;
};

// Windows prefixes: "\\?\UNC\server\share", "\\?\C:", "\\?\name",
// "\\.\device", "\\server\share", "C:".
Prefix parse_prefix(std::string_view path, PathStyle style) {
  Prefix prefix;
  if (style != PathStyle::Windows) return prefix;
  auto next_component = [&](std::size_t from, bool verbatim) {
    std::size_t i = from;
    while (i < path.size() && !is_sep(path[i], style, verbatim)) ++i;
    return i;
  };
  auto sep_at = [&](std::size_t i) { return i < path.size() && is_sep(path[i], style); };
  // Two leading separators mean a verbatim, device or network prefix; the verbatim form needs
  // literal backslashes, not '/'.
  if (sep_at(0) && sep_at(1)) {
    if (path.size() >= 4 && path[2] == '?' && path[3] == '\\' && path[0] == '\\' && path[1] == '\\') {
      prefix.verbatim = true;
      prefix.implicit_root = true;
      std::string_view rest = path.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        // "\\?\UNC\" takes 8 characters; for "\\?\UNC\srv\sh\x" the server ends at 11, the share
        // at 14, and the prefix is 14 long.
        std::size_t server_end = next_component(8, true);
        std::size_t share_end = server_end < path.size() ? next_component(server_end + 1, true) : server_end;
        prefix.length = share_end;
      } else if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) {
        // "\\?\C:" is 6 characters; the separator after it is read as the root.
        prefix.length = 6;
      } else {
        prefix.length = next_component(4, true);
      }
      return prefix;
    }
    if (path.size() >= 4 && path[2] == '.' && is_sep(path[3], style)) {
      prefix.implicit_root = true;
      prefix.length = next_component(4, false);
      return prefix;
    }
    // "\\server\share\x": server ends at 8 and share at 14. An empty server or share leaves length
    // 0, and the path is then read as a plain rooted one.
    std::size_t server_end = next_component(2, false);
    if (server_end > 2 && server_end < path.size()) {
      std::size_t share_end = next_component(server_end + 1, false);
      if (share_end > server_end + 1) {
        prefix.implicit_root = true;
        prefix.length = share_end;
      }
    }
    return prefix;
  }
  // A bare "C:" is drive-relative: disk is set without implicit_root, so only a separator right
  // after it makes the path rooted.
  if (is_drive(path)) {
    prefix.disk = true;
    prefix.length = 2;
  }
  return prefix;
}

struct Component {
  std::size_t start;
  std::size_t length;
};

struct Parsed {
  Prefix prefix;
  bool root = false;                  // a separator right after the prefix
  std::vector<Component> components;  // normal, "." (leading only) and ".."
};

Parsed parse(std::string_view path, PathStyle style) {
  Parsed parsed;
  parsed.prefix = parse_prefix(path, style);
  const bool verbatim = parsed.prefix.verbatim;
  std::size_t i = parsed.prefix.length;
  // Only a separator directly after the prefix counts as root; further separators just sit between
  // components.
  parsed.root = i < path.size() && is_sep(path[i], style, verbatim);
  const bool rooted = parsed.root || parsed.prefix.implicit_root;
  bool first = true;
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i], style, verbatim)) ++i;
    if (i >= path.size()) break;
    std::size_t start = i;
    while (i < path.size() && !is_sep(path[i], style, verbatim)) ++i;
    std::string_view text = path.substr(start, i - start);
    // "." counts only as the first component of an unrooted path (or anywhere in a verbatim one).
    const bool keep_dot = verbatim || (first && !rooted && start == parsed.prefix.length);
    first = false;
    // "./a/./b" keeps ".", "a", "b", while "/./a" keeps only "a".
    if (text == "." && !keep_dot) continue;
    parsed.components.push_back({start, i - start});
  }
  return parsed;
}

}  // namespace

StemAndExtension split_extension(std::string_view file_name) {
  // Without this, ".." would split at its second dot into "." and "".
  if (file_name == "..") return {file_name, std::nullopt};
  const std::size_t dot = file_name.rfind('.');
  // "pak.tar.vpk" gives stem "pak.tar" and extension "vpk"; ".vpk" has no extension because its
  // only dot is first.
  if (dot == std::string_view::npos || dot == 0) return {file_name, std::nullopt};
  return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

std::optional<std::string> path_file_name(std::string_view path, PathStyle style) {
  Parsed parsed = parse(path, style);
  if (parsed.components.empty()) return std::nullopt;
  const Component last = parsed.components.back();
  std::string_view text = path.substr(last.start, last.length);
  // A kept leading "." or a ".." is not a normal name.
  if (text == "." || text == "..") return std::nullopt;
  return std::string(text);
}

std::optional<std::string> path_parent(std::string_view path, PathStyle style) {
  Parsed parsed = parse(path, style);
  if (parsed.components.empty()) return std::nullopt;
  if (parsed.components.size() == 1) {
    // The parent keeps only the prefix and its root: "C:\a" gives "C:\", "a" gives "".
    return std::string(path.substr(0, parsed.prefix.length + (parsed.root ? 1 : 0)));
  }
  const Component previous = parsed.components[parsed.components.size() - 2];
  // Cutting at the end of the previous component drops separators in between: "a/b//c" gives
  // "a/b".
  return std::string(path.substr(0, previous.start + previous.length));
}

std::string path_without_extension(std::string_view path, PathStyle style) {
  Parsed parsed = parse(path, style);
  if (parsed.components.empty()) return std::string(path);
  const Component last = parsed.components.back();
  std::string_view name = path.substr(last.start, last.length);
  if (name == "." || name == "..") return std::string(path);
  // "dir/pak01.vpk" has its last component start at 4 and stem "pak01", so the result is
  // "dir/pak01"; trailing separators after the name are dropped as well.
  return std::string(path.substr(0, last.start + split_extension(name).stem.size()));
}

std::string path_join(std::string_view base, std::string_view name, PathStyle style) {
  std::string joined(base);
  if (joined.empty()) return std::string(name);
  Prefix prefix = parse_prefix(base, style);
  // "C:" joined with "x" stays "C:x", with no separator inserted after a bare drive.
  const bool bare_drive = prefix.disk && prefix.length == base.size();
  if (!is_sep(joined.back(), style) && !bare_drive) joined += style == PathStyle::Windows ? '\\' : '/';
  joined += name;
  return joined;
}

// --- Entry targets ---------------------------------------------------------

namespace {

bool is_any_sep(char c) { return c == '/' || c == '\\'; }

// A component that leaves the folder, or that Windows would resolve to the
// parent: "..", and names of dots and spaces only with at least two dots
// (Windows trims trailing dots and spaces, so ".. " and "..." are suspect).
bool is_parent_like(std::string_view component) {
  if (component == "..") return true;
  // Any character other than a dot or space ends the check; " . . " has two dots and counts, ". "
  // has one and does not.
  std::size_t dots = 0;
  for (char c : component) {
    if (c == '.') {
      ++dots;
    } else if (c != ' ') {
      return false;
    }
  }
  return dots >= 2;
}

// True when `part` could take the target out of the folder: rooted ("/x",
// "\x", "\\server\share"), a drive anywhere ("C:", "C:x"), or a ".."-like
// component anywhere. Both separators count, whatever the platform.
bool escapes(std::string_view part) {
  // A leading separator covers "/x", "\x" and "\\server\share" at once.
  if (!part.empty() && is_any_sep(part.front())) return true;
  std::size_t i = 0;
  // The "<=" also visits the last component, empty after a trailing separator; i = end + 1 steps
  // past each separator.
  while (i <= part.size()) {
    std::size_t end = i;
    while (end < part.size() && !is_any_sep(part[end])) ++end;
    std::string_view component = part.substr(i, end - i);
    if (is_drive(component) || is_parent_like(component)) return true;
    i = end + 1;
  }
  return false;
}

// True when Windows would open some component of `part` as a device.
bool names_a_device(std::string_view part) {
  std::size_t i = 0;
  while (i <= part.size()) {
    std::size_t end = i;
    while (end < part.size() && !is_any_sep(part[end])) ++end;
    if (is_windows_device_name(part.substr(i, end - i))) return true;
    i = end + 1;
  }
  return false;
}

// Component-wise containment: every component of `folder` equals the
// corresponding component of `target`, and `target` has more of them.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& target) {
  // Normalising first folds "a/./b" and "a/x/../b" before comparing components.
  const std::filesystem::path base = folder.lexically_normal();
  const std::filesystem::path full = target.lexically_normal();
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    // "out/" iterates as "out" then an empty element, which must not be matched against the
    // target.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of the folder
    if (f == full.end() || *f != *b) return false;
  }
  // A target equal to the folder is not inside it.
  if (f == full.end()) return false;
  for (; f != full.end(); ++f) {
    // Any ".." left after the matched prefix refuses the target.
    if (*f == "..") return false;
  }
  return true;
}

}  // namespace

namespace {

std::string shown_entry(std::string_view path, std::string_view name, std::string_view extension) {
  std::string shown;
  // The path part and its '/' are left out when it equals kNone; utf8_lossy keeps the message
  // printable.
  if (path != kNone) {
    shown.append(path);
    shown += '/';
  }
  shown.append(name);
  shown += '.';
  shown.append(extension);
  return utf8_lossy(shown);
}

}  // namespace

std::string entry_escape_error(std::string_view path, std::string_view name, std::string_view extension) {
  return "VPK 条目路径不安全 (将写到目标文件夹之外): " + shown_entry(path, name, extension);
}

std::string entry_device_error(std::string_view path, std::string_view name, std::string_view extension) {
  return "VPK 条目名是 Windows 保留的设备名, 无法创建: " + shown_entry(path, name, extension);
}

Expected<std::string> entry_target(std::string_view output_folder, std::string_view path, std::string_view name,
                                   std::string_view extension, PathStyle style) {
  std::string file_name;
  file_name.reserve(name.size() + 1 + extension.size());
  file_name.append(name);
  file_name += '.';
  file_name.append(extension);
  // The path and the joined name are checked separately, so separators hidden in the name or
  // extension are caught too.
  if ((path != kNone && escapes(path)) || escapes(file_name)) return fail(entry_escape_error(path, name, extension));
  // "CON.txt" would reach the console, not a file: its data would vanish.
  if (style == PathStyle::Windows && ((path != kNone && names_a_device(path)) || names_a_device(file_name))) {
    return fail(entry_device_error(path, name, extension));
  }

  const char sep = style == PathStyle::Windows ? '\\' : '/';
  std::string target(output_folder);
  if (target.empty() || !is_sep(target.back(), style)) target += sep;
  if (path != kNone) {
    target.append(path);
    target += sep;
  }
  target += file_name;
  // Only the native style is checked this way, because std::filesystem parses by the host's rules.
  if (style == kNativeStyle && !lies_inside(path_from_utf8(output_folder), path_from_utf8(target))) {
    return fail(entry_escape_error(path, name, extension));
  }
  return target;
}

}  // namespace korvalinde::vpk
