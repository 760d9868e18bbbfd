// Appends one line per run to $ARG_PROBE_OUT: the arguments after the
// program name, as UTF-8, separated by '|'. With ARG_PROBE_RESTART=1, the
// first run restarts the process through the platform layer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_text.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const char* out = std::getenv("ARG_PROBE_OUT");
  if (!out) return 2;
  const bool first_run = !std::filesystem::exists(out);
  {
    std::ofstream file(out, std::ios::app | std::ios::binary);
    const auto args = korvalinde::utf8_program_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) file << (i > 0 ? "|" : "") << args[i];
    file << "\n";
  }
  const char* restart = std::getenv("ARG_PROBE_RESTART");
  if (first_run && restart && std::string(restart) == "1") korvalinde::make_native_platform()->restart_process();
  return 0;
}
