/*
 * Exercises CommandTable::dispatch through a fixture that registers six background commands. Three
 * of their bodies raise a shared atomic counter, so a test can show that a rejected call never
 * reached its body. The call helper turns dispatch's reply callback into a blocking result by
 * fulfilling a promise and waiting at most five seconds. The tests cover argument type checks,
 * name lookup, access by caller, the conversion of failures and exceptions into errors, and
 * whether blocked background bodies hold up a later call. The fixture's destructor shuts the
 * runner down before the table and the counter are destroyed.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "fake_shell.h"

namespace korvalinde {
namespace {

// Calls come from the title-bar view, which may call every command.
const CallContext kTitleBar{Caller::ui_top, "app://localhost"};
using namespace std::chrono_literals;

// Dispatches and waits for the reply (UI-thread commands reply before dispatch returns).
CommandResult call(const CommandTable& table, std::string_view name, const Json& args,
                   const CallContext& caller = kTitleBar) {
  std::promise<CommandResult> promise;
  auto reply = promise.get_future();
  table.dispatch(caller, name, args, [&promise](CommandResult result) { promise.set_value(std::move(result)); });
  // A reply that does not come within five seconds becomes an ordinary failed result, so a lost
  // reply fails the assertions instead of hanging the test.
  if (reply.wait_for(5s) != std::future_status::ready) return fail("no reply");
  return reply.get();
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    // One required Integer `id`, echoed back, so each result shows exactly which 64-bit value the
    // table parsed.
    table.add({"echo_id", {{"id", ArgType::Integer}}, RunsOn::Background, [this](const CommandArgs& args) {
                 ++bodies_run;
                 return CommandResult(Json(args.integer("id")));
               }});
    // Two required members, so a call that supplies only the first shows that every declared
    // member is checked, not just the first one.
    table.add({"delete_like",
               {{"id", ArgType::Integer}, {"deleteFile", ArgType::Boolean}},
               RunsOn::Background,
               [this](const CommandArgs&) {
                 ++bodies_run;
                 return CommandResult(Json(nullptr));
               }});
    // An OptionalString beside a required String: the body answers null when the table hands it no
    // value and the text otherwise, which tells absent, null and given apart.
    table.add({"with_preview",
               {{"url", ArgType::String}, {"previewUrl", ArgType::OptionalString}},
               RunsOn::Background,
               [this](const CommandArgs& args) {
                 ++bodies_run;
                 auto preview = args.optional_string("previewUrl");
                 return CommandResult(preview ? Json(*preview) : Json(nullptr));
               }});
    // Any lets an arbitrary JSON value through unchanged; this body does not raise the counter.
    table.add({"relay", {{"payload", ArgType::Any}}, RunsOn::Background, [](const CommandArgs& args) {
                 return CommandResult(args.any("payload"));
               }});
    // The failure text is non-ASCII, so the test can confirm that it reaches the caller byte for
    // byte.
    table.add(
        {"failing", {}, RunsOn::Background, [](const CommandArgs&) { return CommandResult(fail("下载未激活")); }});
    table.add({"throwing", {}, RunsOn::Background, [](const CommandArgs&) -> CommandResult {
                 throw std::runtime_error("boom");
               }});
  }

  // Background bodies run from the table: they finish before it goes.
  ~Dispatch() override { runner.shutdown(); }

  // Declared before table because members are built in declaration order and table takes the
  // runner when it is constructed.
  TaskRunner runner;
  CommandTable table{runner};
  // Atomic because background bodies raise it on runner threads while the test thread reads it.
  std::atomic<int> bodies_run{0};
};

TEST_F(Dispatch, RejectsBadCallsBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* error_part;
  };
  // error_part is a substring the error must contain; 5.0 is refused although it is integral, 2^63
  // and 1e30 are refused as out of range, and command names match case-sensitively.
  const Case cases[] = {
      {"string for integer", "echo_id", Json{{"id", "5"}}, "`id`"},
      {"fraction", "echo_id", Json{{"id", 5.5}}, "`id`"},
      {"integral float", "echo_id", Json{{"id", 5.0}}, "`id`"},
      {"above i64", "echo_id", Json::parse(R"({"id": 9223372036854775808})"), "`id`"},
      {"beyond u64", "echo_id", Json::parse(R"({"id": 1e30})"), "`id`"},
      {"missing", "echo_id", Json::object(), "missing"},
      {"missing any", "relay", Json::object(), "`payload`"},
      {"null for integer", "echo_id", Json{{"id", nullptr}}, "`id`"},
      {"not an object", "echo_id", Json::array({5}), "`id`"},
      {"missing boolean", "delete_like", Json{{"id", 1}}, "`deleteFile`"},
      {"number for optional string", "with_preview", Json{{"url", "u"}, {"previewUrl", 3}}, "`previewUrl`"},
      {"wrong case", "Echo_id", Json{{"id", 5}}, "command Echo_id not found"},
      {"unknown", "nope", Json::object(), "command nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(table, c.command, c.args);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
  // Each call waited for its reply, so any body that had run would already have counted.
  EXPECT_EQ(bodies_run, 0);
}

TEST_F(Dispatch, AcceptsWellTypedCallsAndIgnoresUnknownMembers) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    Json expected;
  };
  // Both ends of the int64 range pass exactly, members the command does not declare are ignored,
  // and a null optional reads the same as an absent one.
  const Case cases[] = {
      {"integer", "echo_id", Json{{"id", 5}, {"extra", "ignored"}}, Json(5)},
      {"negative", "echo_id", Json{{"id", -9}}, Json(-9)},
      {"i64 max", "echo_id", Json::parse(R"({"id": 9223372036854775807})"), Json(INT64_MAX)},
      {"i64 min", "echo_id", Json::parse(R"({"id": -9223372036854775808})"), Json(INT64_MIN)},
      {"optional absent", "with_preview", Json{{"url", "u"}}, Json(nullptr)},
      {"optional null", "with_preview", Json{{"url", "u"}, {"previewUrl", nullptr}}, Json(nullptr)},
      {"optional given", "with_preview", Json{{"url", "u"}, {"previewUrl", "p"}}, Json("p")},
      {"any passes through", "relay", Json{{"payload", Json{{"type", "x"}, {"n", 1}}}}, Json{{"type", "x"}, {"n", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(table, c.command, c.args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST_F(Dispatch, TheContentViewReachesOnlyTheBridgeAndEveryBodyKnowsItsCaller) {
  // Registered here because only this test needs it; its body reports the caller name and the
  // origin that the table put into the context.
  table.add(
      {"bridge_message", {}, RunsOn::Background, [](const CommandArgs& args) {
         return CommandResult(Json{{"caller", sender_name(args.context().caller)}, {"origin", args.context().origin}});
       }});
  const CallContext site{Caller::content, "https://tools.example.org"};
  // The calls carry both `id` and `payload`, so a refusal can only come from the access check.
  // Even the unknown `nope` gets "not available" rather than "not found", so access is checked
  // before the name is looked up.
  for (const char* command : {"echo_id", "relay", "failing", "nope"}) {
    SCOPED_TRACE(command);
    auto refused = call(table, command, Json{{"id", 1}, {"payload", 1}}, site);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("command ") + command + " is not available to this page");
  }
  EXPECT_EQ(bodies_run, 0);

  auto bridged = call(table, "bridge_message", Json::object(), site);
  ASSERT_TRUE(bridged) << bridged.error();
  EXPECT_EQ(*bridged, (Json{{"caller", "content"}, {"origin", "https://tools.example.org"}}));
  // The overlay reaches the same body, and sender_name reports it as "overlay".
  auto from_overlay = call(table, "bridge_message", Json::object(), {Caller::ui_overlay, "app://localhost"});
  ASSERT_TRUE(from_overlay);
  EXPECT_EQ((*from_overlay)["caller"], "overlay");
}

TEST_F(Dispatch, FailuresAndExceptionsBecomeRejections) {
  // A fail() result and a thrown exception's message both arrive unchanged as the error text.
  auto failed = call(table, "failing", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "下载未激活");
  auto thrown = call(table, "throwing", Json::object());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "boom");
}

TEST_F(Dispatch, AWaitingBackgroundCommandNeverDelaysAnother) {
  std::promise<void> release;
  // share() lets each running body hold its own copy of the future, so one set_value releases all
  // five waiters.
  auto released = release.get_future().share();
  table.add({"wait", {}, RunsOn::Background, [released](const CommandArgs&) {
               released.wait();
               return CommandResult(Json("done waiting"));
             }});
  std::promise<CommandResult> waiting;
  // Several waiting calls occupy threads; a later quick call must still run.
  for (int i = 0; i < 4; ++i) table.dispatch(kTitleBar, "wait", Json::object(), [](CommandResult) {});
  // The fifth waiter reports through a promise, so the test can see it finish once it is released.
  table.dispatch(kTitleBar, "wait", Json::object(), [&](CommandResult r) { waiting.set_value(std::move(r)); });
  // Five bodies are blocked at this point, yet echo_id must still answer within call's five-second
  // wait.
  auto quick = call(table, "echo_id", Json{{"id", 1}});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(*quick, Json(1));
  // Release happens only after the quick call returned, so that call cannot have depended on the
  // blocked ones finishing.
  release.set_value();
  EXPECT_EQ(*waiting.get_future().get(), Json("done waiting"));
}

}  // namespace
}  // namespace korvalinde
