#pragma once
// The core's one view of the window system. Every method is safe to call from
// any thread; the real implementation marshals the work to the UI thread and
// never makes a worker wait on the UI thread while the UI thread waits on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "base/one_shot.h"

namespace korvalinde {

namespace view {
inline constexpr const char* kContent = "content";
inline constexpr const char* kTop = "ui_top";
inline constexpr const char* kBottom = "ui_bottom";
inline constexpr const char* kOverlay = "ui_overlay";
}  // namespace view

// The bridge's two relay events.
inline constexpr const char* kContentMessageEvent = "content-message";
inline constexpr const char* kUiToContentEvent = "ui-to-content";
// Files and folders dropped onto the overlay from outside the application.
inline constexpr const char* kNativeDropEvent = "native-drop";

// Physical pixels relative to the window's client area.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the leading dot
};

struct PickerRequest {
  enum class Kind { Folder, OpenFile };
  Kind kind = Kind::Folder;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

// nullopt: the user cancelled; otherwise the chosen paths in dialog order.
using PickerAnswer = std::optional<std::vector<std::string>>;
using PickerReply = OneShot<PickerAnswer>::Sender;

class Shell {
 public:
  virtual ~Shell() = default;

  virtual Expected<void> emit_all(const std::string& event, const Json& payload) = 0;
  virtual Expected<void> emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual Expected<void> eval(const std::string& label, const std::string& script) = 0;

  virtual bool has_view(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  // Pastes the clipboard where the view's page has its caret, as the
  // browser's own Paste does: the page's scripts never read the clipboard.
  virtual void paste(const std::string& label) = 0;
  virtual void set_bounds(const std::string& label, const Bounds& bounds) = 0;
  // Where the overlay view takes the pointer: only over `rects` (CSS pixels
  // of the overlay's page, already checked and clamped), or over the whole
  // window when `whole_window` is set. Elsewhere the pointer reaches the
  // views beneath. The overlay takes the whole window until the first call.
  virtual void set_overlay_input_region(const std::vector<Bounds>& rects, bool whole_window) {
    (void)rects;
    (void)whole_window;
  }

  // Shows a native picker on the UI thread; the answer arrives through reply.
  // Dropping the reply unanswered closes the channel.
  virtual void show_picker(const PickerRequest& request, PickerReply reply) = 0;

  // Runs the shell's exit clean-up, then restarts the process.
  virtual void restart() = 0;
};

}  // namespace korvalinde
