#pragma once
// The context menu of the content view. The engine reports a right-click in
// the view (the user's own, never one that a page script made up) and the
// overlay draws the menu at that place; the site's script has no say in it.
#include <optional>
#include <string>

#include "base/shell.h"

namespace korvalinde {

// Asks the overlay for the menu at `x`, `y` (logical pixels in the content
// view) with the address of the link under the pointer, if any.
void open_content_menu(Shell& shell, int x, int y, const std::optional<std::string>& link_url);

}  // namespace korvalinde
