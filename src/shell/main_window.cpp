#include "main_window.h"

#include <QChildEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMimeData>
#include <QRegion>
#include <QResizeEvent>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <cmath>
#include <cstdio>

#include "view_page.h"

namespace korvalinde::shell {
namespace {

QString js_string(const QString& text) {
  // A JSON string literal is a valid JavaScript string literal.
  return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

QWebEngineScript document_start_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// Copy and paste of the context menu run our own page's copy and paste
// commands; without these the engine refuses the paste. The remote site never
// gets them (it could read the clipboard whenever it liked): its paste is the
// engine's own action, run by the shell.
void allow_clipboard(QWebEnginePage* page) {
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
}

// Logical-pixel geometry for physical-pixel bounds.
QRect to_logical(const Bounds& bounds, double scale) {
  auto logical = [scale](double value) { return static_cast<int>(std::lround(value / scale)); };
  return QRect(logical(bounds.x), logical(bounds.y), logical(bounds.width), logical(bounds.height));
}

}  // namespace

MainWindow::MainWindow(QWebEngineProfile* profile, BridgeHost& host) : profile_(profile), host_(host) {
  refuse_unknown_schemes(profile_);
}

MainWindow::~MainWindow() { release_views(); }

void MainWindow::install_scripts(QWebEngineView* view, const ViewSpec& spec, const QString& interface_template,
                                 bool report_first_paint) {
  QString interface = interface_template;
  interface.replace("__KORVALINDE_ROLE__", js_string(spec.caller == Caller::content ? "content" : "ui"));
  interface.replace("__KORVALINDE_ORIGIN__", js_string(origin_of(spec.url)));
  interface.replace("__KORVALINDE_REPORT_PAINT__", report_first_paint ? "true" : "false");
  auto* scripts = &view->page()->scripts();
  scripts->insert(document_start_script("korvalinde-interface", interface));
  if (!spec.part_script.isEmpty()) scripts->insert(document_start_script("korvalinde-part", spec.part_script));
}

void MainWindow::create_views(const std::vector<ViewSpec>& specs, const QString& interface_template,
                              bool report_first_paint) {
  const double s = scale();
  const auto physical = [s](int logical) { return static_cast<std::uint32_t>(std::lround(logical * s)); };
  const ViewLayout layout = initial_layout(s, physical(width()), physical(height()));
  for (const ViewSpec& spec : specs) {
    auto* view = new QWebEngineView(this);
    auto* page = new ViewPage(profile_, view);
    refuse_unknown_schemes(page);
    view->setPage(page);
    view->setAcceptDrops(true);
    if (spec.caller != Caller::content) allow_clipboard(page);
    if (spec.caller == Caller::content) watch_right_clicks(view);
    if (spec.caller == Caller::ui_overlay) {
      watch_drops(view);
      // A new overlay page takes the whole window until it reports what it shows.
      connect(page, &QWebEnginePage::loadStarted, this, [this] { set_overlay_input_region({}, true); });
    }
    if (spec.transparent) page->setBackgroundColor(Qt::transparent);
    install_scripts(view, spec, interface_template, report_first_paint);

    auto* bridge = new PageBridge(host_, spec.caller, spec.url, page);
    auto* channel = new QWebChannel(page);
    channel->registerObject("korvalinde", bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    views_[spec.label] = view;
    bridges_[spec.label] = bridge;
    order_.push_back(spec.label);
    if (report_first_paint) {
      painted_[spec.label] = false;
      QObject::connect(bridge, &PageBridge::painted, this, [this, label = spec.label] { view_painted(label); });
    }
    view->load(spec.url);
    view->show();
  }
  if (layout.content) set_bounds(view::kContent, *layout.content);
  set_bounds(view::kTop, layout.top);
  set_bounds(view::kBottom, layout.bottom);
  set_bounds(view::kOverlay, layout.overlay);
}

// The engine asks for a menu only on a real right-click (or the menu key)
// that the page let through; the view shows none of its own, and the overlay
// draws ours at that place.
void MainWindow::watch_right_clicks(QWebEngineView* view) {
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint&) {
    const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
    if (!request) return;
    emit content_menu_requested(request->position(), request->linkUrl());
  });
}

// The engine draws and takes input in a child widget of the view that it may
// replace: the filter goes on the view and on every child it gets.
void MainWindow::watch_drops(QWebEngineView* view) {
  drop_view_ = view;
  view->installEventFilter(this);
  for (QWidget* child : view->findChildren<QWidget*>()) child->installEventFilter(this);
}

// Compares pointers only: while the window closes, the views are torn down
// and still send child events, and no view may be looked up as a view then.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      if (watched == drop_view_) {
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) child->installEventFilter(this);
      }
      break;
    case QEvent::DragEnter:
      reported_drop_ = nullptr;
      break;
    case QEvent::Drop:
      if (event != reported_drop_ && watched->isWidgetType()) {
        reported_drop_ = event;
        report_drop(static_cast<QWidget*>(watched), *static_cast<QDropEvent*>(event));
      }
      break;
    default:
      break;
  }
  // The engine handles every event as before: the page's own drop handling
  // (an image for the QR tool, say) keeps working.
  return QWidget::eventFilter(watched, event);
}

// Only the user's own files from outside the application: a drag that starts
// in a page of ours or the site's has a source and never carries paths.
void MainWindow::report_drop(QWidget* receiver, const QDropEvent& drop) {
  QWebEngineView* overlay = view(view::kOverlay);
  if (!overlay || drop.source() != nullptr || !drop.mimeData() || !drop.mimeData()->hasUrls()) return;
  std::vector<std::string> paths;
  for (const QUrl& url : drop.mimeData()->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  if (paths.empty()) return;
  const QPointF at = receiver->mapTo(overlay, drop.position().toPoint());
  const double zoom = overlay->zoomFactor() > 0 ? overlay->zoomFactor() : 1.0;
  emit files_dropped(at.x() / zoom, at.y() / zoom, std::move(paths));
}

void MainWindow::set_overlay_input_region(const std::vector<Bounds>& rects, bool whole_window) {
  if (whole_window) {
    overlay_region_.reset();
  } else {
    overlay_region_ = rects;
  }
  apply_overlay_region();
}

// A mask limits where a child widget takes the pointer (and draws): outside
// it, clicks, wheel turns and drops reach the views beneath. The page draws
// nothing outside its rectangles, so nothing visible is cut.
void MainWindow::apply_overlay_region() {
  QWebEngineView* overlay = view(view::kOverlay);
  if (!overlay) return;
  if (!overlay_region_) {
    overlay->clearMask();
    if (trace_bounds_) {
      std::printf("overlay-region whole\n");
      std::fflush(stdout);
    }
    return;
  }
  const double zoom = overlay->zoomFactor() > 0 ? overlay->zoomFactor() : 1.0;
  QRegion region;
  for (const Bounds& rect : *overlay_region_) {
    const int left = static_cast<int>(std::floor(rect.x * zoom));
    const int top = static_cast<int>(std::floor(rect.y * zoom));
    const int right = static_cast<int>(std::ceil((rect.x + static_cast<double>(rect.width)) * zoom));
    const int bottom = static_cast<int>(std::ceil((rect.y + static_cast<double>(rect.height)) * zoom));
    region += QRect(left, top, right - left, bottom - top);
  }
  // An empty mask would mean no mask at all: one pixel outside the view takes nothing.
  if (region.isEmpty()) region = QRegion(-1, -1, 1, 1);
  overlay->setMask(region);
  if (trace_bounds_) {
    std::printf("overlay-region %zu\n", overlay_region_->size());
    std::fflush(stdout);
  }
}

void MainWindow::view_painted(const std::string& label) {
  if (painted_[label]) return;
  painted_[label] = true;
  for (const auto& [name, done] : painted_) {
    if (!done) return;
  }
  emit all_views_painted();
}

QWebEngineView* MainWindow::view(const std::string& label) const {
  auto found = views_.find(label);
  return found == views_.end() ? nullptr : found->second.data();
}

PageBridge* MainWindow::bridge(const std::string& label) const {
  auto found = bridges_.find(label);
  return found == bridges_.end() ? nullptr : found->second.data();
}

std::vector<std::string> MainWindow::labels() const { return order_; }

double MainWindow::scale() const {
  const QWindow* handle = windowHandle();
  return handle ? handle->devicePixelRatio() : devicePixelRatioF();
}

void MainWindow::set_bounds(const std::string& label, const Bounds& bounds) {
  QWebEngineView* target = view(label);
  if (!target) return;
  target->setGeometry(to_logical(bounds, scale()));
  if (trace_bounds_) {
    std::printf("view-bounds %s %d %d %u %u\n", label.c_str(), bounds.x, bounds.y, bounds.width, bounds.height);
    std::fflush(stdout);
  }
}

void MainWindow::apply_layout(const ViewLayout& layout) {
  set_bounds(view::kTop, layout.top);
  set_bounds(view::kBottom, layout.bottom);
  if (layout.content) set_bounds(view::kContent, *layout.content);
  set_bounds(view::kOverlay, layout.overlay);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (views_.empty()) return;
  const double s = scale();
  apply_layout(resized_layout(s, static_cast<std::uint32_t>(std::lround(event->size().width() * s)),
                              static_cast<std::uint32_t>(std::lround(event->size().height() * s))));
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (!trace_bounds_ || event->type() != QEvent::WindowStateChange) return;
  const char* state = isMinimized() ? "minimized" : isMaximized() ? "maximized" : "normal";
  std::printf("window-state %s\n", state);
  std::fflush(stdout);
}

void MainWindow::release_views() {
  for (auto& [label, view] : views_) delete view.data();
  views_.clear();
  bridges_.clear();
}

}  // namespace korvalinde::shell
