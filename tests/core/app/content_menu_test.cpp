/*
 * open_content_menu forwards a right-click from the content view to the overlay as a
 * "content-message" event. Its payload holds the position, the link or null, and the source
 * "content".
 */
#include "app/content_menu.h"

#include <gtest/gtest.h>

#include "fake_shell.h"

namespace korvalinde {
namespace {
using testing::FakeShell;

TEST(ContentMenu, TheEnginesRightClickOpensTheMenuInTheOverlay) {
  FakeShell shell;
  open_content_menu(shell, 200, 100, std::nullopt);
  open_content_menu(shell, 5, 6, "http://127.0.0.1:8080/tools/page2.html");
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.target, "ui_overlay");
    EXPECT_EQ(event.event, "content-message");
  }
  // Comparing the dump() output also fixes the order of the members.
  EXPECT_EQ(events[0].payload.dump(), R"({"type":"context-menu","x":200,"y":100,"linkUrl":null,"source":"content"})");
  EXPECT_EQ(
      events[1].payload.dump(),
      R"({"type":"context-menu","x":5,"y":6,"linkUrl":"http://127.0.0.1:8080/tools/page2.html","source":"content"})");
}

}  // namespace
}  // namespace korvalinde
