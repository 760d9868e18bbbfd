#pragma once
// The commands through which the page acts on the desktop: file manager,
// default application, pickers, cache wipe, restart, overlay visibility.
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

// Adds the desktop-action commands to the table in their documented places.
void add_show_in_folder(CommandTable& table, Platform& platform);
void add_open_file(CommandTable& table, Platform& platform);
void add_pickers(CommandTable& table, Shell& shell);
void add_clear_cache(CommandTable& table, Platform& platform);
void add_restart_app(CommandTable& table, Shell& shell);
void add_set_overlay_visible(CommandTable& table, Shell& shell);

}  // namespace korvalinde
