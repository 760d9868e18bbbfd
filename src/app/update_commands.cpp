#include "app/update_commands.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "update/https_client.h"

namespace korvalinde {
namespace {

// The update the last check found: what install_update installs. The page
// installs only what it was shown.
class FoundUpdate {
 public:
  void set(std::optional<AvailableUpdate> update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
  }
  std::optional<AvailableUpdate> get() const {
    std::lock_guard lock(mutex_);
    return update_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<AvailableUpdate> update_;
};

Json describe(const AvailableUpdate& update, const InstallCapability& capability) {
  return Json{{"version", update.version},
              {"notes", update.notes},
              {"pub_date", update.pub_date ? Json(*update.pub_date) : Json(nullptr)},
              {"installable", capability.can_install},
              {"reason", capability.reason}};
}

}  // namespace

UpdateServices native_update_services() {
  return UpdateServices{build_update_settings(), make_https_manifest_fetcher(), make_https_package_downloader(),
                        install_capability,      install_update_and_restart,    clear_replaced_versions};
}

void add_update_commands(CommandTable& table, UpdateServices services) {
  auto shared = std::make_shared<UpdateServices>(std::move(services));
  auto found = std::make_shared<FoundUpdate>();
  auto cleared = std::make_shared<std::once_flag>();
  table.add({"check_update", {}, RunsOn::Background, [shared, found, cleared](const CommandArgs&) -> CommandResult {
               // The page checks once it is up: the version an update replaced
               // is no longer needed to fall back on, so it goes now.
               std::call_once(*cleared, [&] {
                 if (auto removed = shared->clear_replaced_versions(); !removed)
                   std::fprintf(stderr, "Cannot clear replaced versions: %s\n", removed.error().c_str());
               });
               auto checked = check_for_update(shared->settings, shared->fetch);
               if (!checked) return std::move(checked).take_error();
               found->set(checked->update);
               if (!checked->update) {
                 std::fprintf(stderr, "%s\n", checked->reason.c_str());
                 return Json(nullptr);
               }
               return describe(*checked->update, shared->capability());
             }});
  auto installing = std::make_shared<std::atomic<bool>>(false);
  table.add(
      {"install_update", {}, RunsOn::Background, [shared, found, installing](const CommandArgs&) -> CommandResult {
         // Two installs at once would unpack into the same folder.
         if (installing->exchange(true)) return fail("An update is already being installed");
         struct Done {
           std::atomic<bool>& flag;
           ~Done() { flag = false; }
         } done{*installing};
         auto update = found->get();
         if (!update) return fail("No update has been found to install");
         if (auto capability = shared->capability(); !capability.can_install) return fail(capability.reason);
         auto installed = shared->install_and_restart(*update, shared->settings.public_key, shared->download);
         if (!installed) return std::move(installed).take_error();
         return Json(nullptr);  // not reached: a successful install ends the program
       }});
}

}  // namespace korvalinde
