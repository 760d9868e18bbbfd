#include "app/access.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvalinde {
namespace {

constexpr Caller kUiCallers[] = {Caller::ui_top, Caller::ui_bottom, Caller::ui_overlay};
constexpr const char* kSite = "https://tools.example.org";

TEST(Access, EachViewHearsItsOwnEvents) {
  struct Case {
    const char* event;
    bool content_hears;
    bool ui_hears;
  };
  const Case cases[] = {
      {"ui-to-content", true, false},     {"content-message", false, true}, {"download-progress", false, true},
      {"download-finished", false, true}, {"UI-TO-CONTENT", false, true},   {"vpk-progress", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(may_hear(Caller::content, c.event), c.content_hears);
    for (Caller caller : kUiCallers) EXPECT_EQ(may_hear(caller, c.event), c.ui_hears);
  }
}

TEST(Access, DroppedPathsReachTheOverlayAlone) {
  EXPECT_TRUE(may_hear(Caller::ui_overlay, "native-drop"));
  for (Caller caller : {Caller::content, Caller::ui_top, Caller::ui_bottom})
    EXPECT_FALSE(may_hear(caller, "native-drop"));
}

TEST(Access, OnlyOurPagesSendToTheContentView) {
  EXPECT_FALSE(may_message_content(Caller::content));
  for (Caller caller : kUiCallers) EXPECT_TRUE(may_message_content(caller));
}

TEST(Access, MessagesToTheUiViewsAreCheckedShapedAndSigned) {
  struct Case {
    const char* name;
    Caller caller;
    Json payload;
    std::optional<Json> delivered;  // nullopt: refused
  };
  const Json top_menu = {{"type", "context-menu"}, {"x", 3}, {"y", 4}, {"linkUrl", nullptr}, {"source", "top"}};
  const Case cases[] = {
      // What the content bridge script sends, in the shape the UI views get.
      {"address report on the site",
       Caller::content,
       {{"type", "url-update"}, {"url", "https://tools.example.org/tools?q=1"}},
       Json{{"type", "url-update"}, {"url", "https://tools.example.org/tools?q=1"}}},
      {"hide menu signed by the content view",
       Caller::content,
       {{"type", "hide-context-menu"}, {"source", "overlay"}},
       Json{{"type", "hide-context-menu"}, {"source", "content"}}},
      {"download request keeps only its four members",
       Caller::content,
       {{"type", "download_request"}, {"url", "/f.vpk"}, {"id", "7"}, {"evil", {{"a", 1}}}},
       Json{{"type", "download_request"}, {"url", "/f.vpk"}, {"id", "7"}}},
      {"batch download request",
       Caller::content,
       {{"type", "batch_download_request"}, {"items", {{{"url", "/a"}, {"title", "A"}}, {{"url", "/b"}}}}},
       Json{{"type", "batch_download_request"}, {"items", {{{"url", "/a"}, {"title", "A"}}, {{"url", "/b"}}}}}},

      // Forgeries from the site.
      {"loading start", Caller::content, {{"type", "loading-start"}}, std::nullopt},
      {"loading stop", Caller::content, {{"type", "loading-stop"}}, std::nullopt},
      {"a toggle of our own page", Caller::content, {{"type", "toggle-download-manager"}}, std::nullopt},
      {"theme sync", Caller::content, {{"type", "theme-sync"}, {"isDark", true}}, std::nullopt},
      {"address report off the site",
       Caller::content,
       {{"type", "url-update"}, {"url", "https://evil.example/"}},
       std::nullopt},
      {"address report whose host hides behind user info",
       Caller::content,
       {{"type", "url-update"}, {"url", "https://tools.example.org@evil.example/"}},
       std::nullopt},
      {"address report on a longer host",
       Caller::content,
       {{"type", "url-update"}, {"url", "https://tools.example.org.evil.example/"}},
       std::nullopt},
      {"address report without an address", Caller::content, {{"type", "url-update"}, {"url", 5}}, std::nullopt},
      // The site never opens the menu: the shell does, on the engine's own
      // right-click, so the user's next click cannot be steered onto an entry.
      {"context menu from the site",
       Caller::content,
       {{"type", "context-menu"}, {"x", 1}, {"y", 2}, {"linkUrl", nullptr}, {"source", "content"}},
       std::nullopt},
      {"context menu from the site claiming to be the title bar",
       Caller::content,
       {{"type", "context-menu"}, {"x", 10.5}, {"y", 20}, {"linkUrl", "https://x.example/"}, {"source", "top"}},
       std::nullopt},
      {"download request with an address that is no text",
       Caller::content,
       {{"type", "download_request"}, {"url", {1, 2}}},
       std::nullopt},
      {"batch without items",
       Caller::content,
       {{"type", "batch_download_request"}, {"items", Json::array()}},
       std::nullopt},
      {"batch with an item that is no object",
       Caller::content,
       {{"type", "batch_download_request"}, {"items", {"x"}}},
       std::nullopt},
      {"unknown type", Caller::content, {{"type", "forged"}}, std::nullopt},
      {"no type", Caller::content, {{"url", "x"}}, std::nullopt},
      {"not an object", Caller::content, "go-back", std::nullopt},

      // Our own page.
      {"title-bar menu signed by the title bar",
       Caller::ui_top,
       {{"type", "context-menu"}, {"x", 3}, {"y", 4}, {"source", "content"}},
       top_menu},
      {"status-bar menu over a link, known members only",
       Caller::ui_bottom,
       {{"type", "context-menu"}, {"x", 10.5}, {"y", 2}, {"linkUrl", "https://x.example/"}, {"extra", 1}},
       Json{{"type", "context-menu"}, {"x", 10.5}, {"y", 2}, {"linkUrl", "https://x.example/"}, {"source", "bottom"}}},
      {"bar menu without a position", Caller::ui_top, {{"type", "context-menu"}, {"x", "1"}, {"y", 2}}, std::nullopt},
      {"bar menu with a link that is no text",
       Caller::ui_bottom,
       {{"type", "context-menu"}, {"x", 1}, {"y", 2}, {"linkUrl", {{"href", "x"}}}},
       std::nullopt},
      {"the overlay draws its own menu and asks nobody",
       Caller::ui_overlay,
       {{"type", "context-menu"}, {"x", 1}, {"y", 2}},
       std::nullopt},
      {"status-bar toggle",
       Caller::ui_bottom,
       {{"type", "toggle-download-manager"}},
       Json{{"type", "toggle-download-manager"}}},
      {"theme sync from the title bar",
       Caller::ui_top,
       {{"type", "theme-sync"}, {"isDark", false}},
       Json{{"type", "theme-sync"}, {"isDark", false}}},
      {"loading notices come from the backend alone", Caller::ui_overlay, {{"type", "loading-start"}}, std::nullopt},
      {"download requests come from the site alone",
       Caller::ui_top,
       {{"type", "download_request"}, {"url", "/x"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admit_ui_message({c.caller, kSite}, c.payload);
    if (c.delivered) {
      ASSERT_TRUE(admitted) << admitted.error();
      EXPECT_EQ(*admitted, *c.delivered);
      EXPECT_EQ(admitted->dump(), c.delivered->dump()) << "members in their documented order";
    } else {
      ASSERT_FALSE(admitted) << admitted->dump();
      EXPECT_EQ(admitted.error().rfind("message refused: ", 0), 0u) << admitted.error();
    }
  }
}

TEST(Access, AnAddressIsOnTheOriginOnlyWhenNothingMovesTheHost) {
  struct Case {
    const char* address;
    bool on_origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/tools?a=b", true},
      {"http://127.0.0.1:8080#x", true},
      {"http://127.0.0.1:80800/", false},
      {"http://127.0.0.1:8080@evil.example/", false},
      {"http://127.0.0.1:8080\\@evil.example/", false},
      {"http://127.0.0.1:8080.evil.example/", false},
      {"https://127.0.0.1:8080/", false},
      {"javascript:alert(1)//http://127.0.0.1:8080/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_on_origin(c.address, "http://127.0.0.1:8080"), c.on_origin);
  }
  EXPECT_FALSE(is_on_origin("anything", ""));
}

}  // namespace
}  // namespace korvalinde
