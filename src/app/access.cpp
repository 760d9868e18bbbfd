#include "app/access.h"

#include <array>
#include <cmath>
#include <optional>

#include "app/vpk_progress.h"
#include "base/shell.h"

namespace korvalinde {
namespace {

using Callers = unsigned;
constexpr Callers bit(Caller caller) { return 1u << static_cast<unsigned>(caller); }
constexpr Callers kFromContent = bit(Caller::content);
constexpr Callers kFromTop = bit(Caller::ui_top);
constexpr Callers kFromBottom = bit(Caller::ui_bottom);
constexpr Callers kFromOverlay = bit(Caller::ui_overlay);
constexpr Callers kFromUi = kFromTop | kFromBottom | kFromOverlay;

constexpr bool allows(Callers callers, Caller caller) { return (callers & bit(caller)) != 0; }

// ---- Commands and events ----------------------------------------------------

struct CommandRule {
  std::string_view command;
  Callers callers;
};
// Who may call which command. A command without a row is for our own pages
// only; the content view calls nothing but the bridge.
constexpr std::array<CommandRule, 8> kCommandRules = {{
    {"bridge_message", kFromUi | kFromContent},
    // Where the overlay takes the pointer: its own page alone says so.
    {"set_overlay_region", kFromOverlay},
    // The updater downloads and runs a program: never the site's to start.
    {"check_update", kFromUi},
    {"install_update", kFromUi},
    // The game's add-ons: the site may neither read the player's files nor
    // write into the game.
    {"get_addons", kFromUi},
    {"set_addon_game_dir", kFromUi},
    {"set_addon_enabled", kFromUi},
    {"install_downloaded_addon", kFromUi},
}};

struct EventRule {
  std::string_view event;
  Callers listeners;
};
// Events not named here reach the UI views only.
constexpr std::array<EventRule, 3> kEventRules = {{
    {kUiToContentEvent, kFromContent},
    // Paths of the user's own files, dropped onto the overlay: for it alone.
    {kNativeDropEvent, kFromOverlay},
    // Archive jobs report to the page whose VPK tool started them.
    {kVpkProgressEvent, kFromUi},
}};

// ---- Messages to the UI views -----------------------------------------------

using Shape = std::optional<Json> (*)(const Json& payload, const CallContext& sender);

std::optional<std::string> string_member(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_finite_number(const Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_number() && std::isfinite(found->get<double>());
}

std::optional<Json> as_sent(const Json& payload, const CallContext&) { return payload; }

std::optional<Json> url_update(const Json& payload, const CallContext& sender) {
  auto url = string_member(payload, "url");
  if (!url || !is_on_origin(*url, sender.origin)) return std::nullopt;
  return Json{{"type", "url-update"}, {"url", *url}};
}

std::optional<Json> context_menu(const Json& payload, const CallContext& sender) {
  if (!is_finite_number(payload, "x") || !is_finite_number(payload, "y")) return std::nullopt;
  Json link = nullptr;
  if (auto found = payload.find("linkUrl"); found != payload.end() && !found->is_null()) {
    if (!found->is_string()) return std::nullopt;
    link = *found;
  }
  return Json{{"type", "context-menu"},
              {"x", payload.at("x")},
              {"y", payload.at("y")},
              {"linkUrl", link},
              {"source", sender_name(sender.caller)}};
}

std::optional<Json> hide_context_menu(const Json&, const CallContext& sender) {
  return Json{{"type", "hide-context-menu"}, {"source", sender_name(sender.caller)}};
}

// The four data attributes of a download button; each may be missing, none
// may be anything but text.
std::optional<Json> download_item(const Json& source, Json item) {
  if (!source.is_object()) return std::nullopt;
  for (const char* name : {"url", "title", "preview", "id"}) {
    auto found = source.find(name);
    if (found == source.end()) continue;
    if (!found->is_string()) return std::nullopt;
    item[name] = *found;
  }
  return item;
}

std::optional<Json> download_request(const Json& payload, const CallContext&) {
  return download_item(payload, Json{{"type", "download_request"}});
}

std::optional<Json> batch_download_request(const Json& payload, const CallContext&) {
  auto items = payload.find("items");
  if (items == payload.end() || !items->is_array() || items->empty()) return std::nullopt;
  Json checked = Json::array();
  for (const Json& item : *items) {
    auto described = download_item(item, Json::object());
    if (!described) return std::nullopt;
    checked.push_back(std::move(*described));
  }
  return Json{{"type", "batch_download_request"}, {"items", std::move(checked)}};
}

struct MessageRule {
  std::string_view type;
  Callers senders;
  Shape shape;
};

// Every message type the UI views receive through the relay, and who may send
// it. "loading-start" and "loading-stop" are missing on purpose: only the
// backend sends them, when the content view loads. So is a "context-menu" from
// the content view: the shell asks for that menu on the engine's own
// right-click, so that the site can never put the menu under the pointer just
// before the user's next click.
constexpr std::array<MessageRule, 11> kUiMessages = {{
    {"url-update", kFromContent, url_update},
    {"context-menu", kFromTop | kFromBottom, context_menu},
    {"hide-context-menu", kFromContent | kFromTop | kFromBottom, hide_context_menu},
    {"download_request", kFromContent, download_request},
    {"batch_download_request", kFromContent, batch_download_request},
    {"toggle-download-manager", kFromBottom, as_sent},
    {"toggle-about", kFromBottom, as_sent},
    {"toggle-cache-modal", kFromTop, as_sent},
    {"toggle-plugin-area", kFromTop, as_sent},
    {"toggle-plugin", kFromTop | kFromBottom, as_sent},
    {"theme-sync", kFromTop, as_sent},
}};

const MessageRule* rule_for(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  auto type = string_member(payload, "type");
  if (!type) return nullptr;
  for (const MessageRule& rule : kUiMessages) {
    if (rule.type == *type) return &rule;
  }
  return nullptr;
}

}  // namespace

std::string_view sender_name(Caller caller) {
  switch (caller) {
    case Caller::content:
      return "content";
    case Caller::ui_top:
      return "top";
    case Caller::ui_bottom:
      return "bottom";
    case Caller::ui_overlay:
      return "overlay";
  }
  return "unknown";
}

bool may_call(Caller caller, std::string_view command) {
  for (const CommandRule& rule : kCommandRules) {
    if (rule.command == command) return allows(rule.callers, caller);
  }
  return caller != Caller::content;
}

bool may_hear(Caller caller, std::string_view event) {
  for (const EventRule& rule : kEventRules) {
    if (rule.event == event) return allows(rule.listeners, caller);
  }
  return allows(kFromUi, caller);
}

bool may_message_content(Caller caller) { return allows(kFromUi, caller); }

Expected<Json> admit_ui_message(const CallContext& context, const Json& payload) {
  const MessageRule* rule = rule_for(payload);
  if (!rule) return fail("message refused: not a message type the views exchange");
  if (!allows(rule->senders, context.caller)) {
    return fail("message refused: " + std::string(rule->type) + " may not come from " +
                std::string(sender_name(context.caller)));
  }
  auto shaped = rule->shape(payload, context);
  if (!shaped) return fail("message refused: malformed " + std::string(rule->type));
  return std::move(*shaped);
}

bool is_on_origin(std::string_view address, std::string_view origin) {
  if (origin.empty() || address.substr(0, origin.size()) != origin) return false;
  if (address.size() == origin.size()) return true;
  const char next = address[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace korvalinde
