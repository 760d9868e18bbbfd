// Windows: a snapshot of the process list, matched by executable file name.
#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <string>

#include "platform/path_text.h"
#include "platform/processes.h"

namespace korvalinde {

bool process_running(std::string_view executable) {
  if (executable.empty()) return false;
  const std::wstring wanted = path_from_utf8(executable).wstring();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL) {
      found = true;
      break;
    }
  }
  CloseHandle(snapshot);
  return found;
}

bool process_running_with_argument(std::string_view executable, std::string_view /*argument*/) {
  return process_running(executable);
}

}  // namespace korvalinde
