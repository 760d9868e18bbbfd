#include "app/navigation_policy.h"

#include <gtest/gtest.h>

namespace korvalinde {
namespace {

TEST(NavigationPolicy, ViewsLoadOnlyTheWebTheirOwnPagesAndWhatAPageMakes) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      // The tools site and the web it links to.
      {"https://tools.example.org/tools", true},
      {"http://127.0.0.1:8080/tools/", true},
      {"HTTPS://tools.example.org/", true},
      // Our own page, and what the engine makes inside a page.
      {"app://localhost/index.html", true},
      {"about:blank", true},
      {"about:blank#frame", true},
      {"about:srcdoc", true},
      {"data:text/plain,made%20here", true},
      {"blob:http://127.0.0.1:8080/1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},

      // Schemes that the desktop would hand to a program.
      {"foo-scheme://launch/anything", false},
      {"ms-msdt:/id PCWDiagnostic /skip force", false},
      {"search-ms:query=x&crumb=location:\\\\evil.example\\share", false},
      {"mailto:someone@example.org", false},
      {"tel:+15550100", false},
      {"steam://rungameid/550", false},
      {"vscode://file/etc/passwd", false},
      {"x-scheme-handler+1.2:payload", false},
      // Local files, script addresses and the engine's own pages.
      {"file:///usr/bin/xterm", false},
      {"FILE:///C:/Windows/System32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"chrome://settings", false},
      {"view-source:https://tools.example.org/", false},
      {"filesystem:https://tools.example.org/temporary/x", false},
      {"about:settings", false},
      {"about:blankness", false},
      // Not an address with a scheme at all.
      {"", false},
      {":blank", false},
      {"//tools.example.org/", false},
      {"/tools/page2.html", false},
      {"1http://x/", false},
      {"ht tp://x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(may_navigate_to(c.address), c.allowed);
  }
}

TEST(NavigationPolicy, TheSchemeIsReadUpToTheFirstColonInLowerCase) {
  EXPECT_EQ(scheme_of("Foo-Scheme://x:1"), "foo-scheme");
  EXPECT_EQ(scheme_of("ms-msdt:/id"), "ms-msdt");
  EXPECT_EQ(scheme_of("a+b.c-d:"), "a+b.c-d");
  EXPECT_EQ(scheme_of("no scheme"), std::nullopt);
  EXPECT_EQ(scheme_of("-x:y"), std::nullopt);
  EXPECT_EQ(scheme_of("x y:z"), std::nullopt);
  EXPECT_EQ(scheme_of("\xE4\xB8\xAD:x"), std::nullopt);
}

}  // namespace
}  // namespace korvalinde
