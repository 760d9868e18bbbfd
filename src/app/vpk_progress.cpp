/*
 * Turns the archive jobs' progress callbacks into events sent only to the view that started the
 * job, at most once per interval.
 */
#include "app/vpk_progress.h"

#include <utility>

namespace korvalinde {

const char* view_label(Caller caller) {
  switch (caller) {
    case Caller::content:
      return view::kContent;
    case Caller::ui_top:
      return view::kTop;
    case Caller::ui_bottom:
      return view::kBottom;
    case Caller::ui_overlay:
      return view::kOverlay;
  }
  return view::kOverlay;
}

VpkProgressReporter::VpkProgressReporter(Shell& shell, Caller caller, std::string path, Clock clock)
    : shell_(shell), label_(view_label(caller)), path_(std::move(path)), clock_(std::move(clock)), last_(clock_()) {}

void VpkProgressReporter::operator()(std::uint64_t done, std::uint64_t total) {
  const auto now = clock_();
  // Calls that fall inside the interval are dropped, not queued; a final call with done equal to
  // total can be dropped too.
  if (now - last_ < kVpkProgressInterval) return;
  last_ = now;
  (void)shell_.emit_to(label_, kVpkProgressEvent, Json{{"path", path_}, {"done", done}, {"total", total}});
}

}  // namespace korvalinde
