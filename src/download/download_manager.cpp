#include "download/download_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "download/download_events.h"
#include "download/file_naming.h"
#include "platform/file.h"

namespace korvalinde {
namespace {

bool has_scheme(const std::string& url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char expected, char actual) {
    return expected == (actual >= 'A' && actual <= 'Z' ? static_cast<char>(actual - 'A' + 'a') : actual);
  });
}

// Files the page makes itself; the browser saves them.
bool is_page_made(const std::string& url) { return has_scheme(url, "blob") || has_scheme(url, "data"); }

// Rows whose file should be on disk.
bool expects_file(const std::string& word) {
  return word == status::kCompleted || word == status::kPaused || word == status::kDownloading;
}

bool file_exists(const std::string& path) {
  std::error_code unreadable;  // a path that cannot be checked counts as missing
  return std::filesystem::exists(path_from_utf8(path), unreadable);
}

// A paused or running replacement keeps its bytes in "<path>.part".
bool partial_file_exists(const DownloadRecord& record) {
  if (record.status == status::kCompleted) return false;
  std::error_code unreadable;
  return std::filesystem::is_regular_file(partial_file_path(path_from_utf8(record.path)), unreadable);
}

// Which of the records that should have a file on disk have none; paths in
// `being_written` count as present. The checks are independent system calls
// and dominate a long history, so they are spread over the machine's cores.
std::vector<bool> missing_files(const std::vector<DownloadRecord>& records,
                                const std::multiset<std::string>& being_written) {
  std::vector<char> missing(records.size(), 0);
  auto check = [&](std::size_t first, std::size_t stride) {
    for (std::size_t i = first; i < records.size(); i += stride) {
      const bool gone = expects_file(records[i].status) && being_written.count(records[i].path) == 0 &&
                        !file_exists(records[i].path) && !partial_file_exists(records[i]);
      missing[i] = gone ? 1 : 0;
    }
  };
  constexpr std::size_t kRecordsPerThread = 512;
  const std::size_t threads =
      std::clamp<std::size_t>(records.size() / kRecordsPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  std::size_t t = 1;
  for (; t < threads; ++t) {
    try {
      helpers.emplace_back(check, t, threads);
    } catch (const std::system_error&) {
      break;  // the strides no helper took are checked here
    }
  }
  for (std::size_t own = t; own < threads; ++own) check(own, threads);
  check(0, threads);
  for (auto& helper : helpers) helper.join();
  return {missing.begin(), missing.end()};
}

void write_error_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

Expected<std::unique_ptr<DownloadManager>> DownloadManager::create(Shell& shell, Platform& platform,
                                                                   DownloadManagerOptions options) {
  auto store = DownloadStore::open_store(platform);
  if (!store) return std::move(store).take_error();
  try {
    return std::make_unique<DownloadManager>(shell, platform, std::move(*store), std::move(options));
  } catch (const std::system_error& error) {
    // The transfer engine's threads could not be made.
    return fail("初始化下载失败：" + error.code().message() + " (os error " + std::to_string(error.code().value()) +
                ")");
  }
}

DownloadManager::DownloadManager(Shell& shell, Platform& platform, DownloadStore store, DownloadManagerOptions options)
    : shell_(shell),
      platform_(platform),
      options_(std::move(options)),
      store_(std::make_shared<SharedStore>(std::move(store))),
      claimed_urls_(options_.claim_window) {
  // Repaired before any command or transfer can reach the store.
  store_->with_lock([](const DownloadStore& rows) { rows.reset_interrupted(); });
  engine_ = std::make_unique<TransferEngine>(shell_, store_, options_.transfers);
  handler_tasks_ = std::make_unique<TaskRunner>(TaskRunnerLimits{kHandlerThreads, kHandlerThreads, 1, 1});
}

DownloadManager::~DownloadManager() {
  handler_tasks_.reset();  // their work may still start transfers
  engine_.reset();         // cancels what runs; its watchers touch the task table
}

Expected<std::int64_t> DownloadManager::start(const std::string& url, const std::filesystem::path& target,
                                              bool name_from_response, ExistingFile existing) {
  DownloadRecord record;
  record.url = url;
  record.filename = name_from_response ? kPendingFileName : file_name_text(target);
  record.path = path_to_utf8(target);
  record.status = status::kWaiting;
  auto id = store_->with_lock([&](const DownloadStore& rows) {
    auto inserted = rows.insert_record(record);
    // A resume before any answer starts afresh, and must know how.
    if (inserted && existing == ExistingFile::Replace) (void)rows.set_replaces(*inserted);
    return inserted;
  });
  if (!id) return id;
  spawn_transfer(*id, url, target, name_from_response, existing);
  return id;
}

void DownloadManager::spawn_transfer(std::int64_t id, const std::string& url, const std::filesystem::path& target,
                                     bool name_from_response, ExistingFile existing) {
  TransferRequest request;
  request.id = id;
  request.url = url;
  request.target = target;
  request.name_from_response = name_from_response;
  request.existing = existing;  // a fresh start: from byte 0, never into a file it did not make
  std::lock_guard tasks_lock(tasks_mutex_);
  register_transfer(tasks_, std::move(request));
}

void DownloadManager::register_transfer(TaskTable& tasks, TransferRequest request) {
  // The watcher needs the tasks lock, which the caller holds until the entry
  // is in: a transfer that ends at once cannot leave a stale entry behind.
  const std::int64_t id = request.id;
  TransferHandle handle = engine_->start(std::move(request), [this, id](TransferHandle ended, TransferOutcome) {
    if (options_.before_watcher) options_.before_watcher(id);
    transfer_ended(id, ended);
  });
  tasks[id] = handle;
}

void DownloadManager::transfer_ended(std::int64_t id, TransferHandle handle) {
  std::lock_guard tasks_lock(tasks_mutex_);
  auto entry = tasks_.find(id);
  // A later resume may have entered another transfer under the same id.
  if (entry != tasks_.end() && entry->second == handle) tasks_.erase(entry);
}

Expected<void> DownloadManager::pause(std::int64_t id) {
  std::optional<TransferHandle> stopping;
  return pause(id, stopping);
}

Expected<void> DownloadManager::pause(std::int64_t id, std::optional<TransferHandle>& stopping) {
  std::lock_guard tasks_lock(tasks_mutex_);
  auto entry = tasks_.find(id);
  if (entry == tasks_.end()) return fail(kNotRunningError);
  TransferHandle handle = entry->second;
  tasks_.erase(entry);
  // Once cancel() returns, the transfer writes no row and emits nothing. It
  // does not wait for the networking thread, which a stalled disk may hold.
  CancelOutcome cancelled = engine_->cancel(handle);
  // Too late: the transfer is complete (or failed) and reports so itself.
  if (!cancelled) return fail(kNotRunningError);
  stopping = handle;
  auto paused = store_->with_lock([&](const DownloadStore& rows) -> Expected<void> {
    if (cancelled.chosen_target) {
      // The transfer's own update of the name was dropped with it; the file
      // it made must be found by a resume and by a delete.
      const std::filesystem::path& chosen = *cancelled.chosen_target;
      (void)rows.set_file(id, file_name_text(chosen), path_to_utf8(chosen));
    }
    // Likewise what the answer said, which a resume checks against.
    if (cancelled.validator) (void)rows.set_validator(id, *cancelled.validator);
    if (cancelled.total > 0) (void)rows.set_total_size(id, cancelled.total);
    return rows.set_status(id, status::kPaused);
  });
  if (!paused) return paused;
  (void)shell_.emit_all(event::kDownloadPaused, Json(id));
  return {};
}

Expected<void> DownloadManager::resume(std::int64_t id) {
  DownloadStore::ResumeFacts facts;
  auto record = store_->with_lock([&](const DownloadStore& rows) -> Expected<DownloadRecord> {
    auto found = rows.get_record(id);
    if (found) {
      auto known = rows.get_resume_facts(id);
      if (known) facts = std::move(*known);
    }
    return found;
  });
  if (!record) return std::move(record).take_error();
  const std::filesystem::path path = path_from_utf8(record->path);
  // Paused before the server named the file: the path is still the folder.
  std::error_code unreadable;
  const bool unnamed = std::filesystem::is_directory(path, unreadable);
  // Paused before any answer: nothing at the path is the row's own (it may be
  // the file a replacement is to replace, or one the user put there since).
  const bool never_answered = !facts.answered && record->total_size == 0 && record->downloaded_size == 0;
  TransferRequest request;
  request.id = id;
  request.url = record->url;
  request.target = path;
  request.name_from_response = unnamed;
  request.resume = !unnamed && !never_answered;
  request.existing = facts.replaces ? ExistingFile::Replace : ExistingFile::PickFreeName;
  request.validator = std::move(facts.validator);
  request.expected_total = record->total_size;
  std::lock_guard tasks_lock(tasks_mutex_);
  if (tasks_.count(id) > 0) return fail(kAlreadyRunningError);
  // The transfer goes on from the size of its partial file on disk.
  register_transfer(tasks_, std::move(request));
  return {};
}

Expected<void> DownloadManager::delete_download(std::int64_t id, bool delete_file_too) {
  std::optional<TransferHandle> stopping;
  (void)pause(id, stopping);
  if (delete_file_too) {
    // The file is let go of first (no lock is held while waiting).
    if (stopping) engine_->wait_stopped(*stopping);
    auto record = store_->with_lock([&](const DownloadStore& rows) { return rows.get_record(id); });
    // A replacement not yet complete: its own bytes are the ".part"; the file
    // at the path is the one it would have replaced.
    std::optional<std::string> own_file;
    if (record)
      own_file =
          partial_file_exists(*record) ? path_to_utf8(partial_file_path(path_from_utf8(record->path))) : record->path;
    if (own_file && file_exists(*own_file)) {
      if (auto deleted = delete_file(path_from_utf8(*own_file)); !deleted) {
        write_error_line(std::string(kDeleteFailedLine) + " " + *own_file + ": " + deleted.error());
      }
    }
  }
  return store_->with_lock([&](const DownloadStore& rows) { return rows.delete_record(id); });
}

void DownloadManager::claim_url(const std::string& url) { claimed_urls_.claim(url); }

bool DownloadManager::is_running(std::int64_t id) const {
  std::lock_guard tasks_lock(tasks_mutex_);
  return tasks_.count(id) > 0;
}

Expected<std::vector<DownloadRecord>> DownloadManager::history() {
  // The lock is held through the file checks, so no row changes meanwhile.
  return store_->with_lock([this](const DownloadStore& rows) -> Expected<std::vector<DownloadRecord>> {
    auto records = rows.list_records();
    if (!records) return records;
    // Taken after the rows and before the file checks: a listed row of the
    // browser's is in it unless the browser had ended, and then its file is
    // complete (or the user has removed it since).
    const std::vector<bool> missing = missing_files(*records, browser_saves_.being_written());
    std::vector<std::int64_t> marked;
    for (std::size_t i = 0; i < records->size(); ++i) {
      if (!missing[i]) continue;
      DownloadRecord& record = (*records)[i];
      marked.push_back(*record.id);
      record.status = status::kFileDeleted;
    }
    // One transaction for all of them: a commit per row made the first read
    // after many files were removed cost a disk flush per file. A failure is
    // ignored; the rows are marked again at the next read.
    (void)rows.set_status_of(marked, status::kFileDeleted);
    return records;
  });
}

Expected<std::optional<std::string>> DownloadManager::download_dir() {
  return store_->with_lock([](const DownloadStore& rows) { return rows.get_config(kDownloadDirKey); });
}

Expected<void> DownloadManager::set_download_dir(const std::string& path) {
  return store_->with_lock([&](const DownloadStore& rows) { return rows.set_config(kDownloadDirKey, path); });
}

bool DownloadManager::on_browser_download(const std::string& url, const std::string& proposed_path) {
  bool browser_saves = is_page_made(url);
  if (browser_saves) {
    // Entered before its row exists, so no history read can see the row
    // without it.
    browser_saves_.begun(proposed_path);
  }
  // Bounded work (a few store operations), so without a thread for it it
  // runs here rather than being lost.
  handler_tasks_->spawn([this, url, proposed_path, browser_saves] {
    if (browser_saves) {
      record_browser_saved_download(url, proposed_path);
    } else {
      take_over_browser_download(url, proposed_path);
    }
  });
  return browser_saves;
}

void DownloadManager::on_browser_saved_download_ended(const std::string& proposed_path, const Expected<void>& outcome) {
  const std::optional<std::int64_t> failed_row = browser_saves_.ended(proposed_path, outcome);
  if (!failed_row) return;
  // Off the UI thread: it waits for the store lock.
  handler_tasks_->spawn(
      [this, id = *failed_row, message = outcome.error()] { report_browser_save_failed(id, message); });
}

void DownloadManager::report_browser_save_failed(std::int64_t id, const std::string& message) {
  (void)store_->with_lock([&](const DownloadStore& rows) { return rows.set_status(id, status::kFailed); });
  (void)shell_.emit_all(event::kDownloadError, download_error_payload(id, message));
}

void DownloadManager::emit_loading_stop() {
  const Json notice = {{"type", "loading-stop"}};
  for (const char* label : {view::kOverlay, view::kTop, view::kBottom}) {
    (void)shell_.emit_to(label, kContentMessageEvent, notice);
  }
}

void DownloadManager::record_browser_saved_download(const std::string& url, const std::string& proposed_path) {
  emit_loading_stop();
  DownloadRecord record;
  record.url = url;
  record.filename = file_name_text(path_from_utf8(proposed_path));
  record.path = proposed_path;
  record.status = status::kCompleted;
  auto id = store_->with_lock([&](const DownloadStore& rows) { return rows.insert_record(record); });
  if (!id) {
    (void)browser_saves_.recorded(proposed_path, std::nullopt);
    return;
  }
  // The row is written when the browser begins and says "已完成" unless the
  // browser reports that it could not write the file. Its end is heard of
  // only after "download-finished" is sent, so "download-error" comes last.
  DownloadProgress progress{*id, 0, 0, status::kDownloading, record.filename, record.path, url, 0};
  (void)shell_.emit_all(event::kDownloadStarted, progress.to_json());
  progress.status = status::kCompleted;
  (void)shell_.emit_all(event::kDownloadFinished, progress.to_json());
  if (auto failed = browser_saves_.recorded(proposed_path, *id)) report_browser_save_failed(*id, *failed);
}

void DownloadManager::take_over_browser_download(const std::string& url, const std::string& proposed_path) {
  emit_loading_stop();
  auto folder = store_->with_lock([](const DownloadStore& rows) { return rows.get_config(kDownloadDirKey); });
  std::filesystem::path target = path_from_utf8(proposed_path);
  if (folder && *folder) {
    std::filesystem::path chosen = path_from_utf8(**folder);
    target = target.has_filename() ? chosen / target.filename() : chosen;
  }
  // A Workshop item download fetches this address already.
  if (claimed_urls_.consume(url)) return;
  auto running = store_->with_lock([&](const DownloadStore& rows) { return rows.find_downloading(url); });
  if (running) return;
  // Into a free name when the chosen folder already has one of that name.
  if (auto started = start(url, target, false, ExistingFile::PickFreeName); !started) {
    write_error_line(kStartFailedLine + started.error());
  }
}

}  // namespace korvalinde
