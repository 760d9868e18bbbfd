#pragma once
// The relay between the tools site in the content view and the local page in
// the three UI views. A few content requests (history, reload, navigation,
// copy and paste) are carried out here by evaluating a fixed script.
#include <ostream>
#include <string>

#include "app/command_table.h"
#include "base/shell.h"

namespace korvalinde {

// bridge_message: routes one message from the caller's view. Fails when the
// access rules refuse the message or when relaying to the content view fails.
// Diagnostic lines go to `out`.
CommandResult bridge_message(Shell& shell, const CallContext& sender, const std::string& target, const Json& payload,
                             std::ostream& out);

// A script that sends the content view to `url`; the address is a JSON string
// literal, so no character of it can end the literal.
std::string navigation_script(const std::string& url);

// The content view's page-load handler: "loading-start" / "loading-stop" to the overlay.
void notify_content_loading(Shell& shell, bool started);

void add_bridge_message(CommandTable& table, Shell& shell);

}  // namespace korvalinde
