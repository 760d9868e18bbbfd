/*
 * Answers every Shell call without a window: the emit and eval calls report success, has_view
 * always says a view exists, and the other calls do nothing, so core code runs headless;
 * benchmarks subclass it to watch single events.
 */
#pragma once
// A Shell with no window behind it, for benchmarks of the core.
#include "base/shell.h"

namespace korvalinde {

class NullShell : public Shell {
 public:
  Expected<void> emit_all(const std::string&, const Json&) override { return {}; }
  Expected<void> emit_to(const std::string&, const std::string&, const Json&) override { return {}; }
  Expected<void> eval(const std::string&, const std::string&) override { return {}; }
  bool has_view(const std::string&) override { return true; }
  void show(const std::string&) override {}
  void hide(const std::string&) override {}
  void focus(const std::string&) override {}
  void paste(const std::string&) override {}
  void set_bounds(const std::string&, const Bounds&) override {}
  void show_picker(const PickerRequest&, PickerReply) override {}
  void restart() override {}
};

}  // namespace korvalinde
