#pragma once
// A one-shot channel: one answer travels from whoever holds the sender (often
// the UI thread) to one waiting receiver. When every copy of the sender is
// gone without an answer, the receiver learns that the channel closed.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace korvalinde {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;

    void finish(std::optional<T> answer) {
      {
        std::lock_guard lock(mutex);
        if (closed) return;
        value = std::move(answer);
        closed = true;
      }
      ready.notify_all();
    }
  };

  // Closes the channel when the last sender copy goes away unanswered.
  struct SenderGuard {
    explicit SenderGuard(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderGuard(const SenderGuard&) = delete;
    SenderGuard& operator=(const SenderGuard&) = delete;
    ~SenderGuard() { state->finish(std::nullopt); }
    std::shared_ptr<State> state;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : guard_(std::make_shared<SenderGuard>(std::move(state))) {}
    // Only the first answer counts; later ones are dropped.
    void send(T value) const { guard_->state->finish(std::optional<T>(std::in_place, std::move(value))); }

   private:
    std::shared_ptr<SenderGuard> guard_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Blocks until an answer arrives; nullopt when the channel closed without one.
    std::optional<T> wait() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return state_->closed; });
      return std::move(state_->value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace korvalinde
