// Appends one line per run to $ARG_PROBE_OUT: the arguments after the
// program name, separated by '|'. With ARG_PROBE_RESTART=1, the first run
// restarts the process through the platform layer.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

int main(int argc, char** argv) {
  const char* out = std::getenv("ARG_PROBE_OUT");
  if (!out) return 2;
  const bool first_run = !std::filesystem::exists(out);
  {
    std::ofstream file(out, std::ios::app);
    for (int i = 1; i < argc; ++i) file << (i > 1 ? "|" : "") << argv[i];
    file << "\n";
  }
  const char* restart = std::getenv("ARG_PROBE_RESTART");
  if (first_run && restart && std::string(restart) == "1") korvalinde::make_native_platform()->restart_process();
  return 0;
}
