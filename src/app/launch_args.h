#pragma once
// Shipped builds refuse every way of opening the browser engine's DevTools
// port: it would let any local process run script in every view, the page
// interface included.
#include <string>
#include <string_view>
#include <vector>

namespace korvalinde {

bool is_remote_debugging_switch(std::string_view arg);
// The command line without any remote-debugging switch.
std::vector<std::string> without_remote_debugging(const std::vector<std::string>& args);
// A space-separated engine flag list (QTWEBENGINE_CHROMIUM_FLAGS) without them.
std::string without_remote_debugging_flags(std::string_view flags);

}  // namespace korvalinde
