// libFuzzer target for what a page sends through the page interface: one call
// of a named command with its argument text, taken the way the shell takes it
// (access check, text limits, parse, argument checks, dispatch), and the same
// text as a message for the UI views (admit_ui_message for every sender).
//
// Input: the first byte picks the calling view (0 content, 1 top, 2 bottom,
// 3 overlay; any byte, modulo 4), the rest of the first line is the command
// name and everything after the first newline is the argument text, e.g.
//
//   0bridge_message
//   {"target":"ui","payload":{"type":"url-update","url":"https://…/a"}}
//
// The command table is the real one (register_commands) with every body but
// the bridge's swapped for one that only reads its checked arguments, so no
// input can download, write, open, pick or restart anything. The bridge runs
// for real against a window system that does nothing. Checked:
//   - a call is answered exactly once, with an error text that is UTF-8;
//   - every argument that dispatch let through reads as its declared type;
//   - the text limits hold for every parsed message, and the depth count is
//     the parsed document's real depth;
//   - an admitted UI message has a known type, prints as strict JSON, and
//     admitting it again from the same sender gives it back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "app/access.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app/commands.h"
#include "app/message_text.h"
#include "app/update_commands.h"
#include "base/json.h"
#include "base/utf8.h"
#include "download/download_manager.h"

namespace fs = std::filesystem;
using namespace korvalinde;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bridge fuzz: %s\n", what.c_str());
  std::abort();
}

// A window system with every view present that does nothing.
class InertShell : public Shell {
 public:
  Expected<void> emit_all(const std::string&, const Json&) override { return {}; }
  Expected<void> emit_to(const std::string&, const std::string&, const Json&) override { return {}; }
  Expected<void> eval(const std::string&, const std::string&) override { return {}; }
  bool has_view(const std::string&) override { return true; }
  void show(const std::string&) override {}
  void hide(const std::string&) override {}
  void focus(const std::string&) override {}
  void paste(const std::string&) override {}
  void set_bounds(const std::string&, const Bounds&) override {}
  void show_picker(const PickerRequest&, PickerReply) override { die("a picker was opened"); }
  void restart() override { die("a restart was asked for"); }
};

// Data folders in the scratch folder; desktop actions must never be reached.
class ScratchPlatform : public Platform {
 public:
  explicit ScratchPlatform(fs::path folder) : folder_(std::move(folder)) {}
  Expected<fs::path> roaming_data_dir() override { return folder_; }
  Expected<fs::path> local_data_dir() override { return folder_; }
  Expected<fs::path> downloads_dir() override { return folder_; }
  void reveal_in_file_manager(const std::string&) override { die("the file manager was asked to open"); }
  void open_with_default_app(const std::string&) override { die("a file was asked to open"); }
  [[noreturn]] void restart_process() override { die("the process was asked to restart"); }

 private:
  fs::path folder_;
};

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

// Reads every declared argument the way command bodies do; dispatch promised
// they are all well typed, so none of these may throw.
CommandResult read_checked_args(const Command& command, const CommandArgs& args) {
  try {
    for (const ArgSpec& spec : command.args) {
      const char* name = spec.name.c_str();
      switch (spec.type) {
        case ArgType::String:
          (void)args.string(name);
          break;
        case ArgType::Boolean:
          (void)args.boolean(name);
          break;
        case ArgType::Integer:
          (void)args.integer(name);
          break;
        case ArgType::Any:
          (void)args.any(name);
          break;
        case ArgType::OptionalString:
          (void)args.optional_string(name);
          break;
      }
    }
  } catch (const std::exception& error) {
    die("checked argument of " + command.name + " does not read: " + error.what());
  }
  return Json(nullptr);
}

struct World {
  fs::path scratch;
  InertShell shell;
  std::unique_ptr<ScratchPlatform> platform;
  std::unique_ptr<DownloadManager> downloads;
  UpdateServices updates;  // empty: the update bodies are swapped out anyway
  TaskRunner runner;
  std::unique_ptr<CommandTable> table;
  std::ostream null_out{new NullBuffer};
};

fs::path make_scratch() {
  const char* tmp = std::getenv("KORVALINDE_FUZZ_TMP");
  fs::path base = tmp ? fs::path(tmp) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  fs::path folder = base / ("korvalinde-bridge-fuzz-" + std::to_string(getpid()));
  fs::create_directories(folder);
  return folder;
}

// The real table, its bodies swapped: every command runs on the calling
// thread, so a call is answered before dispatch returns.
std::unique_ptr<CommandTable> inert_table(World& world) {
  CommandTable real(world.runner);
  register_commands(real, {world.shell, *world.platform, world.downloads.get(), &world.updates});
  auto table = std::make_unique<CommandTable>(world.runner);
  for (const std::string& name : real.names()) {
    Command command = *real.find(name);
    command.runs_on = RunsOn::UiThread;
    command.settles = true;
    if (name == "bridge_message") {
      command.body = [&world](const CommandArgs& args) {
        return bridge_message(world.shell, args.context(), args.string("target"), args.any("payload"), world.null_out);
      };
    } else {
      command.body = [spec = command](const CommandArgs& args) { return read_checked_args(spec, args); };
    }
    table->add(std::move(command));
  }
  return table;
}

World& world() {
  static World* instance = [] {
    auto* w = new World;
    w->scratch = make_scratch();
    w->platform = std::make_unique<ScratchPlatform>(w->scratch);
    auto store = DownloadStore::open_file(w->scratch / "downloads.db");
    if (!store) die("cannot open the store: " + store.error());
    w->downloads = std::make_unique<DownloadManager>(w->shell, *w->platform, std::move(*store));
    w->table = inert_table(*w);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(world().scratch, ignored);
    });
    return w;
  }();
  return *instance;
}

std::size_t real_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& child : value) deepest = std::max(deepest, real_depth(child));
  return deepest + 1;
}

void check_text_limits(std::string_view text, const Json& parsed) {
  const std::size_t depth = real_depth(parsed);
  if (depth > static_cast<std::size_t>(kMessageLimits.max_depth)) die("a message deeper than the limit was parsed");
  if (json_nesting_depth(text) != depth) die("the depth count disagrees with the parsed document");
}

void call_command(const CallContext& context, const std::string& name, std::string_view args_text) {
  if (!may_call(context.caller, name)) return;
  auto args = parse_message(args_text);
  if (!args) return;
  check_text_limits(args_text, *args);
  int replies = 0;
  world().table->dispatch(context, name, *args, [&](CommandResult result) {
    ++replies;
    if (!result && validate_utf8(result.error())) die("error text is not UTF-8: " + result.error());
    if (result) (void)result->dump();
  });
  if (replies != 1) die("a call was answered " + std::to_string(replies) + " times");
}

void admit_as_ui_message(std::string_view text) {
  auto payload = parse_message(text);
  if (!payload) return;
  for (Caller caller : {Caller::content, Caller::ui_top, Caller::ui_bottom, Caller::ui_overlay}) {
    const CallContext context{caller, "https://tools.example.invalid"};
    auto admitted = admit_ui_message(context, *payload);
    if (!admitted) {
      if (validate_utf8(admitted.error())) die("refusal text is not UTF-8");
      continue;
    }
    if (!admitted->is_object() || !(*admitted)["type"].is_string()) die("admitted message without a type");
    (void)admitted->dump();
    auto again = admit_ui_message(context, *admitted);
    if (!again || *again != *admitted) die("an admitted message is not admitted again unchanged");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto caller = static_cast<Caller>(static_cast<unsigned char>(input[0]) % 4);
  const std::size_t line_end = input.find('\n');
  const std::string name(input.substr(1, line_end == std::string_view::npos ? std::string_view::npos : line_end - 1));
  const std::string_view args_text = line_end == std::string_view::npos ? "" : input.substr(line_end + 1);

  // The shell's command names come from page text (UTF-16), always valid UTF-8 here.
  const CallContext context{caller, "https://tools.example.invalid"};
  if (!validate_utf8(name)) call_command(context, name, args_text);
  admit_as_ui_message(args_text);
  return 0;
}
