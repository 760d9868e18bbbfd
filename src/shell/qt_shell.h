#pragma once
// The Shell the core talks to, on Qt: every call may come from any thread and
// is carried out on the UI thread.
#include <QObject>
#include <QPointer>
#include <mutex>
#include <set>

#include "app/command_table.h"
#include "base/shell.h"
#include "main_window.h"
#include "page_bridge.h"
#include "platform/platform.h"

namespace korvalinde::shell {

class QtShell final : public QObject, public Shell, public BridgeHost {
  Q_OBJECT
 public:
  QtShell(Platform& platform, const CommandTable& commands);

  // The window is attached once created; before that, views do not exist.
  void attach_window(MainWindow* window);

  // Shell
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

  // BridgeHost
  const CommandTable& commands() override { return commands_; }
  void window_action(const QString& action) override;
  void open_url(const QUrl& url) override;
  void show_message(const QString& text, const QString& title, const QString& kind, bool question,
                    std::function<void(bool)> answer) override;

 private:
  // Runs `work` on the UI thread: now when already there, else queued.
  void on_ui_thread(std::function<void()> work);
  void emit_on_ui_thread(const std::vector<std::string>& labels, const QString& event, const QString& payload);

  Platform& platform_;
  const CommandTable& commands_;
  QPointer<MainWindow> window_;
  std::mutex labels_mutex_;
  std::set<std::string> labels_;
};

}  // namespace korvalinde::shell
