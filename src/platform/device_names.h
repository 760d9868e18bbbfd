#pragma once
// Names that Windows reserves for devices. A file given such a name is not
// created at all: opening "CON.txt" or "nul ." reaches the console or the
// null device instead, so unpacked or downloaded data would vanish.
#include <string_view>

namespace korvalinde {

// Whether Windows would take this one path component for a device: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM0–COM9 and LPT0–LPT9 (also with the
// superscript digits ¹ ² ³), in any letter case, whatever extension follows
// the first dot, and with trailing spaces before it.
bool is_windows_device_name(std::string_view component);

}  // namespace korvalinde
