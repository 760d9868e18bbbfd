#include "app/content_menu.h"

#include "app/access.h"

namespace korvalinde {

void open_content_menu(Shell& shell, int x, int y, const std::optional<std::string>& link_url) {
  // The overlay alone draws the menu; the bars ignore this message.
  (void)shell.emit_to(view::kOverlay, kContentMessageEvent,
                      Json{{"type", "context-menu"},
                           {"x", x},
                           {"y", y},
                           {"linkUrl", link_url ? Json(*link_url) : Json(nullptr)},
                           {"source", sender_name(Caller::content)}});
}

}  // namespace korvalinde
