#pragma once
// The commands through which the page acts on the desktop: file manager,
// default application, pickers, cache wipe, restart, overlay visibility.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "base/shell.h"
#include "platform/platform.h"

namespace korvalinde {

// What open_file does with a path that a page sent.
enum class OpenAction {
  Ignore,  // not an existing local path: a URL, a relative or network path, nothing there
  Open,    // a document or folder: the default application opens it
  Reveal   // a program or script: shown in its folder, never run
};
OpenAction open_action_for(const std::string& path);

// Whether a page's path names a place on this machine's own disks: absolute,
// not a URL, no network share or device prefix.
bool is_local_absolute_path(const std::string& path);

enum class PickerKind { Folder, VpkFile, Folders, VpkFiles };

// Shows the picker and waits for its answer: null when cancelled, a string or
// an array of strings otherwise, "channel closed" when no answer can come.
CommandResult pick(Shell& shell, PickerKind kind);

CommandResult clear_cache(Platform& platform);
void set_overlay_visible(Shell& shell, bool visible);

// The overlay's page reports the rectangles of what it shows; the overlay
// takes the pointer only there. At most this many are kept: the rest are
// merged into one rectangle around them all, so nothing shown loses the pointer.
inline constexpr std::size_t kMaxOverlayRects = 32;
// No side of a rectangle reaches beyond this many CSS pixels.
inline constexpr std::int32_t kMaxOverlayExtent = 1 << 16;
// The page's list of {x, y, width, height} (CSS pixels, any finite numbers)
// as whole-pixel rectangles that cover them, clamped to 0 … kMaxOverlayExtent;
// empty ones are left out. Anything but such a list is refused.
Expected<std::vector<Bounds>> overlay_rects_from(const Json& rects);

// A drop of files and folders from outside the application onto the overlay,
// at (x, y) CSS pixels of its page: the payload of the native-drop event,
// with each local absolute path and whether it is a folder. Nothing (no
// event) when no path is one.
std::optional<Json> native_drop_payload(double x, double y, const std::vector<std::string>& paths);

// Adds the desktop-action commands to the table in their documented places.
void add_show_in_folder(CommandTable& table, Platform& platform);
void add_open_file(CommandTable& table, Platform& platform);
void add_pickers(CommandTable& table, Shell& shell);
void add_clear_cache(CommandTable& table, Platform& platform);
void add_restart_app(CommandTable& table, Shell& shell);
void add_set_overlay_visible(CommandTable& table, Shell& shell);
void add_set_overlay_region(CommandTable& table, Shell& shell);

}  // namespace korvalinde
