#include "app/launch_args.h"

#include <sstream>

namespace korvalinde {

bool is_remote_debugging_switch(std::string_view arg) {
  if (arg.empty() || arg.front() != '-') return false;  // not a switch at all
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  return arg.rfind("remote-debugging", 0) == 0;
}

std::vector<std::string> without_remote_debugging(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    if (!is_remote_debugging_switch(arg)) kept.push_back(arg);
  }
  return kept;
}

std::string without_remote_debugging_flags(std::string_view flags) {
  std::istringstream words{std::string(flags)};
  std::string kept;
  for (std::string word; words >> word;) {
    if (is_remote_debugging_switch(word)) continue;
    if (!kept.empty()) kept += ' ';
    kept += word;
  }
  return kept;
}

}  // namespace korvalinde
