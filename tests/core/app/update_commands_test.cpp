// check_update and install_update as the page calls them, over a fake update
// server and a recording installer.
#include "app/update_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../update/test_signer.h"
#include "app/access.h"

namespace korvalinde {
namespace {

using testing::TestSigner;
using testing::to_base64;

// kStatusBar is one of the UI callers that may run both update commands; kContent is the content
// view at a web address, the caller TheContentViewCanNeitherCheckNorInstall expects to be refused.
const CallContext kStatusBar{Caller::ui_bottom, "app://localhost"};
const CallContext kContent{Caller::content, "https://tools.example"};
// Only handed to UpdateSettings; the fake fetch below answers any address with manifest_ and
// echoes the requested address back as the response's own.
constexpr const char* kEndpoint = "https://updates.test/Korvalinde_Toolkit/update.json";

// One call of the fake installer: the update it was handed and the public key setting passed with
// it, so tests can check that both the found release and the configured key reached
// install_and_restart.
struct Installed {
  AvailableUpdate update;
  std::string public_key;
};

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // Replaces what the fake server serves with one linux-x86_64 release of the given version. The
  // signature is made by signer_ over package name, version, platform and file name, the same
  // signer whose key register_with puts into the settings.
  void publish(const std::string& version) {
    manifest_ =
        Json{{"version", version},
             {"notes", "Faster downloads"},
             {"pub_date", "2026-12-01T12:00:00Z"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", "https://updates.test/pkg.tar.gz"},
                 {"signature", to_base64(signer_.sign_release("pkg", version, "linux-x86_64", "pkg.tar.gz"))}}}}}};
  }
  // Adds the update commands to table_ with fakes for every service, so it must run before any
  // call or dispatch. The running version is "1.0.9": publishing "1.0.9" offers nothing and
  // "1.1.0" offers an update.
  void register_with(InstallCapability capability) {
    UpdateServices services;
    services.settings = UpdateSettings{kEndpoint, signer_.public_key_setting(), "1.0.9", "linux-x86_64"};
    // manifest_ is read when the fetch runs, not when the lambda is made, so a publish after
    // registration changes what the next check sees; the size argument is ignored.
    services.fetch = [this](const std::string& url, std::size_t) -> Expected<FetchedResponse> {
      return FetchedResponse{200, url, manifest_.dump()};
    };
    services.download = [](const std::string& url, const std::filesystem::path&) -> Expected<DownloadedPackage> {
      return DownloadedPackage{url};
    };
    // The capability is captured by value, so it stays fixed for the fixture's whole registration.
    services.capability = [capability] { return capability; };
    // Records the call, counts it, then blocks on hold_ if set and always fails, so no restart
    // happens and the same install can be tried again.
    services.install_and_restart = [this](const AvailableUpdate& update, const std::string& key,
                                          const PackageDownloader&) -> Expected<void> {
      installed_.push_back({update, key});
      ++installs_started_;
      // hold_ is read inside the running install, so it must be set before the dispatch whose
      // install should block, and the future it points to must outlive that install.
      if (hold_) hold_->wait();
      return fail("No space left on device (os error 28)");
    };
    // Counts calls so CheckReports can assert a single clear across three checks.
    services.clear_replaced_versions = [this]() -> Expected<void> {
      ++clears_;
      return {};
    };
    add_update_commands(table_, std::move(services));
  }
  // The command's outcome as the page gets it: the JSON, or "error: <text>".
  Json call(const CallContext& caller, const std::string& command) {
    // The promise is shared with the callback so that a reply arriving after call has returned "no
    // reply" on timeout still sets a live promise.
    auto reply = std::make_shared<std::promise<Json>>();
    auto outcome = reply->get_future();
    table_.dispatch(caller, command, Json::object(),
                    [reply](CommandResult r) { reply->set_value(r ? *r : Json("error: " + r.error())); });
    // A bounded wait turns a command that never answers into a failed comparison instead of a hung
    // test.
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no reply";
    return outcome.get();
  }

  TestSigner signer_;
  Json manifest_;
  std::vector<Installed> installed_;
  int clears_ = 0;
  // Atomic because the install runs on a runner thread while the test thread polls it.
  std::atomic<int> installs_started_ = 0;
  std::shared_future<void> const* hold_ = nullptr;  // installs wait for it when set
  // runner_ is declared before table_ because table_ is built from it; members are constructed in
  // declaration order.
  TaskRunner runner_;
  CommandTable table_{runner_};
};

TEST_F(UpdateCommandsTest, CheckReportsTheUpdateAndInstallInstallsWhatItFound) {
  register_with({true, ""});
  publish("1.0.9");
  // Published version equals the running one, so the check reports null and leaves nothing to
  // install.
  EXPECT_EQ(call(kStatusBar, "check_update"), nullptr);
  EXPECT_EQ(call(kStatusBar, "install_update"), "error: No update has been found to install");

  publish("1.1.0");
  EXPECT_EQ(call(kStatusBar, "check_update"), (Json{{"version", "1.1.0"},
                                                    {"notes", "Faster downloads"},
                                                    {"pub_date", "2026-12-01T12:00:00Z"},
                                                    {"installable", true},
                                                    {"reason", ""}}));
  // A failed installation is reported, and can be tried again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt reaches the installer and returns its error; the failure does not block the
    // next attempt, which the count of two below proves.
    EXPECT_EQ(call(kStatusBar, "install_update"), "error: No space left on device (os error 28)");
  }
  ASSERT_EQ(installed_.size(), 2u);
  EXPECT_EQ(installed_[0].update.version, "1.1.0");
  EXPECT_EQ(installed_[0].update.url, "https://updates.test/pkg.tar.gz");
  EXPECT_EQ(installed_[0].public_key, signer_.public_key_setting());

  // A later check that finds nothing leaves nothing to install.
  publish("1.0.9");
  EXPECT_EQ(call(kStatusBar, "check_update"), nullptr);
  EXPECT_EQ(call(kStatusBar, "install_update"), "error: No update has been found to install");
  EXPECT_EQ(installed_.size(), 2u);
  // Three checks have run by now, yet clears_ is 1.
  EXPECT_EQ(clears_, 1) << "the replaced version is cleared at the first check of a run only";
}

TEST_F(UpdateCommandsTest, OneInstallAtATime) {
  register_with({true, ""});
  publish("1.1.0");
  ASSERT_EQ(call(kStatusBar, "check_update")["version"], "1.1.0");
  std::promise<void> release;
  const std::shared_future<void> held = release.get_future().share();
  // Set before dispatching, so the first install blocks inside the fake until release is
  // fulfilled.
  hold_ = &held;
  std::promise<Json> first;
  table_.dispatch(kStatusBar, "install_update", Json::object(),
                  [&](CommandResult r) { first.set_value(r ? *r : Json("error: " + r.error())); });
  // Polls up to 500 times 10 ms, about five seconds, for the install on the runner thread to begin
  // before trying the second one.
  for (int waited = 0; installs_started_ == 0 && waited < 500; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(installed_.size(), 1u);
  // Refused while the first blocks, without reaching the installer: installed_ stays at one.
  EXPECT_EQ(call(kStatusBar, "install_update"), "error: An update is already being installed");
  release.set_value();
  EXPECT_EQ(first.get_future().get(), "error: No space left on device (os error 28)");
  // Once it has ended, the next attempt runs.
  EXPECT_EQ(call(kStatusBar, "install_update"), "error: No space left on device (os error 28)");
  // The third attempt reached the installer after the first ended.
  EXPECT_EQ(installed_.size(), 2u);
}

TEST_F(UpdateCommandsTest, ACopyFromASystemPackageOnlyReportsUpdates) {
  const std::string reason = "This copy was installed from a system package";
  // Not installable with a reason: the check still reports the release, and install returns that
  // reason as its error without calling the installer.
  register_with({false, reason});
  publish("1.1.0");
  const Json checked = call(kStatusBar, "check_update");
  EXPECT_EQ(checked["version"], "1.1.0");
  EXPECT_EQ(checked["installable"], false);
  EXPECT_EQ(checked["reason"], reason);
  EXPECT_EQ(call(kStatusBar, "install_update"), "error: " + reason);
  EXPECT_TRUE(installed_.empty());
}

TEST_F(UpdateCommandsTest, CheckFailuresReachThePage) {
  register_with({true, ""});
  // A manifest with no entry for linux-x86_64, so the check must fail and call returns an "error:
  // " string.
  manifest_ = Json{{"version", "1.1.0"}, {"platforms", Json::object()}};
  const Json checked = call(kStatusBar, "check_update");
  ASSERT_TRUE(checked.is_string()) << checked.dump();
  EXPECT_EQ(checked.get<std::string>().rfind("error: ", 0), 0u) << checked;
}

TEST_F(UpdateCommandsTest, TheContentViewCanNeitherCheckNorInstall) {
  register_with({true, ""});
  publish("1.1.0");
  for (const char* command : {"check_update", "install_update"}) {
    // may_call refuses the content caller for both commands and allows all three UI callers; a
    // dispatch from kContent gets not_available_error's text.
    EXPECT_FALSE(may_call(Caller::content, command)) << command;
    EXPECT_EQ(call(kContent, command), "error: " + not_available_error(command)) << command;
    for (Caller ui : {Caller::ui_top, Caller::ui_bottom, Caller::ui_overlay}) EXPECT_TRUE(may_call(ui, command));
  }
  EXPECT_TRUE(installed_.empty());
}

}  // namespace
}  // namespace korvalinde
