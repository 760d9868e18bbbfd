/*
 * Runs background tasks on two capped thread pools: one for ordinary work and one for tasks that
 * wait. Each task is filed under a kind name and queued in that kind's list. A kind holds a place
 * in the pool's turns queue only while it has queued tasks and fewer than per_kind of them
 * running, and workers take kinds from that queue in turn. Threads start lazily, when queued work
 * outnumbers idle workers. Shutdown stops intake, lets the workers finish the queue and joins
 * them.
 */
#include "base/task_runner.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace korvalinde {
namespace {

std::string thread_error_text(const std::system_error& error) {
  return "无法启动后台任务：" + error.code().message() + " (os error " + std::to_string(error.code().value()) + ")";
}

void run_guarded(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& error) {
    // Tasks report failures as values; anything thrown is a bug kept on this thread.
    std::fprintf(stderr, "background task failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "background task failed\n");
  }
}

}  // namespace

TaskRunner::TaskRunner(TaskRunnerLimits limits) : limits_(limits) {
  // Zero limits are raised to one, and the per-kind cap never exceeds the pool's thread cap:
  // threads 4 and threads_per_kind 8 give per_kind 4.
  ordinary_.max_threads = std::max<std::size_t>(1, limits_.threads);
  ordinary_.per_kind = std::clamp<std::size_t>(limits_.threads_per_kind, 1, ordinary_.max_threads);
  waiting_.max_threads = std::max<std::size_t>(1, limits_.waiting_threads);
  waiting_.per_kind = std::clamp<std::size_t>(limits_.waiting_threads_per_kind, 1, waiting_.max_threads);
}

void TaskRunner::shutdown() {
  // Threads are moved out under the lock and joined after it is released, because the workers need
  // the mutex to finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Pool* pool : {&ordinary_, &waiting_}) {
      for (auto& thread : pool->threads) threads.push_back(std::move(thread));
      pool->threads.clear();
      pool->wake.notify_all();
    }
  }
  for (auto& thread : threads) thread.join();
}

Expected<void> TaskRunner::try_spawn(std::string kind, std::function<void()> task) {
  return queue(ordinary_, std::move(kind), std::move(task));
}

Expected<void> TaskRunner::try_spawn_waiting(std::string kind, std::function<void()> task) {
  return queue(waiting_, std::move(kind), std::move(task));
}

void TaskRunner::spawn(std::function<void()> task) {
  // The task sits behind a shared_ptr so it is still here to run inline if queueing fails after
  // the wrapper was moved in.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  auto queued = queue(ordinary_, {}, [shared] { (*shared)(); });
  if (queued) return;
  {
    std::lock_guard lock(mutex_);
    // Once stopping, the task is dropped. Otherwise the queue failed because no thread could
    // start, so the task runs on the caller's thread.
    if (stopping_) return;
  }
  run_guarded(*shared);
}

std::size_t TaskRunner::thread_count() const {
  std::lock_guard lock(mutex_);
  return ordinary_.threads.size() + waiting_.threads.size();
}

void TaskRunner::offer_turn(Pool& pool, const std::string& name, Kind& kind) {
  // in_turn keeps a kind in turns at most once. A kind at its per-kind limit stays out until one
  // of its running tasks ends.
  if (kind.in_turn || kind.tasks.empty() || kind.running >= pool.per_kind) return;
  kind.in_turn = true;
  pool.turns.push_back(name);
}

Expected<void> TaskRunner::queue(Pool& pool, std::string name, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("后台任务已停止");
    Kind& kind = pool.kinds[name];
    kind.tasks.push_back(std::move(task));
    ++pool.queued;
    offer_turn(pool, name, kind);
    // A thread starts only when queued tasks outnumber idle workers. With 2 idle and 3 queued, a
    // third starts if the pool is under max_threads.
    if (pool.idle < pool.queued && pool.threads.size() < pool.max_threads) {
      try {
        pool.threads.emplace_back([this, &pool] { worker_loop(pool); });
      } catch (const std::system_error& error) {
        // The threads that exist take the task in turn; with none, nobody would.
        if (pool.threads.empty()) {
          // The task just pushed is taken back out and the counts undone. The kind is erased only
          // when nothing of it is queued or running.
          kind.tasks.pop_back();
          --pool.queued;
          if (kind.tasks.empty()) {
            std::erase(pool.turns, name);
            kind.in_turn = false;
            if (kind.running == 0) pool.kinds.erase(name);
          }
          return fail(thread_error_text(error));
        }
      }
    }
  }
  // The notify comes after the lock is released, and one idle worker then takes the turn.
  pool.wake.notify_one();
  return {};
}

void TaskRunner::worker_loop(Pool& pool) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(lock, [&] { return stopping_ || !pool.turns.empty(); });
    --pool.idle;
    // Stopping: the queue is still worked off; a kind at its limit comes back
    // into turn when one of its running tasks ends, on that task's thread.
    if (pool.turns.empty()) return;
    std::string name = std::move(pool.turns.front());
    pool.turns.pop_front();
    Kind& kind = pool.kinds[name];
    kind.in_turn = false;
    auto task = std::move(kind.tasks.front());
    kind.tasks.pop_front();
    --pool.queued;
    ++kind.running;
    // The kind is offered again at once if it has more tasks and is under its limit, so the kinds
    // take turns.
    offer_turn(pool, name, kind);  // to the back: the other kinds go first
    // Wakes one more worker while turns remain, so the turns queue is worked off in parallel.
    if (!pool.turns.empty() && pool.idle > 0) pool.wake.notify_one();
    lock.unlock();
    run_guarded(task);
    task = nullptr;  // what it holds goes before the next task starts
    lock.lock();
    Kind& after = pool.kinds[name];
    --after.running;
    // A kind's entry goes once it has no queued or running tasks, so the kinds map holds only
    // kinds still in use.
    if (after.tasks.empty() && after.running == 0) {
      pool.kinds.erase(name);
    } else {
      bool was_waiting = !after.in_turn;
      offer_turn(pool, name, after);
      // Wakes a worker only if this call newly put the kind in turn; a kind that was already in
      // turn was signalled when it was offered.
      if (was_waiting && after.in_turn && pool.idle > 0) pool.wake.notify_one();
    }
  }
}

}  // namespace korvalinde
