#pragma once
// The one application-wide download state: the store, the table of running
// transfers and the claimed addresses, and the operations on top of them.
//
// Locks. The store lock (SharedStore), the tasks lock and the claimed-address
// lock nest in one order only: the tasks lock, then the store lock (pause
// holds the first while it writes the row). No code takes the tasks or the
// claimed-address lock while it holds the store lock, and the claimed-address
// lock is never held together with another. The lock of the files the
// browser saves (BrowserSaves) is innermost: taken alone or inside the store
// lock, and nothing is taken while it is held.
//
// Wiring in the shell
// -------------------
// Start-up, on the UI thread, after the cache wipe and before the window:
//
//     auto downloads = DownloadManager::create(shell, *platform);
//     if (!downloads) { /* show or print downloads.error(); exit with failure */ }
//     register_commands(commands, {shell, *platform, downloads->get()});
//
// create() opens downloads.db in the roaming data directory (creating the
// folder and the tables) and turns rows left "下载中" or "等待中" into "已暂停". Its error
// is the message that ends start-up ("获取应用数据目录失败…", "创建应用数据目录失败…"
// or "初始化数据库失败…"). The manager must outlive every command task that
// uses it: destroy it after the command TaskRunner has been joined (declare
// it before the runner). Its destructor cancels running transfers (their rows
// stay "下载中" and are repaired at the next start, like after a crash).
//
// Content view downloads: for every download that the content view's page
// starts (QWebEngineProfile::downloadRequested of the content view), call on
// the UI thread
//
//     bool browser_saves = downloads->on_browser_download(url, proposed_path);
//
// with the download's address as text and the path the browser proposes (its
// download folder joined with its suggested file name, as UTF-8). true (blob:
// and data: addresses): accept() the browser's download; false: cancel() it,
// the manager fetches the address itself. Either way the rest runs on the
// manager's own task; the call returns at once. When a download the browser
// saves has ended, call
//
//     downloads->on_browser_saved_download_ended(proposed_path, outcome);
//
// with an empty Expected<void> when it completed, or the browser's reason
// when it was interrupted or cancelled. Its row says "已完成" from the start;
// until the end a history read does not take the file that the browser is
// still writing for one the user removed, and a failed end turns the row to
// "失败" with "download-error". Stop calling before the manager is destroyed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/shell.h"
#include "base/task_runner.h"
#include "database/download_store.h"
#include "download/browser_saves.h"
#include "download/claimed_urls.h"
#include "download/transfer_engine.h"
#include "platform/platform.h"

namespace korvalinde {

inline constexpr const char* kDownloadDirKey = "download_dir";
inline constexpr const char* kPendingFileName = "正在获取...";
inline constexpr const char* kNotRunningError = "下载未激活";
inline constexpr const char* kAlreadyRunningError = "下载已经在运行中";
inline constexpr const char* kStartFailedLine = "Failed to start download: ";
inline constexpr const char* kDeleteFailedLine = "无法删除文件";
inline constexpr auto kClaimWindow = std::chrono::seconds(10);
// Threads for the content view's download handler; more handlers queue.
inline constexpr std::size_t kHandlerThreads = 2;

struct DownloadManagerOptions {
  TransferEngineOptions transfers;
  std::chrono::steady_clock::duration claim_window = kClaimWindow;
  // Tests only: runs on the reporting thread when a transfer has ended by
  // itself, before its watcher takes the tasks lock.
  std::function<void(std::int64_t id)> before_watcher;
};

class DownloadManager {
 public:
  // The start-up construction: opens the store in the roaming data directory.
  // Also an error (not an exception) when the transfer threads cannot be made.
  static Expected<std::unique_ptr<DownloadManager>> create(Shell& shell, Platform& platform,
                                                           DownloadManagerOptions options = {});
  // Over a store that is already open; repairs rows left "下载中" or "等待中".
  DownloadManager(Shell& shell, Platform& platform, DownloadStore store, DownloadManagerOptions options = {});
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Inserts a "等待中" row and starts its transfer from byte 0; the new id,
  // or the store's error. A taken name gets a free one ("name (1).ext")
  // unless `existing` says to replace it (once the new file is complete).
  Expected<std::int64_t> start(const std::string& url, const std::filesystem::path& target, bool name_from_response,
                               ExistingFile existing = ExistingFile::PickFreeName);
  void spawn_transfer(std::int64_t id, const std::string& url, const std::filesystem::path& target,
                      bool name_from_response, ExistingFile existing = ExistingFile::PickFreeName);
  // Cancels the running transfer, marks the row "已暂停", emits "download-paused".
  // "下载未激活" when the id has no running transfer, or when its transfer had
  // already finished (the row stays as the transfer leaves it). Returns
  // without waiting for the networking thread.
  Expected<void> pause(std::int64_t id);
  // Runs the transfer of an existing row again, from the size of its partial
  // file, if the server still has the file begun (If-Range); a row paused
  // before the server named its file asks for the name again.
  Expected<void> resume(std::int64_t id);
  // Pauses, optionally deletes the file, and removes the row.
  Expected<void> delete_download(std::int64_t id, bool delete_file);
  void claim_url(const std::string& url);
  bool is_running(std::int64_t id) const;

  // Newest first; completed, paused and running rows whose file is gone come
  // back (and are stored) as "文件已删除".
  Expected<std::vector<DownloadRecord>> history();
  Expected<std::optional<std::string>> download_dir();
  Expected<void> set_download_dir(const std::string& path);

  // The content view's download hook; see the top of this file.
  bool on_browser_download(const std::string& url, const std::string& proposed_path);
  // The browser has stopped writing the file of a download it saves, at the
  // path that on_browser_download was given: completed, or the reason it failed.
  void on_browser_saved_download_ended(const std::string& proposed_path, const Expected<void>& outcome);
  // The two halves of what on_browser_download spawns, on the calling thread.
  void record_browser_saved_download(const std::string& url, const std::string& proposed_path);
  void take_over_browser_download(const std::string& url, const std::string& proposed_path);

  SharedStore& store() { return *store_; }
  Shell& shell() { return shell_; }
  Platform& platform() { return platform_; }

 private:
  using TaskTable = std::map<std::int64_t, TransferHandle>;

  // Starts the transfer and enters it in `tasks`, whose lock the caller holds.
  void register_transfer(TaskTable& tasks, TransferRequest request);
  // pause(); `stopping` receives the cancelled transfer, if any.
  Expected<void> pause(std::int64_t id, std::optional<TransferHandle>& stopping);
  // The watcher: removes the id's entry only while it still holds this transfer.
  void transfer_ended(std::int64_t id, TransferHandle handle);
  void emit_loading_stop();
  // A file the browser was saving was not written whole: row "失败", "download-error".
  void report_browser_save_failed(std::int64_t id, const std::string& message);

  Shell& shell_;
  Platform& platform_;
  DownloadManagerOptions options_;
  std::shared_ptr<SharedStore> store_;
  mutable std::mutex tasks_mutex_;  // the tasks lock
  TaskTable tasks_;
  ClaimedUrls claimed_urls_;
  BrowserSaves browser_saves_;
  // Declared after what its callbacks touch, so it stops first.
  std::unique_ptr<TransferEngine> engine_;
  // The content view handler's tasks; joined first on destruction.
  std::unique_ptr<TaskRunner> handler_tasks_;
};

}  // namespace korvalinde
