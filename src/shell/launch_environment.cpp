#include "launch_environment.h"

#include <QByteArray>
#include <QtGlobal>

#include "app/launch_args.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvalinde::shell {

void prepare_browser_environment(bool testing_build) {
  if (!testing_build) {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    const std::string flags = without_remote_debugging_flags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString());
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
  }
#ifndef _WIN32
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
}

}  // namespace korvalinde::shell
