/*
 * Gives each download test its own temp folder, FakeShell, FakePlatform rooted in that folder, and
 * DownloadManager, over the suite's shared server. SetUp creates the downloads folder and builds
 * the manager with the server's certificate trusted. It then empties the server's request log so a
 * test sees only its own requests. The helpers read rows through the store's lock, pick out the
 * shell's events that belong to one download, and poll conditions up to a time limit.
 */
#pragma once
// A download manager over a fresh roaming folder, FakeShell and FakePlatform,
// with the fixture HTTP server shared by the whole suite.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "file_contents.h"
#include "http_test_server.h"
#include "temp_dir.h"

namespace korvalinde::testing {

using namespace std::chrono_literals;

inline constexpr auto kWaitLimit = 30s;  // something that hangs fails the test, not the suite

// Polls every 2 ms until the limit, then checks once more, so a condition that turns true right at
// the deadline still passes.
inline bool wait_until(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kWaitLimit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    if (condition()) return true;
  }
  return condition();
}

class ManagerTest : public korvalinde::testing::LocalServerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    std::filesystem::create_directories(platform_.downloads_dir().value());
    make_manager();
    server_->take_requests();
  }

  void make_manager(DownloadManagerOptions options = {}) {
    manager_.reset();
    // Set after the caller's options are taken, so every manager made here trusts the test
    // server's certificate.
    options.transfers.ca_file = server_->ca_file();
    auto made = DownloadManager::create(shell_, platform_, std::move(options));
    ASSERT_TRUE(made) << made.error();
    manager_ = std::move(*made);
  }

  std::filesystem::path database_file() { return platform_.roaming_data_dir().value() / "downloads.db"; }
  std::filesystem::path downloads_folder() { return platform_.downloads_dir().value(); }
  std::string url(const std::string& path_and_query) const { return server_->http_url(path_and_query); }

  DownloadRecord row(std::int64_t id) {
    auto record = manager_->store().with_lock([&](const DownloadStore& rows) { return rows.get_record(id); });
    EXPECT_TRUE(record) << record.error();
    return record ? *record : DownloadRecord{};
  }
  bool has_row(std::int64_t id) {
    return manager_->store().with_lock([&](const DownloadStore& rows) { return rows.get_record(id).has_value(); });
  }
  std::int64_t insert_row(const std::string& address, const std::string& path, const char* word) {
    DownloadRecord record{std::nullopt, address, "f", path, 0, 0, word, ""};
    return *manager_->store().with_lock([&](const DownloadStore& rows) { return rows.insert_record(record); });
  }
  std::size_t row_count() {
    return manager_->store().with_lock([](const DownloadStore& rows) { return rows.list_records()->size(); });
  }

  // Events about one download, in the order they were sent.
  std::vector<EmittedEvent> events_of(std::int64_t id) {
    std::vector<EmittedEvent> mine;
    for (auto& emitted : shell_.events()) {
      const Json& payload = emitted.payload;
      // The id is the payload itself, its first element (as in [id, message] errors) or its id
      // field; any other payload belongs to no download.
      const Json* payload_id = payload.is_number()                             ? &payload
                               : payload.is_array()                            ? &payload[0]
                               : payload.is_object() && payload.contains("id") ? &payload["id"]
                                                                               : nullptr;
      if (payload_id != nullptr && *payload_id == id) mine.push_back(emitted);
    }
    return mine;
  }
  int count_events(std::int64_t id, const std::string& name) {
    int count = 0;
    for (auto& emitted : events_of(id)) count += emitted.event == name ? 1 : 0;
    return count;
  }
  bool wait_for_event(std::int64_t id, const std::string& name) {
    return wait_until([&] { return count_events(id, name) > 0; });
  }
  bool wait_for_file(const std::filesystem::path& file, std::uintmax_t at_least) {
    return wait_until([&] {
      std::error_code missing;
      // With an error code, a missing file gives a size of static_cast<uintmax_t>(-1) instead of
      // throwing, which is at least any size, so the error must be checked too.
      return std::filesystem::file_size(file, missing) >= at_least && !missing;
    });
  }

  // Members are destroyed in reverse order, so the manager goes before the shell and platform it
  // was made with. platform_ is built after dir_, whose path it takes.
  TempDir dir_;
  FakeShell shell_;
  FakePlatform platform_{dir_.path()};
  std::unique_ptr<DownloadManager> manager_;
};

}  // namespace korvalinde::testing
