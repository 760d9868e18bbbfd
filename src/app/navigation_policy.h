#pragma once
// Which addresses the views may load. Every view shows web pages inside the
// window; an address of another kind would go from the engine to the desktop,
// which starts whatever program has claimed its scheme (a mail client, a
// troubleshooter, anything an installer registered). So the views keep to the
// web, their own pages and what the engine makes inside a page.
#include <optional>
#include <string>
#include <string_view>

namespace korvalinde {

// Whether a view may go to `address`: a page, a frame or a new window.
// Allowed: http:, https:, the application's own app: pages, about:blank and
// about:srcdoc, and the data: and blob: addresses that a page makes itself.
// Everything else is refused: file:, javascript:, mailto:, any scheme that
// some program on the desktop claims, and text without a scheme.
bool may_navigate_to(std::string_view address);

// The scheme of `address`, lower-cased, or nothing when it does not start
// with one ("letter *(letter / digit / + / - / .)" followed by ":").
std::optional<std::string> scheme_of(std::string_view address);

}  // namespace korvalinde
