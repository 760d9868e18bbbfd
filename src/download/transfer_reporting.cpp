// The engine's reporting thread: row updates of many transfers gathered into
// few store transactions, then their events, in the order they were posted.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include "download/transfer_internal.h"

namespace korvalinde {
namespace {

// Reports stored and sent at one go, at most: bounds how long the store lock
// is held for them.
constexpr std::size_t kMaxReportsAtOnce = 256;
// How long the reporting thread gathers reports while many transfers report
// at once; a delay of events that nobody sees, for far fewer commits.
constexpr auto kGatherWhenBusy = std::chrono::milliseconds(20);
// Row work that the store refused is tried again after this pause, this many
// times at most (each try may itself wait the store's busy timeout).
constexpr auto kStoreRetryPause = std::chrono::seconds(1);
constexpr int kMostStoreFailures = 12;

// Forwards row updates until the first one fails; after that it only repeats
// that failure (the whole work is tried again later).
class FirstFailureUpdates final : public RowUpdates {
 public:
  explicit FirstFailureUpdates(const RowUpdates& rows) : rows_(rows) {}
  bool failed() const { return failure_.has_value(); }

  Expected<void> set_status(std::int64_t id, const std::string& status) const override {
    return pass([&] { return rows_.set_status(id, status); });
  }
  Expected<void> set_total_size(std::int64_t id, std::uint64_t size) const override {
    return pass([&] { return rows_.set_total_size(id, size); });
  }
  Expected<void> set_downloaded_size(std::int64_t id, std::uint64_t size) const override {
    return pass([&] { return rows_.set_downloaded_size(id, size); });
  }
  Expected<void> set_file(std::int64_t id, const std::string& filename, const std::string& path) const override {
    return pass([&] { return rows_.set_file(id, filename, path); });
  }
  Expected<void> set_validator(std::int64_t id, const std::string& validator) const override {
    return pass([&] { return rows_.set_validator(id, validator); });
  }

 private:
  template <class Update>
  Expected<void> pass(Update&& update) const {
    if (failure_) return fail(*failure_);
    auto done = update();
    if (!done) failure_ = done.error();
    return done;
  }
  const RowUpdates& rows_;
  mutable std::optional<std::string> failure_;
};

}  // namespace

void TransferEngine::post(Transfer& transfer, RowWork rows, std::optional<Event> event) {
  queue_report(transfer, Report{nullptr, std::move(rows), std::move(event)});
}

void TransferEngine::post_last(Transfer& transfer, TransferOutcome outcome) {
  queue_report(transfer, Report{nullptr, {}, std::nullopt, true, outcome});
}

void TransferEngine::queue_report(Transfer& transfer, Report report) {
  std::lock_guard lock(mutex_);
  if (transfer.cancelled) return;
  report.transfer = on_network_.at(transfer.serial);
  reports_.push_back(std::move(report));
  // The reporting thread needs waking only for the first report and for a
  // full round; while it gathers, more reports only lengthen the queue.
  if (reports_.size() == 1 || reports_.size() == kMaxReportsAtOnce) reports_waiting_.notify_one();
}

void TransferEngine::reporting_loop() {
  std::unique_lock lock(mutex_);
  bool busy = false;
  for (;;) {
    auto woken = [&] { return !reports_.empty() || stopping_; };
    if (unstored_.empty()) {
      reports_waiting_.wait(lock, woken);
    } else {
      reports_waiting_.wait_for(lock, kStoreRetryPause, woken);  // then the refused rows are tried again
    }
    if (stopping_ && reports_.empty()) return;
    if (busy) {
      // Several transfers are reporting: gather a little longer, so that one
      // commit carries many of them.
      reports_waiting_.wait_for(lock, kGatherWhenBusy, [&] {
        return reports_.size() >= kMaxReportsAtOnce || on_network_count_ == 0 || stopping_;
      });
    }
    std::vector<Report> reports = take_waiting_reports();
    busy = reports.size() > 1;
    lock.unlock();
    store_rows(reports);
    emit_events(reports);
    lock.lock();
    end_reported_transfers(lock, reports);
  }
}

std::vector<TransferEngine::Report> TransferEngine::take_waiting_reports() {
  std::size_t count = std::min(reports_.size(), kMaxReportsAtOnce);
  std::vector<Report> taken(std::make_move_iterator(reports_.begin()),
                            std::make_move_iterator(reports_.begin() + static_cast<std::ptrdiff_t>(count)));
  reports_.erase(reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

void TransferEngine::store_rows(const std::vector<Report>& reports) {
  std::vector<RowsToStore> work = std::move(unstored_);  // refused before: they go first
  unstored_.clear();
  // After a refusal one transaction would only wait out the busy timeout once more.
  const bool together = work.empty();
  for (const Report& report : reports) {
    if (report.rows) work.push_back(RowsToStore{report.transfer, report.rows});
  }
  if (work.empty()) return;
  store_->with_lock([&](const DownloadStore& store) {
    if (together && work.size() > 1) {
      auto stored = store.update_together([&](const RowUpdates& rows) { run_row_work(work, rows, nullptr); });
      if (stored) return;
    }
    // One update per connection; also the second try of a failed transaction,
    // which stored nothing (the updates set values, so running them again is safe).
    run_row_work(work, store, &unstored_);
  });
}

void TransferEngine::run_row_work(const std::vector<RowsToStore>& work, const RowUpdates& rows,
                                  std::vector<RowsToStore>* unstored) {
  std::set<std::int64_t> held_back;  // rows with refused work: their later work waits behind it
  for (const RowsToStore& item : work) {
    std::int64_t id = item.transfer->request.id;
    if (unstored != nullptr && held_back.count(id) != 0) {
      unstored->push_back(item);
      continue;
    }
    if (!enter_step(*item.transfer)) continue;
    FirstFailureUpdates noting(rows);
    run_guarded([&] { item.rows(noting); });
    leave_step();
    if (unstored != nullptr && noting.failed() && item.failures + 1 < kMostStoreFailures) {
      unstored->push_back(RowsToStore{item.transfer, item.rows, item.failures + 1});
      held_back.insert(id);
    }
  }
}

void TransferEngine::emit_events(const std::vector<Report>& reports) {
  for (const Report& report : reports) {
    if (!report.event || !enter_step(*report.transfer)) continue;
    run_guarded([&] { (void)shell_.emit_all(report.event->name, report.event->payload); });
    leave_step();
  }
}

void TransferEngine::end_reported_transfers(std::unique_lock<std::mutex>& lock, std::vector<Report>& reports) {
  for (Report& report : reports) {
    if (!report.last || report.transfer->cancelled) continue;
    EndedCallback on_ended = std::move(report.transfer->on_ended);
    std::uint64_t serial = report.transfer->serial;
    transfers_.erase(serial);
    changed_.notify_all();
    if (!on_ended) continue;
    lock.unlock();
    run_guarded([&] { on_ended(TransferHandle{serial}, report.outcome); });
    lock.lock();
  }
}

bool TransferEngine::enter_step(const Transfer& transfer) {
  std::lock_guard lock(mutex_);
  reporting_ = &transfer;
  reporting_active_ = !transfer.cancelled;
  return reporting_active_;
}

void TransferEngine::leave_step() {
  std::lock_guard lock(mutex_);
  reporting_ = nullptr;
  reporting_active_ = false;
  changed_.notify_all();
}

}  // namespace korvalinde
