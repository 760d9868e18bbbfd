#pragma once
// app://localhost/… serves the page files embedded in the binary.
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace korvalinde::shell {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppPageUrl = "app://localhost/index.html";

// Must run before the QApplication exists.
void register_app_scheme();

// The embedded file that an app:// address names (":/public/…"), or empty
// when it names nothing inside public/.
QString public_resource_path(const QUrl& url);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace korvalinde::shell
