/*
 * Decides whether a view may load an address. It parses the scheme by the URL scheme grammar and
 * compares it, lower-cased, with a fixed allow list. The about: scheme is allowed only for its
 * blank and srcdoc pages.
 */
#include "app/navigation_policy.h"

#include <array>

namespace korvalinde {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Schemes whose addresses the engine loads itself and never hands on.
constexpr std::array<std::string_view, 5> kLoadedSchemes = {"http", "https", "app", "data", "blob"};

// The two about: pages an empty frame or a new window starts with.
bool is_empty_page(std::string_view rest) {
  // The page name must be followed by nothing, a query or a fragment, so "about:blank#x" passes
  // but "about:blanket" does not.
  for (std::string_view page : {std::string_view("blank"), std::string_view("srcdoc")}) {
    if (rest.substr(0, page.size()) != page) continue;
    if (rest.size() == page.size() || rest[page.size()] == '?' || rest[page.size()] == '#') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> scheme_of(std::string_view address) {
  const auto colon = address.find(':');
  // No colon, an empty scheme or a non-letter first character gives no scheme. "C:\dir" yields the
  // scheme "c", which the allow list then refuses.
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(address[0])) return std::nullopt;
  std::string scheme;
  scheme.reserve(colon);
  for (char c : address.substr(0, colon)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(ascii_lower(c));
  }
  return scheme;
}

bool may_navigate_to(std::string_view address) {
  const auto scheme = scheme_of(address);
  if (!scheme) return false;
  for (std::string_view loaded : kLoadedSchemes) {
    if (*scheme == loaded) return true;
  }
  // The slice skips the scheme and its colon. Lower-casing keeps the length, so the scheme's size
  // equals the prefix length.
  return *scheme == "about" && is_empty_page(address.substr(scheme->size() + 1));
}

}  // namespace korvalinde
