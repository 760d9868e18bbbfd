#pragma once
// The page of every view. It loads only what the views are for (the web,
// our own app:// pages and what a page makes itself) and refuses any other
// address, so that no link, new window or script of a page ever reaches the
// program that the desktop has registered for a scheme.
#include <QWebEnginePage>

namespace korvalinde::shell {

class ViewPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // Addresses of schemes that the engine does not know never come here: the
  // engine refuses them itself (refuse_unknown_schemes). This refuses the
  // rest that is no web address, such as file: and the engine's own pages.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // Pages never open windows; the content bridge loads such links in place.
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// Refuses addresses of unknown schemes in the engine too, for the pages of
// `profile` and every page made from it.
void refuse_unknown_schemes(QWebEngineProfile* profile);
void refuse_unknown_schemes(QWebEnginePage* page);

}  // namespace korvalinde::shell
