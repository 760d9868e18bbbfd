#include "base/task_runner.h"

#include <cstdio>
#include <exception>

namespace korvalinde {

void TaskRunner::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Each queued task needs a free thread of its own.
    if (idle_ < queue_.size()) {
      threads_.emplace_back([this] { worker_loop(); });
    }
  }
  wake_.notify_one();
}

void TaskRunner::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      // Tasks report failures as values; anything thrown is a bug kept on this thread.
      std::fprintf(stderr, "background task failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "background task failed\n");
    }
    lock.lock();
  }
}

}  // namespace korvalinde
