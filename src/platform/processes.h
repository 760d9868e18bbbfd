#pragma once
// Whether a program is running, by the name of its executable file
// (processes_linux.cpp, processes_windows.cpp).
#include <string_view>

namespace korvalinde {

// True when a process of this user or another runs the executable named
// `executable` (file name only; compared without regard to case on Windows).
// A process list that cannot be read counts as "not running".
bool process_running(std::string_view executable);

// As process_running, and one of the process's arguments is `argument`: for
// an engine executable that many games share ("hl2_linux -game left4dead2").
// Windows does not let us read another process's arguments, so there only the
// executable is matched.
bool process_running_with_argument(std::string_view executable, std::string_view argument);

}  // namespace korvalinde
