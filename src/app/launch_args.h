#pragma once
// Shipped builds refuse every way of opening the browser engine's DevTools
// port: it would let any local process run script in every view, the page
// interface included.
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"

namespace korvalinde {

// How the engine reads switches: on Windows it also takes "/" as a switch
// prefix and compares switch names without regard to case.
enum class SwitchRules { Posix, Windows };
inline constexpr SwitchRules kNativeSwitchRules = kWindowsPathRules ? SwitchRules::Windows : SwitchRules::Posix;

bool is_remote_debugging_switch(std::string_view arg, SwitchRules rules = kNativeSwitchRules);
// The command line without any remote-debugging switch.
std::vector<std::string> without_remote_debugging(const std::vector<std::string>& args,
                                                  SwitchRules rules = kNativeSwitchRules);
// A space-separated engine flag list (QTWEBENGINE_CHROMIUM_FLAGS) without them.
std::string without_remote_debugging_flags(std::string_view flags, SwitchRules rules = kNativeSwitchRules);

}  // namespace korvalinde
