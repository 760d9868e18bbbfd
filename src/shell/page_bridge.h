#pragma once
// The native end of one view's page interface (one QWebChannel per view).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <utility>

class QWebEnginePage;

#include "app/access.h"

namespace korvalinde {
class CommandTable;
}

namespace korvalinde::shell {

// What the views may ask of the application besides commands.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual const CommandTable& commands() = 0;
  virtual void window_action(const QString& action) = 0;
  virtual void open_url(const QUrl& url) = 0;
  // Shows a message box; `answer` gets true for OK/Yes.
  virtual void show_message(const QString& text, const QString& title, const QString& kind, bool question,
                            std::function<void(bool)> answer) = 0;
};

class PageBridge : public QObject {
  Q_OBJECT
 public:
  PageBridge(BridgeHost& host, Caller caller, QUrl allowed_origin, QWebEnginePage* page);

  // Delivers an event, if this view may receive it. A page of our own that
  // is still loading gets it once its interface listens (events sent while a
  // page loads would otherwise be lost: a "loading-stop" that the overlay
  // missed left the loading cover up).
  void deliver_event(const QString& name, const QString& payload_json);

 public slots:
  void invoke(int call_id, const QString& command, const QString& args_json);
  void windowAction(const QString& action);
  void openUrl(int call_id, const QString& url);
  void message(int call_id, const QString& text, const QString& title, const QString& kind);
  void ask(int call_id, const QString& text, const QString& title, const QString& kind);
  void reportPainted();
  // The page's interface now receives events.
  void listening();

 signals:
  void replied(int id, bool ok, const QString& text);
  void eventEmitted(const QString& name, const QString& payload_json);
  void painted();

 private:
  // Checked on every call: the page now shown must still be the allowed origin.
  bool page_is_trusted() const;
  void reply_later(int call_id, bool ok, const QString& text);

  bool is_ui() const { return caller_ != Caller::content; }

  BridgeHost& host_;
  Caller caller_;
  QUrl allowed_origin_;
  QPointer<QWebEnginePage> page_;
  bool listening_ = false;
  std::deque<std::pair<QString, QString>> held_events_;  // name, payload
};

QString origin_of(const QUrl& url);

}  // namespace korvalinde::shell
