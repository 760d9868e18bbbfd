#include "app_scheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace korvalinde::shell {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

QString mime_type_for(const QString& path) {
  static const QMimeDatabase database;
  if (path.endsWith(".js") || path.endsWith(".mjs")) return "text/javascript";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".html")) return "text/html";
  if (path.endsWith(".svg")) return "image/svg+xml";
  return database.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
}

}  // namespace

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  QString path = QDir::cleanPath(job->requestUrl().path());
  if (path.isEmpty() || path == "/") path = "/index.html";
  // cleanPath resolves "..", so the result always stays under :/public.
  QFile file(":/public" + path);
  if (job->requestUrl().host() != "localhost" || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  job->reply(mime_type_for(path).toUtf8(), buffer);
}

}  // namespace korvalinde::shell
