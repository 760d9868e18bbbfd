#include "page_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWebEnginePage>

#include "app/command_table.h"
#include "app/message_text.h"
#include "base/json.h"

namespace korvalinde::shell {
namespace {

// Events held for one loading page, at most; the oldest go first.
constexpr std::size_t kMaxHeldEvents = 1000;

QString to_qstring(const Json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Size and depth are checked on the text, before the parser sees it. Text
// with more UTF-16 units than the byte limit has more bytes still, so it is
// refused before it is even converted.
Expected<Json> parse_args(const QString& args_json) {
  if (args_json.size() > static_cast<qsizetype>(kMessageLimits.max_bytes)) {
    return fail("message refused: more than " + std::to_string(kMessageLimits.max_bytes) + " bytes");
  }
  return parse_message(args_json.toStdString());
}

}  // namespace

QString origin_of(const QUrl& url) {
  // The host in its ASCII form, as location.origin has it.
  QString origin = url.scheme() + "://" + url.host(QUrl::FullyEncoded);
  // As the browser writes it: the scheme's default port is left out.
  const int default_port = url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : -1;
  if (url.port() != -1 && url.port() != default_port) origin += ":" + QString::number(url.port());
  return origin;
}

PageBridge::PageBridge(BridgeHost& host, Caller caller, QUrl allowed_origin, QWebEnginePage* page)
    : QObject(page), host_(host), caller_(caller), allowed_origin_(std::move(allowed_origin)), page_(page) {
  // A new document has to connect to the channel again before it hears anything.
  connect(page, &QWebEnginePage::loadStarted, this, [this] { listening_ = false; });
}

bool PageBridge::page_is_trusted() const { return page_ && origin_of(page_->url()) == origin_of(allowed_origin_); }

void PageBridge::reply_later(int call_id, bool ok, const QString& text) {
  // Replies may come from any thread; the signal is always sent on ours.
  QMetaObject::invokeMethod(
      this, [this, call_id, ok, text] { emit replied(call_id, ok, text); }, Qt::QueuedConnection);
}

void PageBridge::deliver_event(const QString& name, const QString& payload_json) {
  if (!may_hear(caller_, name.toStdString())) return;
  if (is_ui() && !listening_) {
    if (held_events_.size() == kMaxHeldEvents) held_events_.pop_front();
    held_events_.emplace_back(name, payload_json);
    return;
  }
  if (!page_is_trusted()) return;
  emit eventEmitted(name, payload_json);
}

void PageBridge::listening() {
  if (!page_is_trusted()) return;
  listening_ = true;
  auto held = std::exchange(held_events_, {});
  for (const auto& [name, payload_json] : held) deliver_event(name, payload_json);
}

void PageBridge::invoke(int call_id, const QString& command, const QString& args_json) {
  if (!page_is_trusted()) return;  // another origin gets nothing, not even an answer
  const std::string name = command.toStdString();
  if (!may_call(caller_, name)) {
    reply_later(call_id, false, QString::fromStdString(not_available_error(name)));
    return;
  }
  auto args = parse_args(args_json);
  if (!args) {
    reply_later(call_id, false, "invalid args for command " + command + ": " + QString::fromStdString(args.error()));
    return;
  }
  const CallContext context{caller_, origin_of(allowed_origin_).toStdString()};
  QPointer<PageBridge> self(this);
  host_.commands().dispatch(context, name, *args, [self, call_id](CommandResult result) {
    QString text = result ? to_qstring(*result) : QString::fromStdString(result.error());
    bool ok = result.has_value();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, call_id, ok, text] {
          if (self) emit self->replied(call_id, ok, text);
        },
        Qt::QueuedConnection);
  });
}

void PageBridge::windowAction(const QString& action) {
  if (is_ui() && page_is_trusted()) host_.window_action(action);
}

void PageBridge::openUrl(int call_id, const QString& url) {
  if (!is_ui() || !page_is_trusted()) return;
  QUrl target(url);
  // Only web addresses: this must never become a way to start programs.
  if (!target.isValid() || (target.scheme() != "http" && target.scheme() != "https")) {
    reply_later(call_id, false, "not a web address: " + url);
    return;
  }
  host_.open_url(target);
  reply_later(call_id, true, "null");
}

void PageBridge::message(int call_id, const QString& text, const QString& title, const QString& kind) {
  if (!is_ui() || !page_is_trusted()) return;
  QPointer<PageBridge> self(this);
  host_.show_message(text, title, kind, false, [self, call_id](bool) {
    if (self) self->reply_later(call_id, true, "null");
  });
}

void PageBridge::ask(int call_id, const QString& text, const QString& title, const QString& kind) {
  if (!is_ui() || !page_is_trusted()) return;
  QPointer<PageBridge> self(this);
  host_.show_message(text, title, kind, true, [self, call_id](bool yes) {
    if (self) self->reply_later(call_id, true, yes ? "true" : "false");
  });
}

}  // namespace korvalinde::shell

namespace korvalinde::shell {

void PageBridge::reportPainted() {
  if (page_is_trusted()) emit painted();
}

}  // namespace korvalinde::shell
