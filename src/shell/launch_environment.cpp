#include "launch_environment.h"

#include <QByteArray>
#include <QtGlobal>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvalinde::shell {

std::vector<std::string> without_remote_debugging(const std::vector<std::string>& args, bool testing_build) {
  if (testing_build) return args;
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    if (arg.rfind("--remote-debugging", 0) == 0 || arg.rfind("-remote-debugging", 0) == 0) continue;
    kept.push_back(arg);
  }
  return kept;
}

void prepare_browser_environment(bool testing_build) {
  if (!testing_build) {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains("remote-debugging")) qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  }
#ifndef _WIN32
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
}

}  // namespace korvalinde::shell
