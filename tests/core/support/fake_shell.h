#pragma once
// Records what the core asks of the window system. Thread-safe, like the real one.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/shell.h"

namespace korvalinde::testing {

struct EmittedEvent {
  std::string target;  // a view label, or "*" for every view
  std::string event;
  Json payload;
};

struct OverlayRegion {
  std::vector<Bounds> rects;
  bool whole_window = false;
  friend bool operator==(const OverlayRegion&, const OverlayRegion&) = default;
};

struct ViewCall {
  std::string action;  // "show", "hide", "focus", "paste", "bounds"
  std::string label;
  Bounds bounds{};
};

class FakeShell : public Shell {
 public:
  FakeShell();

  Expected<void> emit_all(const std::string& event, const Json& payload) override;
  Expected<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Expected<void> eval(const std::string& label, const std::string& script) override;
  bool has_view(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void focus(const std::string& label) override;
  void paste(const std::string& label) override;
  void set_bounds(const std::string& label, const Bounds& bounds) override;
  void set_overlay_input_region(const std::vector<Bounds>& rects, bool whole_window) override;
  void show_picker(const PickerRequest& request, PickerReply reply) override;
  void restart() override;

  // Set-up
  void remove_view(const std::string& label);
  void fail_emits_to(const std::string& label, std::string error);
  // Answers every picker; by default pickers are answered with "cancelled".
  std::function<void(const PickerRequest&, PickerReply)> picker_handler;

  // Inspection (copies, so they are safe while tasks still run)
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& event) const;
  std::vector<std::pair<std::string, std::string>> evals() const;
  std::vector<ViewCall> view_calls() const;
  std::vector<PickerRequest> picker_requests() const;
  std::vector<OverlayRegion> overlay_regions() const;
  int restarts() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::string> views_;
  std::map<std::string, std::string> emit_failures_;
  std::vector<EmittedEvent> events_;
  std::vector<std::pair<std::string, std::string>> evals_;
  std::vector<ViewCall> view_calls_;
  std::vector<PickerRequest> picker_requests_;
  std::vector<OverlayRegion> overlay_regions_;
  int restarts_ = 0;
};

}  // namespace korvalinde::testing
