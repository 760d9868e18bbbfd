/*
 * Recognises switches that open the engine's remote-debugging port and drops them, keeping every
 * other argument in its order. It works on either an argument vector or one space-separated flag
 * string. Both removal functions rest on is_remote_debugging_switch, which strips the switch
 * prefix and compares the remaining name without regard to case.
 */
#include "app/launch_args.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/ascii.h"

namespace korvalinde {
namespace {

constexpr std::string_view kRemoteDebugging = "remote-debugging";

}  // namespace

bool is_remote_debugging_switch(std::string_view arg, SwitchRules rules) {
  const bool windows = rules == SwitchRules::Windows;
  // On Windows one leading slash is taken off. Any other argument must start with a dash, and
  // every leading dash goes, so both "--remote-debugging-port=9222" and "-remote-debugging-pipe"
  // match by prefix.
  if (windows && !arg.empty() && arg.front() == '/') {
    arg.remove_prefix(1);
  } else {
    if (arg.empty() || arg.front() != '-') return false;  // not a switch at all
    while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  }
  // Stripping also a differently cased switch on Linux costs nothing.
  return starts_with_ignoring_case(arg, kRemoteDebugging);
}

std::vector<std::string> without_remote_debugging(const std::vector<std::string>& args, SwitchRules rules) {
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    if (!is_remote_debugging_switch(arg, rules)) kept.push_back(arg);
  }
  return kept;
}

std::string without_remote_debugging_flags(std::string_view flags, SwitchRules rules) {
  std::istringstream words{std::string(flags)};
  std::string kept;
  // Reading words with >> collapses runs of whitespace, so the result has single spaces and no
  // leading or trailing space.
  for (std::string word; words >> word;) {
    if (is_remote_debugging_switch(word, rules)) continue;
    if (!kept.empty()) kept += ' ';
    kept += word;
  }
  return kept;
}

}  // namespace korvalinde
