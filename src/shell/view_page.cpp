#include "view_page.h"

#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <cstdio>

#include "app/navigation_policy.h"

namespace korvalinde::shell {
namespace {

// One line on standard error for a refused address. Only the scheme is
// written: its characters are checked, the rest of the address is the page's.
void report_refused(const std::string& address) {
  const auto scheme = scheme_of(address);
  if (scheme) {
    std::fprintf(stderr, "Refused navigation to a %s: address\n", scheme->c_str());
  } else {
    std::fprintf(stderr, "Refused navigation to an address without a scheme\n");
  }
  std::fflush(stderr);
}

}  // namespace

bool ViewPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  if (may_navigate_to(address)) return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
  report_refused(address);
  return false;
}

QWebEnginePage* ViewPage::createWindow(WebWindowType) { return nullptr; }

void refuse_unknown_schemes(QWebEngineProfile* profile) {
  profile->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

void refuse_unknown_schemes(QWebEnginePage* page) {
  page->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

}  // namespace korvalinde::shell
