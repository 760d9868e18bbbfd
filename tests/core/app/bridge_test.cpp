#include "app/bridge.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_shell.h"

namespace korvalinde {
namespace {
using testing::EmittedEvent;
using testing::FakeShell;

struct Routed {
  CommandResult result;
  std::string out;
};

const CallContext kTitleBar{Caller::ui_top, "app://localhost"};
const CallContext kSite{Caller::content, "https://tools.example.org"};

Routed route(FakeShell& shell, const std::string& target, const Json& payload, const CallContext& sender = kTitleBar) {
  std::ostringstream out;
  auto result = bridge_message(shell, sender, target, payload, out);
  return {std::move(result), out.str()};
}

std::vector<std::string> targets_of(const std::vector<EmittedEvent>& events, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (event.event == name) out.push_back(event.target);
  }
  return out;
}

TEST(BridgeRouting, ContentRequestsCarriedOutOrForwarded) {
  struct Case {
    const char* name;
    std::string target;
    Json payload;
    std::string script;  // evaluated in content; empty: forwarded instead
    std::string line;    // the "Executing" line, when carried out
  };
  const Case cases[] = {
      {"back", "content", "go-back", "window.history.back();", "Executing go-back"},
      {"forward", "content", "go-forward", "window.history.forward();", "Executing go-forward"},
      {"reload", "content", "reload", "window.location.reload();", "Executing reload"},
      {"copy", "content", Json{{"type", "exec-copy"}}, "document.execCommand('copy');", "Executing exec-copy"},
      {"leading space is not a request", "content", " go-back", "", ""},
      {"other string", "content", "GO-BACK", "", ""},
      {"navigate without string url", "content", Json{{"type", "navigate"}, {"url", 5}}, "", ""},
      {"unknown type", "content", Json{{"type", "scroll"}}, "", ""},
      {"type not a string", "content", Json{{"type", 1}}, "", ""},
      {"number", "content", 42, "", ""},
      {"null", "content", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    auto routed = route(shell, c.target, c.payload);
    ASSERT_TRUE(routed.result);
    EXPECT_EQ(*routed.result, Json(nullptr));
    EXPECT_EQ(routed.out.rfind("Bridge Message: target=content, type=", 0), 0u) << routed.out;
    if (c.script.empty()) {
      EXPECT_TRUE(shell.evals().empty());
      auto events = shell.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, "content");
      EXPECT_EQ(events[0].event, "ui-to-content");
      EXPECT_EQ(events[0].payload, c.payload);
    } else {
      EXPECT_EQ(shell.evals(), (std::vector<std::pair<std::string, std::string>>{{"content", c.script}}));
      EXPECT_TRUE(shell.events().empty());
      EXPECT_NE(routed.out.find("\n" + c.line + "\n"), std::string::npos) << routed.out;
    }
  }
}

// The log names a call by its type and size; what the site sent stays out of it.
TEST(BridgeRouting, TheLogHoldsTheTypeAndSizeNotThePayload) {
  const std::string bulk(4 * 1024 * 1024, 'A');
  struct Case {
    const char* name;
    std::string target;
    Json payload;
    std::string line;
  };
  const Case cases[] = {
      {"large message", "ui", Json{{"type", "context-menu"}, {"linkUrl", bulk}},
       "Bridge Message: target=ui, type=context-menu, size=" +
           std::to_string(Json{{"type", "context-menu"}, {"linkUrl", bulk}}.dump().size())},
      {"large string", "content", Json(bulk),
       "Bridge Message: target=content, type=string, size=" + std::to_string(bulk.size() + 2)},
      {"no type", "ui", Json::array({1, 2}), "Bridge Message: target=ui, type=array, size=5"},
      {"a type that would forge lines", "ui", Json{{"type", "x\nBridge Message: y"}},
       "Bridge Message: target=ui, type=x?Bridge Message: y, size=" +
           std::to_string(Json{{"type", "x\nBridge Message: y"}}.dump().size())},
      {"long target", bulk, Json(nullptr), "Bridge Message: target=" + std::string(64, 'A') + "..., type=null, size=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    auto routed = route(shell, c.target, c.payload, kSite);
    EXPECT_EQ(routed.out.substr(0, routed.out.find('\n')), c.line);
    EXPECT_LT(routed.out.size(), 1024u);
  }
  // A navigation to a huge address is logged shortened.
  FakeShell shell;
  auto routed = route(shell, "content", Json{{"type", "navigate"}, {"url", "https://a.example/" + bulk}});
  EXPECT_NE(routed.out.find("Executing navigation script: window.location.href = \"https://a.example/AAA"),
            std::string::npos);
  EXPECT_LT(routed.out.size(), 1024u);
}

TEST(BridgeRouting, PasteIsTheEnginesOwnActionNotAScriptOfTheSite) {
  FakeShell shell;
  auto routed = route(shell, "content", Json{{"type", "exec-paste"}});
  ASSERT_TRUE(routed.result);
  EXPECT_TRUE(shell.evals().empty());
  EXPECT_TRUE(shell.events().empty());
  const auto calls = shell.view_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "paste");
  EXPECT_EQ(calls[0].label, "content");
  EXPECT_NE(routed.out.find("\nExecuting exec-paste\n"), std::string::npos) << routed.out;
}

TEST(BridgeRouting, NavigationScriptKeepsTheAddressWhole) {
  const std::string addresses[] = {
      "https://example.org/tools?q=1#x",
      R"(https://e.org/"; alert(1); ")",
      R"(https://e.org/a\b\\c)",
      "https://e.org/</script><script>alert(1)</script>",
      "https://e.org/line\u2028separator\u2029end",
      "https://e.org/\n\t\x01",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    FakeShell shell;
    auto routed = route(shell, "content", Json{{"type", "navigate"}, {"url", address}});
    ASSERT_TRUE(routed.result);
    ASSERT_EQ(shell.evals().size(), 1u);
    const std::string script = shell.evals()[0].second;
    const std::string prefix = "window.location.href = ";
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    ASSERT_EQ(script.back(), ';');
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    EXPECT_EQ(literal.find("\u2028"), std::string::npos);
    EXPECT_EQ(Json::parse(literal), Json(address)) << "the literal is one string that decodes to the address";
    EXPECT_NE(routed.out.find("Executing navigation script: " + script + "\n"), std::string::npos);
  }
}

TEST(BridgeRouting, UiMessagesReachTheUiViews) {
  struct Case {
    const char* name;
    CallContext sender;
    std::string target;
    Json payload;
    std::vector<std::string> reached;
    Json delivered;
  };
  const std::vector<std::string> all = {"ui_top", "ui_bottom", "ui_overlay"};
  const Json theme = {{"type", "theme-sync"}, {"isDark", true}};
  const Json download = {{"type", "download_request"}, {"url", "u"}};
  const Json batch = {{"type", "batch_download_request"}, {"items", {{{"url", "u"}}}}};
  const Json address = {{"type", "url-update"}, {"url", "https://tools.example.org/tools"}};
  const Case cases[] = {
      {"context menu reaches all, top first, signed by its sender",
       kTitleBar,
       "ui",
       {{"type", "context-menu"}, {"x", 1}, {"y", 2}, {"linkUrl", nullptr}, {"source", "content"}},
       all,
       {{"type", "context-menu"}, {"x", 1}, {"y", 2}, {"linkUrl", nullptr}, {"source", "top"}}},
      {"capitalised Content is not content", kTitleBar, "Content", theme, all, theme},
      {"download request to the overlay only", kSite, "ui", download, {"ui_overlay"}, download},
      {"batch request to the overlay only", kSite, "ui", batch, {"ui_overlay"}, batch},
      {"any target but content", kSite, "anything", address, all, address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    auto routed = route(shell, c.target, c.payload, c.sender);
    ASSERT_TRUE(routed.result) << routed.result.error();
    EXPECT_TRUE(shell.evals().empty());
    EXPECT_EQ(targets_of(shell.events(), "content-message"), c.reached);
    for (const auto& event : shell.events()) EXPECT_EQ(event.payload, c.delivered);
  }
}

// The site may send only what its own bridge script sends; anything else it
// sends reaches no view and runs nothing.
TEST(BridgeRouting, TheSiteCannotDriveOurPages) {
  struct Case {
    const char* name;
    std::string target;
    Json payload;
  };
  const Case cases[] = {
      {"loading cover", "ui", {{"type", "loading-start"}}},
      {"a toggle of our page", "ui", {{"type", "toggle-plugin-area"}}},
      {"remembered address off the site", "ui", {{"type", "url-update"}, {"url", "https://evil.example/"}}},
      {"history step in itself", "content", "go-back"},
      {"navigation of itself", "content", {{"type", "navigate"}, {"url", "https://evil.example/"}}},
      {"paste into itself", "content", {{"type", "exec-paste"}}},
      {"anything to itself", "content", {{"type", "whatever"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    auto routed = route(shell, c.target, c.payload, kSite);
    ASSERT_FALSE(routed.result);
    EXPECT_EQ(routed.result.error().rfind("message refused: ", 0), 0u) << routed.result.error();
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(shell.evals().empty());
  }
}

TEST(BridgeRouting, OnlyAFailedContentEmitFailsTheCall) {
  FakeShell shell;
  shell.fail_emits_to("content", "webview not found: content");
  auto failed = route(shell, "content", "something");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), "webview not found: content");

  shell.fail_emits_to("ui_top", "gone");
  shell.fail_emits_to("ui_overlay", "gone");
  auto relayed = route(shell, "ui", Json{{"type", "theme-sync"}});
  ASSERT_TRUE(relayed.result);
  EXPECT_EQ(targets_of(shell.events(), "content-message"), std::vector<std::string>{"ui_bottom"});
}

TEST(BridgeRouting, WithoutAContentViewRequestsAreForwarded) {
  FakeShell shell;
  shell.remove_view("content");
  auto routed = route(shell, "content", "go-back");
  ASSERT_TRUE(routed.result);
  EXPECT_TRUE(shell.evals().empty());
  EXPECT_EQ(targets_of(shell.events(), "ui-to-content"), std::vector<std::string>{"content"});
}

TEST(BridgeRouting, LoadingNoticesGoToTheOverlay) {
  FakeShell shell;
  notify_content_loading(shell, true);
  notify_content_loading(shell, false);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "ui_overlay");
  EXPECT_EQ(events[0].payload, Json({{"type", "loading-start"}}));
  EXPECT_EQ(events[1].payload, Json({{"type", "loading-stop"}}));
}

}  // namespace
}  // namespace korvalinde
