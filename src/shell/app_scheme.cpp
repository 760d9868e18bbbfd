#include "app_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace korvalinde::shell {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // LocalScheme: web pages can neither load nor frame nor navigate to it (as
  // with file:); our own pages may, with LocalAccessAllowed. Not CORS-enabled,
  // so no other origin can fetch from it either.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

QString mime_type_for(const QString& path) {
  static const QMimeDatabase database;
  if (path.endsWith(".js") || path.endsWith(".mjs")) return "text/javascript";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".html")) return "text/html";
  if (path.endsWith(".svg")) return "image/svg+xml";
  // Streaming compilation of WebAssembly insists on this exact type.
  if (path.endsWith(".wasm")) return "application/wasm";
  return database.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
}

// A request from anywhere but our own pages (or the shell's own loads, which
// have no initiator) is refused, whatever the engine let through.
bool from_our_pages(const QWebEngineUrlRequestJob* job) {
  const QUrl initiator = job->initiator();
  return initiator.isEmpty() || (initiator.scheme() == kAppScheme && initiator.host() == "localhost");
}

}  // namespace

QString public_resource_path(const QUrl& url) {
  if (url.scheme() != kAppScheme || url.host() != "localhost") return {};
  // Fully decoded, so that an encoded "/" or "." cannot hide a step out.
  const QString path = url.path(QUrl::FullyDecoded);
  if (path.contains('\\') || path.contains(QChar(0))) return {};
  const QStringList segments = path.split('/', Qt::SkipEmptyParts);
  for (const QString& segment : segments) {
    if (segment == "." || segment == "..") return {};
  }
  return ":/public/" + (segments.isEmpty() ? QStringLiteral("index.html") : segments.join('/'));
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QString path = public_resource_path(job->requestUrl());
  if (path.isEmpty() || !from_our_pages(job)) {
    job->fail(path.isEmpty() ? QWebEngineUrlRequestJob::UrlNotFound : QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  job->reply(mime_type_for(path).toUtf8(), buffer);
}

}  // namespace korvalinde::shell
