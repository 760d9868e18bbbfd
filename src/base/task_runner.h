#pragma once
// Runs background tasks. A task that waits (a dialog, a long archive job)
// holds its own thread, so it never delays another: idle threads are reused,
// and a new one starts whenever none is free.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalinde {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { shutdown(); }

  // Runs `task` on a free thread. After shutdown, tasks are dropped.
  void spawn(std::function<void()> task);
  // Waits for every queued and running task; later spawns are dropped.
  void shutdown();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korvalinde
