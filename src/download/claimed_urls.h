#pragma once
// Addresses that a Workshop item download fetches itself. A browser download
// of a claimed address is dropped instead of being taken over a second time.
// Each claim has its own timer; the first timer of an address to run out
// removes it, whoever claimed it last.
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace korvalinde {

class ClaimedUrls {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClaimedUrls(Clock::duration window) : window_(window) {}

  void claim(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    expire_due(now);
    urls_.insert(url);
    timers_.emplace_back(now + window_, url);
  }

  // Removes the address and returns true when it was claimed.
  bool consume(const std::string& url) {
    std::lock_guard lock(mutex_);
    expire_due(Clock::now());
    return urls_.erase(url) > 0;
  }

 private:
  // The timers are not threads: nothing but consume() looks at the set, so
  // running out the due timers there is the same as running them on time.
  void expire_due(Clock::time_point now) {
    while (!timers_.empty() && timers_.front().first <= now) {
      urls_.erase(timers_.front().second);
      timers_.pop_front();
    }
  }

  const Clock::duration window_;
  std::mutex mutex_;  // the claimed-address lock; never held together with another
  std::set<std::string> urls_;
  std::deque<std::pair<Clock::time_point, std::string>> timers_;  // in claim order, so by deadline
};

}  // namespace korvalinde
