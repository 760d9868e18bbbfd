// korvalinde-vpk: the VPK command line without the window (no Qt, no
// display): "korvalinde-vpk pack DIR…", "korvalinde-vpk unpack FILE…". The
// application's own main() offers the same as "korvalinde-toolkit vpk …".
#include <iostream>
#include <string>
#include <vector>

#include "vpk/vpk.h"

#ifdef _WIN32
#include <windows.h>

#include "vpk/paths.h"

// Arguments as UTF-8 (what the VPK functions take), output in UTF-8.
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(korvalinde::vpk::native_to_utf8(argv[i]));
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  if (!args.empty() && args[0] == "vpk") args.erase(args.begin());
  return korvalinde::vpk::run_cli(args, std::cout, std::cerr);
}
