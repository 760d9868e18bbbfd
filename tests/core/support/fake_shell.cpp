/*
 * Shell implementation that records every call under one mutex. Views start with four labels.
 * emit_to fails for labels registered through fail_emits_to, and pickers are passed to
 * picker_handler. The getters return copies. clear empties the recorded lists but keeps views,
 * emit failures and the restart count.
 */
#include "fake_shell.h"

namespace korvalinde::testing {

FakeShell::FakeShell() : views_{view::kContent, view::kTop, view::kBottom, view::kOverlay} {
  // By default every picker is answered with no choice.
  picker_handler = [](const PickerRequest&, PickerReply reply) { reply.send(std::nullopt); };
}

Expected<void> FakeShell::emit_all(const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex_);
  // "*" marks a broadcast; emit_all never fails.
  events_.push_back({"*", event, payload});
  return {};
}

Expected<void> FakeShell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex_);
  // A registered failure is returned before recording, so failed emits never appear in events().
  // Labels are not checked against views_.
  if (auto failure = emit_failures_.find(label); failure != emit_failures_.end()) return fail(failure->second);
  events_.push_back({label, event, payload});
  return {};
}

Expected<void> FakeShell::eval(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  evals_.emplace_back(label, script);
  return {};
}

bool FakeShell::has_view(const std::string& label) {
  std::lock_guard lock(mutex_);
  return views_.count(label) > 0;
}

void FakeShell::show(const std::string& label) {
  std::lock_guard lock(mutex_);
  view_calls_.push_back({"show", label});
}

void FakeShell::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  view_calls_.push_back({"hide", label});
}

void FakeShell::focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  view_calls_.push_back({"focus", label});
}

void FakeShell::paste(const std::string& label) {
  std::lock_guard lock(mutex_);
  view_calls_.push_back({"paste", label});
}

void FakeShell::set_bounds(const std::string& label, const Bounds& bounds) {
  std::lock_guard lock(mutex_);
  view_calls_.push_back({"bounds", label, bounds});
}

void FakeShell::set_overlay_input_region(const std::vector<Bounds>& rects, bool whole_window) {
  std::lock_guard lock(mutex_);
  overlay_regions_.push_back({rects, whole_window});
}

void FakeShell::show_picker(const PickerRequest& request, PickerReply reply) {
  std::function<void(const PickerRequest&, PickerReply)> handler;
  {
    std::lock_guard lock(mutex_);
    picker_requests_.push_back(request);
    // The handler is copied under the lock and called after it is released, so a handler that
    // calls back into this shell does not block on the mutex.
    handler = picker_handler;
  }
  handler(request, std::move(reply));
}

void FakeShell::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void FakeShell::remove_view(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Only has_view is affected; emits and view calls to the label are still recorded.
  views_.erase(label);
}

void FakeShell::fail_emits_to(const std::string& label, std::string error) {
  std::lock_guard lock(mutex_);
  emit_failures_[label] = std::move(error);
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeShell::events_named(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& emitted : events_) {
    if (emitted.event == event) out.push_back(emitted);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> FakeShell::evals() const {
  std::lock_guard lock(mutex_);
  return evals_;
}

std::vector<ViewCall> FakeShell::view_calls() const {
  std::lock_guard lock(mutex_);
  return view_calls_;
}

std::vector<PickerRequest> FakeShell::picker_requests() const {
  std::lock_guard lock(mutex_);
  return picker_requests_;
}

std::vector<OverlayRegion> FakeShell::overlay_regions() const {
  std::lock_guard lock(mutex_);
  return overlay_regions_;
}

int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void FakeShell::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  evals_.clear();
  view_calls_.clear();
  picker_requests_.clear();
  overlay_regions_.clear();
}

}  // namespace korvalinde::testing
