#include "app/bridge.h"

#include <array>
#include <iostream>
#include <optional>
#include <string_view>

namespace korvalinde {
namespace {

struct ContentAction {
  const char* name;
  const char* script;
};

// Bare string payloads, compared in this order.
constexpr std::array<ContentAction, 3> kHistoryActions = {{
    {"go-back", "window.history.back();"},
    {"go-forward", "window.history.forward();"},
    {"reload", "window.location.reload();"},
}};

// Object payloads matched by their `type`. Paste is not a script: the site
// gets no clipboard access, the engine pastes for it (Shell::paste).
constexpr std::array<ContentAction, 1> kEditActions = {{
    {"exec-copy", "document.execCommand('copy');"},
}};
constexpr const char* kPasteAction = "exec-paste";

// The diagnostic lines name a call; they never carry what the site sent,
// which may be megabytes (or lines of its own making).
constexpr std::size_t kMostLoggedNameBytes = 64;
constexpr std::size_t kMostLoggedScriptBytes = 512;

// Printable ASCII only, cut to `most` bytes.
std::string loggable(std::string_view text, std::size_t most) {
  std::string out;
  for (char c : text.substr(0, most)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > most) out += "...";
  return out;
}

// The message's `type` when it has one, else the kind of JSON value.
std::string payload_kind(const Json& payload) {
  if (payload.is_object()) {
    auto type = payload.find("type");
    if (type != payload.end() && type->is_string())
      return loggable(type->get_ref<const std::string&>(), kMostLoggedNameBytes);
  }
  return payload.type_name();
}

std::size_t payload_bytes(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// A navigation script as written to the log: whole while short.
std::string loggable_script(const std::string& script) {
  if (script.size() <= kMostLoggedScriptBytes) return script;
  std::size_t cut = kMostLoggedScriptBytes;
  while (cut > 0 && (static_cast<unsigned char>(script[cut]) & 0xC0) == 0x80) --cut;  // on a character boundary
  return script.substr(0, cut) + "... (" + std::to_string(script.size()) + " bytes)";
}

std::optional<ContentAction> match(const auto& actions, const std::string& name) {
  for (const ContentAction& action : actions) {
    if (name == action.name) return action;
  }
  return std::nullopt;
}

// Carries the request out in the content view; false when the payload is not
// one the backend handles itself.
bool run_in_content(Shell& shell, const Json& payload, std::ostream& out) {
  if (!shell.has_view(view::kContent)) return false;
  std::optional<ContentAction> action;
  if (payload.is_string()) {
    action = match(kHistoryActions, payload.get<std::string>());
  } else if (payload.is_object() && payload.contains("type") && payload["type"].is_string()) {
    const std::string type = payload["type"].get<std::string>();
    if (type == "navigate") {
      if (!payload.contains("url") || !payload["url"].is_string()) return false;
      const std::string script = navigation_script(payload["url"].get<std::string>());
      out << "Executing navigation script: " << loggable_script(script) << std::endl;
      (void)shell.eval(view::kContent, script);
      return true;
    }
    if (type == kPasteAction) {
      out << "Executing " << kPasteAction << std::endl;
      shell.paste(view::kContent);
      return true;
    }
    action = match(kEditActions, type);
  }
  if (!action) return false;
  out << "Executing " << action->name << std::endl;
  (void)shell.eval(view::kContent, action->script);
  return true;
}

bool is_download_request(const Json& payload) {
  if (!payload.is_object()) return false;
  auto type = payload.find("type");
  return type != payload.end() && type->is_string() &&
         (*type == "download_request" || *type == "batch_download_request");
}

}  // namespace

std::string navigation_script(const std::string& url) {
  std::string literal = Json(url).dump(-1, ' ', false, Json::error_handler_t::replace);
  // JSON leaves U+2028 and U+2029 bare; older script engines end a line there.
  for (const auto& [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
    for (auto at = literal.find(raw); at != std::string::npos; at = literal.find(raw, at)) {
      literal.replace(at, std::char_traits<char>::length(raw), escaped);
    }
  }
  return "window.location.href = " + literal + ";";
}

CommandResult bridge_message(Shell& shell, const CallContext& sender, const std::string& target, const Json& payload,
                             std::ostream& out) {
  out << "Bridge Message: target=" << loggable(target, kMostLoggedNameBytes) << ", type=" << payload_kind(payload)
      << ", size=" << payload_bytes(payload) << std::endl;
  if (target == "content") {
    if (!may_message_content(sender.caller)) {
      return fail("message refused: the content view does not send to itself");
    }
    if (run_in_content(shell, payload, out)) return Json(nullptr);
    if (auto sent = shell.emit_to(view::kContent, kUiToContentEvent, payload); !sent) {
      return std::move(sent).take_error();
    }
    return Json(nullptr);
  }
  auto admitted = admit_ui_message(sender, payload);
  if (!admitted) return std::move(admitted).take_error();
  if (is_download_request(*admitted)) {
    // Only the overlay takes downloads over, so each request is handled once.
    (void)shell.emit_to(view::kOverlay, kContentMessageEvent, *admitted);
    return Json(nullptr);
  }
  for (const char* label : {view::kTop, view::kBottom, view::kOverlay}) {
    (void)shell.emit_to(label, kContentMessageEvent, *admitted);
  }
  return Json(nullptr);
}

void notify_content_loading(Shell& shell, bool started) {
  (void)shell.emit_to(view::kOverlay, kContentMessageEvent, Json{{"type", started ? "loading-start" : "loading-stop"}});
}

void add_bridge_message(CommandTable& table, Shell& shell) {
  table.add({"bridge_message",
             {{"target", ArgType::String}, {"payload", ArgType::Any}},
             RunsOn::Background,
             [&shell](const CommandArgs& args) {
               return bridge_message(shell, args.context(), args.string("target"), args.any("payload"), std::cout);
             }});
}

}  // namespace korvalinde
