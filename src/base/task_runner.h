#pragma once
// Runs background tasks on a fixed number of threads; tasks beyond them wait
// in a queue. Two pools keep short work and waiting work apart:
//
//  - ordinary tasks (try_spawn, spawn) share kTaskThreads threads. Each task has a kind
//    (a command's name, say); the queue serves the kinds in turn, and no kind
//    holds more than kTaskThreadsPerKind threads at once. A flood of one kind
//    (thousands of download requests) therefore neither starves nor delays
//    the others much: a different kind finds a free thread, or is next in turn.
//  - tasks that wait on something outside the program (a picker left open,
//    a native dialog) go to their own pool (try_spawn_waiting), of
//    kWaitingTaskThreads threads, so they never hold an ordinary thread; it
//    serves its kinds in turn the same way.
//
// Threads start when work needs them, never more than the limits. When the
// system refuses a new thread, the task stays queued for the threads that
// exist; only a pool without any thread reports the failure (try_spawn*).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.h"

namespace korvalinde {

inline constexpr std::size_t kTaskThreads = 8;
inline constexpr std::size_t kTaskThreadsPerKind = 4;
inline constexpr std::size_t kWaitingTaskThreads = 8;
inline constexpr std::size_t kWaitingTaskThreadsPerKind = 4;

struct TaskRunnerLimits {
  std::size_t threads = kTaskThreads;
  std::size_t threads_per_kind = kTaskThreadsPerKind;
  std::size_t waiting_threads = kWaitingTaskThreads;
  std::size_t waiting_threads_per_kind = kWaitingTaskThreadsPerKind;
};

class TaskRunner {
 public:
  TaskRunner() : TaskRunner(TaskRunnerLimits{}) {}
  explicit TaskRunner(TaskRunnerLimits limits);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { shutdown(); }

  // Queues an ordinary task. An error when the runner has stopped or no
  // thread can be made to run it; the task is then dropped unrun.
  Expected<void> try_spawn(std::string kind, std::function<void()> task);
  // Queues a task that may wait for long in its own pool; errors as above.
  Expected<void> try_spawn_waiting(std::string kind, std::function<void()> task);
  // For work that must happen even when no thread can be made: it then runs
  // on the calling thread. Dropped after shutdown.
  void spawn(std::function<void()> task);

  // Waits for every queued and running task; later spawns are refused.
  void shutdown();

  // Threads started so far (at most the limits' sum).
  std::size_t thread_count() const;

 private:
  struct Kind {
    std::deque<std::function<void()>> tasks;
    std::size_t running = 0;
    bool in_turn = false;  // listed in Pool::turns
  };
  struct Pool {
    std::size_t max_threads = 1;
    std::size_t per_kind = 1;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t queued = 0;
    std::map<std::string, Kind> kinds;
    std::deque<std::string> turns;  // kinds with a task that may start now, in the order they are served
    std::condition_variable wake;
  };

  Expected<void> queue(Pool& pool, std::string kind, std::function<void()> task);
  void worker_loop(Pool& pool);
  static void offer_turn(Pool& pool, const std::string& name, Kind& kind);

  TaskRunnerLimits limits_;
  mutable std::mutex mutex_;
  Pool ordinary_;
  Pool waiting_;
  bool stopping_ = false;
};

}  // namespace korvalinde
