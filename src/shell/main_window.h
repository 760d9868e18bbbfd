#pragma once
// The frameless window `main` with its four views: the tools site in
// `content`, and the local page as title bar, status bar and overlay.
#include <QPoint>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/layout.h"
#include "page_bridge.h"

class QDropEvent;
class QWebEngineProfile;
class QWebEngineView;

namespace korvalinde::shell {

struct ViewSpec {
  std::string label;
  QUrl url;
  Caller caller;
  QString part_script;  // run before the page's own scripts; empty for none
  bool transparent;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(QWebEngineProfile* profile, BridgeHost& host);
  ~MainWindow() override;

  // Creates the views in order (each above the previous) with their first bounds.
  void create_views(const std::vector<ViewSpec>& specs, const QString& interface_template, bool report_first_paint);

  QWebEngineView* view(const std::string& label) const;
  PageBridge* bridge(const std::string& label) const;
  std::vector<std::string> labels() const;
  void set_bounds(const std::string& label, const Bounds& bounds);
  // The overlay takes the pointer only over `rects` (CSS pixels of its page),
  // or everywhere when `whole_window` is set (as it does until the first call).
  void set_overlay_input_region(const std::vector<Bounds>& rects, bool whole_window);
  // Physical pixels per logical pixel.
  double scale() const;
  // Deletes the views (and so their pages) while the profile still exists.
  void release_views();
  // Testing builds: print every bounds change as "view-bounds LABEL X Y W H"
  // and every window state change as "window-state STATE".
  void set_trace_bounds(bool on) { trace_bounds_ = on; }

 signals:
  void all_views_painted();
  // A right-click in the content view, as the engine reports it (the user's
  // own: a script of the page cannot make one up): where, in the view's
  // logical pixels, and the link under the pointer (empty for none).
  void content_menu_requested(QPoint position, QUrl link);
  // Files or folders from outside the application dropped onto the overlay:
  // where, in CSS pixels of its page, and their local paths in UTF-8.
  void files_dropped(double x, double y, std::vector<std::string> paths);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply_layout(const ViewLayout& layout);
  void install_scripts(QWebEngineView* view, const ViewSpec& spec, const QString& interface_template,
                       bool report_first_paint);
  void view_painted(const std::string& label);
  void watch_right_clicks(QWebEngineView* view);
  void watch_drops(QWebEngineView* view);
  void apply_overlay_region();
  void report_drop(QWidget* receiver, const QDropEvent& drop);

  QWebEngineProfile* profile_;
  BridgeHost& host_;
  std::map<std::string, QPointer<QWebEngineView>> views_;
  std::map<std::string, QPointer<PageBridge>> bridges_;
  std::vector<std::string> order_;
  std::map<std::string, bool> painted_;
  bool trace_bounds_ = false;
  // Where the overlay takes the pointer (CSS pixels); none: everywhere.
  std::optional<std::vector<Bounds>> overlay_region_;
  // The drop already reported: the overlay and its engine widget both see it.
  const QEvent* reported_drop_ = nullptr;
  // The view whose drops are watched, for comparison only (never dereferenced).
  const QObject* drop_view_ = nullptr;
};

}  // namespace korvalinde::shell
