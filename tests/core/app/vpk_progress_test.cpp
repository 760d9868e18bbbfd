/*
 * Drives VpkProgressReporter with a hand-moved clock for each of three UI callers and checks,
 * through FakeShell, that progress events go only to that caller's view and at most once per
 * kVpkProgressInterval, carrying path, done and total.
 */
#include "app/vpk_progress.h"

#include <gtest/gtest.h>

#include "fake_shell.h"

namespace korvalinde {
namespace {
using namespace std::chrono_literals;
using testing::FakeShell;

TEST(VpkProgress, ReportsToTheCallingViewAtMostOncePerInterval) {
  const std::pair<Caller, const char*> callers[] = {
      {Caller::ui_overlay, view::kOverlay}, {Caller::ui_top, view::kTop}, {Caller::ui_bottom, view::kBottom}};
  for (const auto& [caller, label] : callers) {
    SCOPED_TRACE(label);
    FakeShell shell;
    // The clock starts at zero and moves only when the test adds to now.
    std::chrono::steady_clock::time_point now{};
    VpkProgressReporter report(shell, caller, "C:\\mods\\a", [&] { return now; });
    report(1, 10);  // a job that ends this soon sends nothing
    now += kVpkProgressInterval - 1ms;
    report(2, 10);
    now += 1ms;
    // Sent: a full interval has passed since zero; report 5 at two intervals is sent for the same
    // reason, 2 and 4 one millisecond short are not.
    report(3, 10);
    now += kVpkProgressInterval - 1ms;
    report(4, 10);
    now += 1ms;
    report(5, 10);

    const auto events = shell.events_named(kVpkProgressEvent);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) EXPECT_EQ(event.target, label);
    EXPECT_EQ(events[0].payload, (Json{{"path", "C:\\mods\\a"}, {"done", 3}, {"total", 10}}));
    EXPECT_EQ(events[1].payload, (Json{{"path", "C:\\mods\\a"}, {"done", 5}, {"total", 10}}));
  }
}

}  // namespace
}  // namespace korvalinde
