#pragma once
// Who may do what through the page interface: which view may call which
// command, hear which event, and send the UI views which message type. The
// content view shows a remote site, so everything it sends is checked here;
// the UI views show our own page. New commands, events and message types are
// added to the tables in access.cpp.
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace korvalinde {

enum class Caller { content, ui_top, ui_bottom, ui_overlay };

// The view a call comes from, and the one origin that view's page is held to
// (the shell checks the page against it before the call gets here).
struct CallContext {
  Caller caller;
  std::string origin;
};

// The name a view signs its messages with (`source`): "content", "top", …
std::string_view sender_name(Caller caller);

bool may_call(Caller caller, std::string_view command);
bool may_hear(Caller caller, std::string_view event);
// Messages to the content view (bridge target "content") come from our own page only.
bool may_message_content(Caller caller);

// A message the caller sends to the UI views, rebuilt in the shape the UI
// views receive (known members only, `source` stamped with the sender), or
// why it is refused.
Expected<Json> admit_ui_message(const CallContext& context, const Json& payload);

// Whether `address` is on `origin` ("scheme://host[:port]"), with nothing
// after the origin that could move the host (user info, a backslash, …).
bool is_on_origin(std::string_view address, std::string_view origin);

}  // namespace korvalinde
