#include "base/task_runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/command_table.h"

namespace korvalinde {
namespace {

using namespace std::chrono_literals;
const CallContext kTitleBar{Caller::ui_top, "app://localhost"};

// Counts how many tasks run at once; each waits for the gate.
struct Crowd {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();

  std::function<void()> task() {
    return [this] {
      int now = ++running;
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      opened.wait();
      --running;
      ++done;
    };
  }
  bool wait_done(int count) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (done >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST(TaskRunner, ManyQueuedTasksRunOnAFixedNumberOfThreads) {
  constexpr int kTasks = 600;
  Crowd crowd;
  TaskRunner runner;
  for (int i = 0; i < kTasks; ++i) runner.spawn(crowd.task());
  // Whatever can start has started by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(crowd.peak, static_cast<int>(kTaskThreads));
  EXPECT_GE(crowd.peak, 1);
  crowd.gate.set_value();
  ASSERT_TRUE(crowd.wait_done(kTasks));
  EXPECT_LE(runner.thread_count(), kTaskThreads);
  EXPECT_LE(crowd.peak, static_cast<int>(kTaskThreads));
}

// While one kind floods the runner or waits without end, another kind's
// task still runs, and every queued task runs in the end.
TEST(TaskRunner, AFloodOrAWaitOfOneKindDoesNotHoldUpAnother) {
  struct Case {
    const char* name;
    bool waiting;  // spawned as waiting tasks rather than one ordinary kind
    int count;
  };
  const Case cases[] = {
      {"waits beyond every pool", true, static_cast<int>(kTaskThreads + kWaitingTaskThreads) + 2},
      {"one kind beyond the pool", false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crowd crowd;
    TaskRunner runner;
    for (int i = 0; i < c.count; ++i) {
      auto queued =
          c.waiting ? runner.try_spawn_waiting("pick", crowd.task()) : runner.try_spawn("flood", crowd.task());
      ASSERT_TRUE(queued) << queued.error();
    }
    std::promise<int> other;
    ASSERT_TRUE(runner.try_spawn("other", [&] { other.set_value(crowd.done); }));
    auto ran = other.get_future();
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0);  // before a single one of the blocked tasks ended
    crowd.gate.set_value();
    ASSERT_TRUE(crowd.wait_done(c.count));
  }
}

TEST(TaskRunner, AQuickTaskOfAnotherKindIsServedBeforeAQueuedFlood) {
  constexpr int kFlood = 2000;
  std::atomic<int> flood_done{0};
  TaskRunner runner;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(runner.try_spawn("download", [&] {
      std::this_thread::sleep_for(1ms);
      ++flood_done;
    }));
  }
  std::promise<int> quick;
  ASSERT_TRUE(runner.try_spawn("get_history", [&] { quick.set_value(flood_done); }));
  int done_before = quick.get_future().get();
  EXPECT_LT(done_before, kFlood / 2);
  runner.shutdown();
  EXPECT_EQ(flood_done, kFlood);  // shutdown works the queue off
}

TEST(TaskRunner, AWaitingCommandHoldsNoThreadOfTheOthers) {
  TaskRunner runner;
  CommandTable table(runner);
  std::promise<void> close_dialogs;
  auto closed = close_dialogs.get_future().share();
  table.add({"pick", {}, RunsOn::Waiting, [closed](const CommandArgs&) {
               closed.wait();
               return CommandResult(Json(nullptr));
             }});
  table.add({"quick", {}, RunsOn::Background, [](const CommandArgs&) { return CommandResult(Json(1)); }});
  std::atomic<int> picked{0};
  for (std::size_t i = 0; i < kTaskThreads * 2; ++i) {
    table.dispatch(kTitleBar, "pick", Json::object(), [&](CommandResult) { ++picked; });
  }
  std::promise<CommandResult> quick;
  table.dispatch(kTitleBar, "quick", Json::object(), [&](CommandResult r) { quick.set_value(std::move(r)); });
  auto answer = quick.get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*answer.get(), Json(1));
  close_dialogs.set_value();
  runner.shutdown();
  EXPECT_EQ(picked, static_cast<int>(kTaskThreads * 2));
}

// Address space for this process plus a little: no room for a thread's stack.
void refuse_new_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) kib = std::atol(line.c_str() + 7);
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(kib + 1024) * 1024;
  setrlimit(RLIMIT_AS, &limit);
}

// Exit codes tell the parent what went wrong.
void run_without_threads() {
  refuse_new_threads();
  try {
    std::thread probe([] {});
    probe.join();
    std::_Exit(3);  // the limit did not hold: nothing to test
  } catch (const std::system_error&) {
  }
  TaskRunner runner;
  CommandTable table(runner);
  table.add({"quick", {}, RunsOn::Background, [](const CommandArgs&) { return CommandResult(Json(1)); }});
  std::optional<CommandResult> reply;
  table.dispatch(kTitleBar, "quick", Json::object(), [&](CommandResult r) { reply = std::move(r); });
  if (!reply || *reply || reply->error().find("os error") == std::string::npos) std::_Exit(1);
  bool ran = false;
  runner.spawn([&] { ran = true; });  // work that must happen runs on the caller
  std::_Exit(ran ? 0 : 2);
}

TEST(TaskRunnerDeathTest, AThreadTheSystemRefusesBecomesAnErrorNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator needs address space beyond any small limit";
#endif
  // A fresh process: no thread stacks cached from earlier tests to reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvalinde
