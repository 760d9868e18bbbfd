// A small window that, when pressed, drags the files named on its command
// line as a file manager does (a text/uri-list of file: addresses, XDND on
// X11): the end-to-end tests drop them onto the application with real
// pointer input. Usage: drag_source X Y PATH…; prints "dragging" once its
// window is shown and "dropped ACTION" when the drag ends.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    std::printf("dropped %d\n", static_cast<int>(action));
    std::fflush(stdout);
  }
  void showEvent(QShowEvent*) override {
    QTimer::singleShot(200, [] {
      std::printf("ready\n");
      std::fflush(stdout);
    });
  }

 private:
  QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() < 4) return 2;
  QList<QUrl> urls;
  for (int i = 3; i < args.size(); ++i) urls.push_back(QUrl::fromLocalFile(args[i]));
  Source source(urls);
  source.setWindowFlag(Qt::FramelessWindowHint);
  source.setGeometry(args[1].toInt(), args[2].toInt(), 60, 60);
  source.setStyleSheet("background: #c33");
  source.show();
  return QApplication::exec();
}
