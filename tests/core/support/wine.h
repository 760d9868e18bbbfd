#pragma once
// Whether this Windows program runs under Wine rather than Windows: a few
// system behaviours differ there (Wine's Schannel does not check server
// certificates against the system's authorities). Always false elsewhere.
#ifdef _WIN32
#include <windows.h>
#endif

namespace korvalinde::testing {

inline bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace korvalinde::testing
