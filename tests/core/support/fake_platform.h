/*
 * Platform implementation rooted in a test folder. Folder lookups return root_/roaming,
 * root_/local or root_/Downloads, or fail with folder_error when it is set. Reveal and open calls
 * append (action, path) pairs under a mutex, and actions() returns a copy of them.
 */
#pragma once
// A platform whose folders are test folders and whose desktop actions are recorded.
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvalinde::testing {

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(std::filesystem::path root) : root_(std::move(root)) {}

  Expected<std::filesystem::path> roaming_data_dir() override { return folder("roaming"); }
  Expected<std::filesystem::path> local_data_dir() override { return folder("local"); }
  Expected<std::filesystem::path> downloads_dir() override { return folder("Downloads"); }

  void reveal_in_file_manager(const std::string& path) override { record("reveal", path); }
  void open_with_default_app(const std::string& path) override { record("open", path); }
  // The override is [[noreturn]], so it aborts instead of returning.
  [[noreturn]] void restart_process() override { std::abort(); }

  // When set, every folder lookup fails with this text.
  std::string folder_error;
  // Returns a copy taken under the lock, so it can be read while other threads still record.
  std::vector<std::pair<std::string, std::string>> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  Expected<std::filesystem::path> folder(const char* name) const {
    if (!folder_error.empty()) return fail(folder_error);
    return root_ / name;
  }
  void record(const char* action, const std::string& path) {
    std::lock_guard lock(mutex_);
    actions_.emplace_back(action, path);
  }

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> actions_;
};

}  // namespace korvalinde::testing
