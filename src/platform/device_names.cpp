#include "platform/device_names.h"

#include <algorithm>
#include <cctype>

namespace korvalinde {
namespace {

constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr std::string_view kNumberedDevices[] = {"COM", "LPT"};
// Digits that follow COM and LPT: 0–9 and the superscripts ¹ ² ³ in UTF-8.
constexpr std::string_view kSuperscriptDigits[] = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

bool is_device_digit(std::string_view text) {
  if (text.size() == 1) return text[0] >= '0' && text[0] <= '9';
  return std::find(std::begin(kSuperscriptDigits), std::end(kSuperscriptDigits), text) != std::end(kSuperscriptDigits);
}

}  // namespace

bool is_windows_device_name(std::string_view component) {
  // The device is named by what comes before the first dot or colon, with
  // trailing spaces ignored: "CON.txt", "con .tar.gz" and "NUL:" all open it.
  std::string_view stem = component.substr(0, component.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : kDevices) {
    if (equals_ignoring_case(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  const bool numbered = std::any_of(std::begin(kNumberedDevices), std::end(kNumberedDevices),
                                    [&](std::string_view device) { return equals_ignoring_case(prefix, device); });
  return numbered && is_device_digit(stem.substr(3));
}

}  // namespace korvalinde
