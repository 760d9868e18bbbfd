#pragma once
// Whether a program is running, by the name of its executable file
// (processes_linux.cpp, processes_windows.cpp).
#include <string_view>

namespace korvalinde {

// True when a process of this user or another runs the executable named
// `executable` (file name only; compared without regard to case on Windows).
// A process list that cannot be read counts as "not running".
bool process_running(std::string_view executable);

}  // namespace korvalinde
