/*
 * Carries out the core's Shell calls and the views' BridgeHost requests on a MainWindow. A call
 * from any thread goes through on_ui_thread, which runs the work at once on the UI thread or
 * queues it there. Queued work reads `window_` again when it runs, and that QPointer is null
 * before attach_window and after the window is deleted, so late work does nothing. The view labels
 * are copied under a mutex when the window is attached, so has_view, emit_to and eval can refuse
 * an unknown label on the calling thread without touching widgets. Events reach a page only
 * through its PageBridge, which decides whether that page hears them.
 */
#include "qt_shell.h"

#include <QApplication>
#include <QFile>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include "app/content_menu.h"
#include "app/desktop_actions.h"
#include "dialogs.h"

namespace korvalinde::shell {
namespace {

// Compact one-line JSON; bytes that are not valid UTF-8 are replaced instead of making the dump
// fail.
QString dump(const Json& payload) {
  return QString::fromStdString(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

constexpr bool kTestingBuild = KORVALINDE_TESTING_BUILD;

// Testing builds answer every picker from the file that KORVALINDE_TEST_PICKS
// names, read at each call: a JSON list of paths, anything else counts as
// cancelled. End-to-end tests drive the VPK tool through it; no dialog opens.
std::optional<PickerAnswer> scripted_picker_answer() {
  // The constant is false outside testing builds, so those always open a real dialog.
  if (!kTestingBuild) return std::nullopt;
  const QString name = qEnvironmentVariable("KORVALINDE_TEST_PICKS");
  if (name.isEmpty()) return std::nullopt;
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return PickerAnswer{};
  // The false argument parses without exceptions: broken text gives a discarded value, which is no
  // array.
  const Json listed = Json::parse(file.readAll().toStdString(), nullptr, false);
  if (!listed.is_array()) return PickerAnswer{};
  std::vector<std::string> paths;
  for (const Json& path : listed) {
    // Entries that are not strings are skipped, not the whole list: ["a", 3] answers with one
    // path.
    if (path.is_string()) paths.push_back(path.get<std::string>());
  }
  return PickerAnswer{std::move(paths)};
}

}  // namespace

QtShell::QtShell(Platform& platform, const CommandTable& commands) : platform_(platform), commands_(commands) {}

void QtShell::attach_window(MainWindow* window) {
  window_ = window;
  QObject::connect(window, &MainWindow::content_menu_requested, this, [this](QPoint position, QUrl link) {
    std::optional<std::string> link_url;
    // An empty link is passed as no link at all, not as an empty string.
    if (!link.isEmpty()) link_url = link.toString(QUrl::FullyEncoded).toStdString();
    open_content_menu(*this, position.x(), position.y(), link_url);
  });
  QObject::connect(window, &MainWindow::files_dropped, this,
                   [this](double x, double y, std::vector<std::string> paths) {
                     // Only a drop that native_drop_payload turns into a payload reaches the
                     // overlay.
                     if (auto payload = native_drop_payload(x, y, paths))
                       (void)emit_to(view::kOverlay, kNativeDropEvent, *payload);
                   });
  // The labels are taken only here, so has_view and emit_all know the views the window had at this
  // moment.
  std::lock_guard lock(labels_mutex_);
  for (const auto& label : window->labels()) labels_.insert(label);
}

void QtShell::on_ui_thread(std::function<void()> work) {
  // Already on the UI thread, the work runs before this returns, in order with the caller's other
  // steps.
  if (QThread::currentThread() == qApp->thread()) {
    work();
    return;
  }
  // Queued on the application object, so it runs in the UI thread's event loop, after work queued
  // earlier.
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

bool QtShell::has_view(const std::string& label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.count(label) > 0;
}

void QtShell::emit_on_ui_thread(const std::vector<std::string>& labels, const QString& event, const QString& payload) {
  on_ui_thread([this, labels, event, payload] {
    // Null when no window was attached or it has been deleted since the work was queued.
    if (!window_) return;
    for (const auto& label : labels) {
      if (PageBridge* bridge = window_->bridge(label)) bridge->deliver_event(event, payload);
    }
  });
}

Expected<void> QtShell::emit_all(const std::string& event, const Json& payload) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(labels_mutex_);
    // Copied under the lock, which is released before queuing, so the lock is never held while UI
    // work runs.
    labels.assign(labels_.begin(), labels_.end());
  }
  emit_on_ui_thread(labels, QString::fromStdString(event), dump(payload));
  // Succeeds even with no views; success only means the delivery was queued.
  return {};
}

Expected<void> QtShell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  // Checked on the calling thread; success means queued, not delivered.
  if (!has_view(label)) return fail("webview not found: " + label);
  emit_on_ui_thread({label}, QString::fromStdString(event), dump(payload));
  return {};
}

Expected<void> QtShell::eval(const std::string& label, const std::string& script) {
  if (!has_view(label)) return fail("webview not found: " + label);
  on_ui_thread([this, label, source = QString::fromStdString(script)] {
    if (!window_) return;
    // No callback is given, so whatever the script returns is dropped.
    if (QWebEngineView* view = window_->view(label)) view->page()->runJavaScript(source);
  });
  return {};
}

void QtShell::show(const std::string& label) {
  on_ui_thread([this, label] {
    if (QWebEngineView* view = window_ ? window_->view(label) : nullptr) view->show();
  });
}

void QtShell::hide(const std::string& label) {
  on_ui_thread([this, label] {
    QWebEngineView* view = window_ ? window_->view(label) : nullptr;
    if (!view) return;
    // A hidden widget that has the focus hands it on as a Tab press would,
    // and a page focused by Tab moves to its first control: the site would
    // lose its field just as a paste from the context menu arrives. The
    // site's view takes the focus back as it was instead.
    QWebEngineView* content = window_->view(view::kContent);
    QWidget* focused = QApplication::focusWidget();
    // Only when the focus is inside the view being hidden and that view is not the content view
    // itself.
    if (content && content != view && focused && (focused == view || view->isAncestorOf(focused))) {
      content->setFocus(Qt::OtherFocusReason);
    }
    view->hide();
  });
}

void QtShell::focus(const std::string& label) {
  on_ui_thread([this, label] {
    if (QWebEngineView* view = window_ ? window_->view(label) : nullptr) view->setFocus(Qt::OtherFocusReason);
  });
}

void QtShell::paste(const std::string& label) {
  on_ui_thread([this, label] {
    if (QWebEngineView* view = window_ ? window_->view(label) : nullptr) {
      view->page()->triggerAction(QWebEnginePage::Paste);
    }
  });
}

void QtShell::set_bounds(const std::string& label, const Bounds& bounds) {
  on_ui_thread([this, label, bounds] {
    if (window_) window_->set_bounds(label, bounds);
  });
}

void QtShell::set_overlay_input_region(const std::vector<Bounds>& rects, bool whole_window) {
  on_ui_thread([this, rects, whole_window] {
    if (window_) window_->set_overlay_input_region(rects, whole_window);
  });
}

void QtShell::show_picker(const PickerRequest& request, PickerReply reply) {
  if (auto scripted = scripted_picker_answer()) {
    reply.send(std::move(*scripted));
    return;
  }
  // The request and reply are copied into the work; `window_` may be null there, and open_picker
  // receives it as it is.
  on_ui_thread([this, request, reply] { open_picker(window_, request, reply); });
}

void QtShell::restart() {
  on_ui_thread([this] {
    // Exit clean-up: the pages go before the profile so the browser data is flushed.
    if (window_) {
      // Hidden first, then the views are released, all before restart_process is called.
      window_->hide();
      window_->release_views();
    }
    platform_.restart_process();
  });
}

void QtShell::window_action(const QString& action) {
  if (!window_) return;
  if (action == "minimize") {
    window_->showMinimized();
  } else if (action == "toggleMaximize") {
    // Maximized goes back to normal, anything else is maximized.
    window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
  } else if (action == "close") {
    window_->close();
  } else if (action == "startDragging") {
    // The window system moves the frameless window; there is no handle while no native window
    // exists.
    if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
  }
}

void QtShell::open_url(const QUrl& url) {
  // Web addresses only, whoever asks: any other scheme would start a program.
  if (url.scheme() != "http" && url.scheme() != "https") return;
  // Fully encoded, so characters outside ASCII reach the platform percent-encoded.
  platform_.open_with_default_app(url.toString(QUrl::FullyEncoded).toStdString());
}

void QtShell::show_message(const QString& text, const QString& title, const QString& kind, bool question,
                           std::function<void(bool)> answer) {
  // Shown over the window, or with no parent when `window_` is null.
  open_message_box(window_, text, title, kind, question, std::move(answer));
}

}  // namespace korvalinde::shell
