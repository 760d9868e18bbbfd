#pragma once
// Lexical path handling for the VPK commands. Paths arrive as UTF-8 text
// (on Linux: the bytes as given) and are taken apart as text, by the same
// rules on every machine, so that the Windows rules can be tested on Linux.
//
// The rules follow the common reading of a path that unpacking and packing use:
// the "last component" ignores trailing separators and "." components, has
// none for a root, a drive, "." or "..", and its extension is the part after
// its last dot unless that dot is its first character.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "platform/device_names.h"
#include "platform/path_text.h"

namespace korvalinde::vpk {

enum class PathStyle { Posix, Windows };

inline constexpr PathStyle kNativeStyle = kWindowsPathRules ? PathStyle::Windows : PathStyle::Posix;

// The last component of `path`, if it has a normal one.
std::optional<std::string> path_file_name(std::string_view path, PathStyle style = kNativeStyle);
// Everything before the last component (root and drive kept, trailing
// separators dropped); "" for a single relative component; none when there
// is no component to remove (a root, a drive, or an empty path).
std::optional<std::string> path_parent(std::string_view path, PathStyle style = kNativeStyle);
// `path` with the extension of its last component removed: the text up to the
// end of the component's stem. Unchanged when the path has no last component.
std::string path_without_extension(std::string_view path, PathStyle style = kNativeStyle);
// `base` followed by `name` with one separator between them when needed.
std::string path_join(std::string_view base, std::string_view name, PathStyle style = kNativeStyle);

// Splits a file name at its last dot: the stem and, if there is one, the
// extension. A name whose only dot is its first character, and "..", have no
// extension. "name." has the extension "" (empty).
struct StemAndExtension {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
StemAndExtension split_extension(std::string_view file_name);

// The target of one unpacked entry: the output folder, then the path P
// unless it is " ", then N + "." + E, joined with the native separator. It
// fails (with entry_escape_error) when the entry would leave the folder: P or
// N.E rooted, starting with a drive or network prefix, or any component of
// them, separated by "/" or "\", that is ".." (or that Windows would take for
// "..": dots and spaces only, at least two dots) or a drive ("C:").
Expected<std::string> entry_target(std::string_view output_folder, std::string_view path, std::string_view name,
                                   std::string_view extension, PathStyle style = kNativeStyle);
// Also fails (with entry_device_error) by the Windows rules when a component
// is a name Windows reserves for a device ("CON.txt", "aux/x.vmt").
std::string entry_escape_error(std::string_view path, std::string_view name, std::string_view extension);
std::string entry_device_error(std::string_view path, std::string_view name, std::string_view extension);

}  // namespace korvalinde::vpk
