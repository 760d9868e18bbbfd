#include "launch_environment.h"

#include <QByteArray>
#include <QtGlobal>

#include "app/launch_args.h"
#include "platform/platform.h"

namespace korvalinde::shell {

void prepare_browser_environment(bool testing_build) {
  std::string flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
  if (!testing_build) {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    flags = without_remote_debugging_flags(flags);
  }
  // The three bar and overlay views show the same local page: one renderer
  // process for them starts faster and takes less memory than three.
  if (flags.find("--process-per-site") == std::string::npos)
    flags += (flags.empty() ? "" : " ") + std::string("--process-per-site");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
  if (running_as_root()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

}  // namespace korvalinde::shell
