// Korvalinde Toolkit: start-up and the event loop.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QScreen>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "addons/cli.h"
#include "app/bridge.h"
#include "app/cache_wipe.h"
#include "app/commands.h"
#include "app/launch_args.h"
#include "app/layout.h"
#include "app/update_commands.h"
#include "app_scheme.h"
#include "base/task_runner.h"
#include "download/download_manager.h"
#include "launch_environment.h"
#include "main_window.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "program_version.h"
#include "qt_shell.h"
#include "update/https_client.h"
#include "update/installer.h"
#include "vpk/vpk.h"

namespace {
using namespace korvalinde;
using namespace korvalinde::shell;

constexpr bool kTestingBuild = KORVALINDE_TESTING_BUILD;
constexpr const char* kProductName = "Korvalinde Toolkit";

struct Options {
  QUrl site_url = QUrl(QStringLiteral("https://" KORVALINDE_SITE_HOST "/tools"));
};

// --site-url points the content view at another copy of the tools site
// (a local one, for development and tests).
Options parse_options(const QStringList& args) {
  Options options;
  for (int i = 1; i < args.size(); ++i) {
    QString value;
    if (args[i].startsWith("--site-url="))
      value = args[i].mid(11);
    else if (args[i] == "--site-url" && i + 1 < args.size())
      value = args[++i];
    if (value.isEmpty()) continue;
    QUrl url(value);
    if (url.isValid() && (url.scheme() == "http" || url.scheme() == "https"))
      options.site_url = url;
    else
      std::fprintf(stderr, "Ignoring --site-url: not an http(s) address: %s\n", qPrintable(value));
  }
  return options;
}

// The engine sets a new profile up in <application data>/QtWebEngine/<name>
// and writes its first settings there before any storage path can be given.
// While the profile is made, the application is named by its identifier, so
// that this folder is the application's own data folder and nothing lands
// beside it.
QWebEngineProfile* new_profile_inside_own_folder(QObject* parent) {
  const QString product_name = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QString::fromLatin1(kAppIdentifier));
  auto* profile = new QWebEngineProfile(QStringLiteral("Default"), parent);
  QCoreApplication::setApplicationName(product_name);
  return profile;
}

QWebEngineProfile* create_profile(Platform& platform, QObject* parent) {
  auto* profile = new_profile_inside_own_folder(parent);
  if (auto local = platform.local_data_dir()) {
    const QString profile_dir = QString::fromStdString(path_to_utf8(browser_profile_dir(*local)));
    profile->setPersistentStoragePath(profile_dir);
    // Qt adds the last "Cache" level itself.
    profile->setCachePath(QString::fromStdString(path_to_utf8(browser_cache_dir(*local).parent_path())));
  }
  profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(profile));
  return profile;
}

QString read_resource(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What the local page knows of its part and of the tools site: the site's
// root address (the configured site's scheme, host and port, path "/"), for
// the about panel's link.
QString part_script(const char* part, const QUrl& site_url) {
  const QString root = origin_of(site_url) + "/";
  const QByteArray literal = QJsonDocument(QJsonArray{root}).toJson(QJsonDocument::Compact);
  return QStringLiteral("window.__PART__ = '%1';\nwindow.__SITE_ROOT__ = %2;")
      .arg(QLatin1String(part), QString::fromUtf8(literal.mid(1, literal.size() - 2)));
}

std::vector<ViewSpec> view_specs(const QUrl& site_url) {
  const QUrl page(QString::fromLatin1(kAppPageUrl));
  return {
      {view::kContent, site_url, Caller::content, read_resource(":/shell/content_bridge.js"), false},
      {view::kTop, page, Caller::ui_top, part_script("top", site_url), true},
      {view::kBottom, page, Caller::ui_bottom, part_script("bottom", site_url), true},
      {view::kOverlay, page, Caller::ui_overlay, part_script("overlay", site_url), true},
  };
}

// The first size and place: 1500 × 920 where that fits the screen's free
// area, else as large as that area and centred in it.
void place_window(QWidget* window) {
  window->resize(static_cast<int>(kInitialWidth), static_cast<int>(kInitialHeight));
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect free_area = screen->availableGeometry();
  const Bounds available{free_area.x(), free_area.y(), static_cast<std::uint32_t>(std::max(0, free_area.width())),
                         static_cast<std::uint32_t>(std::max(0, free_area.height()))};
  if (auto fitted = fitted_window(available)) {
    window->setGeometry(fitted->x, fitted->y, static_cast<int>(fitted->width), static_cast<int>(fitted->height));
  }
}

QString page_interface_template() {
  return read_resource(":/shell/page_interface.js")
      .replace("__KORVALINDE_QWEBCHANNEL__", read_resource(":/qtwebchannel/qwebchannel.js"));
}

// Loading notices for the overlay's loading cover.
void watch_content_loading(QWebEngineView* content, Shell& shell) {
  if (!content) return;
  QObject::connect(content->page(), &QWebEnginePage::loadStarted, [&shell] { notify_content_loading(shell, true); });
  QObject::connect(content->page(), &QWebEnginePage::loadFinished,
                   [&shell](bool) { notify_content_loading(shell, false); });
}

// What the browser reports at the end of a download it saved itself.
Expected<void> saved_download_outcome(const QWebEngineDownloadRequest& request) {
  switch (request.state()) {
    case QWebEngineDownloadRequest::DownloadCompleted:
      return {};
    case QWebEngineDownloadRequest::DownloadInterrupted:
      return fail(request.interruptReasonString().toStdString());
    default:
      return fail("下载已取消");
  }
}

// Completed, cancelled or interrupted, the browser writes no more. An
// interruption it could resume still counts: nothing here resumes it, and it
// never reports itself finished.
void report_saved_download_end(QWebEngineDownloadRequest* request, DownloadManager& downloads, std::string path,
                               QObject* hook) {
  auto reported = std::make_shared<bool>(false);
  QObject::connect(request, &QWebEngineDownloadRequest::stateChanged, hook,
                   [request, &downloads, path = std::move(path), reported](auto state) {
                     if (*reported || state == QWebEngineDownloadRequest::DownloadRequested ||
                         state == QWebEngineDownloadRequest::DownloadInProgress) {
                       return;
                     }
                     *reported = true;
                     downloads.on_browser_saved_download_ended(path, saved_download_outcome(*request));
                   });
}

// Downloads started by the tools site go to the download manager; pages of
// our own never download anything. The connections live as long as `hook`,
// which must go before the manager does.
void take_over_downloads(QWebEngineProfile* profile, QWebEngineView* content, DownloadManager& downloads,
                         QObject* hook) {
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, hook,
                   [content, &downloads, hook](QWebEngineDownloadRequest* request) {
                     if (!content || request->page() != content->page()) {
                       request->cancel();
                       return;
                     }
                     const QString proposed = QDir(request->downloadDirectory()).filePath(request->downloadFileName());
                     const bool browser_saves = downloads.on_browser_download(
                         request->url().toString(QUrl::FullyEncoded).toStdString(), proposed.toStdString());
                     if (!browser_saves) {
                       request->cancel();
                       return;
                     }
                     report_saved_download_end(request, downloads, proposed.toStdString(), hook);
                     request->accept();
                   });
}

bool env_flag(const char* name) { return kTestingBuild && qEnvironmentVariableIntValue(name) == 1; }

// The program has no console: a history that cannot be opened (a damaged
// downloads.db, say) is told in a dialog, with the file's place, before the
// program ends. The file itself is left as it is for the user to keep.
void report_start_up_failure(Platform& platform, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  QString text = QString::fromStdString(message);
  if (auto folder = platform.roaming_data_dir()) {
    text += "\n\n" + QString::fromStdString(path_to_utf8(*folder / kDatabaseFileName));
  }
  QMessageBox::critical(nullptr, kProductName, text);
}

// The updater as built, comparing against this program's version. A testing
// build may be pointed at a local update server instead: another endpoint,
// signing key and certificate authority. A shipped build ignores these.
UpdateServices update_services() {
  UpdateServices services = native_update_services();
  services.settings.running_version = program_version();
  if (!kTestingBuild) return services;
  const QString endpoint = qEnvironmentVariable("KORVALINDE_TEST_UPDATE_ENDPOINT");
  const QString key = qEnvironmentVariable("KORVALINDE_TEST_UPDATE_PUBKEY");
  const QString ca_file = qEnvironmentVariable("KORVALINDE_TEST_UPDATE_CA_FILE");
  if (!endpoint.isEmpty()) services.settings.endpoint = endpoint.toStdString();
  if (!key.isEmpty()) services.settings.public_key = key.toStdString();
  if (!ca_file.isEmpty()) {
    HttpsClientOptions options;
    options.ca_file = ca_file.toStdString();
    services.fetch = make_https_manifest_fetcher(options);
    services.download = make_https_package_downloader(options);
  }
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // What an update checks before it switches to this program: the version
  // line alone, with nothing else started.
  if (args.size() == 2 && args[1] == "--version") {
    std::cout << program_version_line(program_version()) << std::endl;
    return 0;
  }
  // While this runs, no other instance's clean-up removes its version.
  if (auto held = mark_running_version_in_use(); !held) {
    std::fprintf(stderr, "Cannot mark this version as in use: %s\n", held.error().c_str());
  }
  // "korvalinde-toolkit vpk pack|unpack|list|verify …" works without a window or display.
  if (args.size() > 1 && args[1] == "vpk") {
    auto vpk_args = utf8_program_arguments(argc, argv);
    vpk_args.erase(vpk_args.begin());
    return vpk::run_cli(vpk_args, std::cout, std::cerr, standard_error_is_terminal());
  }
  // "korvalinde-toolkit addons list|conflicts|enable|disable|install …" likewise.
  if (args.size() > 1 && args[1] == "addons") {
    auto addons_args = utf8_program_arguments(argc, argv);
    addons_args.erase(addons_args.begin());
    return addons::run_cli(addons_args, std::cout, std::cerr, standard_error_is_terminal());
  }
  if (!kTestingBuild) args = without_remote_debugging(args);
  prepare_browser_environment(kTestingBuild);
  std::vector<char*> qt_argv;
  for (auto& arg : args) qt_argv.push_back(arg.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(args.size());

  register_app_scheme();
  QApplication app(qt_argc, qt_argv.data());
  QApplication::setApplicationName(kProductName);
  QApplication::setApplicationVersion(QString::fromLatin1(program_version()));
  QApplication::setWindowIcon(QIcon(":/public/app-icon.png"));
  const Options options = parse_options(QApplication::arguments());

  auto platform = make_native_platform();
  // The wipe runs before any view exists, so no browser process holds the cache.
  if (auto local = platform->local_data_dir()) wipe_cache_if_armed(*local);

  TaskRunner runner;
  CommandTable commands(runner);
  QtShell shell(*platform, commands);
  // The one download manager: opens the history and repairs interrupted rows.
  auto downloads = DownloadManager::create(shell, *platform);
  if (!downloads) {
    report_start_up_failure(*platform, downloads.error());
    return 1;
  }
  const UpdateServices updates = update_services();
  register_commands(commands, {shell, *platform, downloads->get(), &updates});

  QWebEngineProfile* profile = create_profile(*platform, &app);
  auto* window = new MainWindow(profile, shell);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowFlag(Qt::FramelessWindowHint);
  window->setWindowTitle(kProductName);
  place_window(window);
  window->set_trace_bounds(env_flag("KORVALINDE_TRACE_BOUNDS"));
  const bool report_paint = env_flag("KORVALINDE_REPORT_FIRST_PAINT");
  if (report_paint) {
    QObject::connect(window, &MainWindow::all_views_painted, [] {
      std::printf("korvalinde: all views painted\n");
      std::fflush(stdout);
    });
  }
  window->create_views(view_specs(options.site_url), page_interface_template(), report_paint);
  shell.attach_window(window);
  watch_content_loading(window->view(view::kContent), shell);
  auto downloads_hook = std::make_unique<QObject>();
  take_over_downloads(profile, window->view(view::kContent), **downloads, downloads_hook.get());
  window->show();
  // This version has come up: what the version it replaced (or an interrupted
  // update) left behind can go now.
  runner.spawn([] {
    if (auto cleared = clear_replaced_versions(); !cleared) {
      std::fprintf(stderr, "Failed to remove replaced versions: %s\n", cleared.error().c_str());
    }
  });

  const int status = QApplication::exec();
  // Commands still running finish first, then the transfers stop (their rows
  // are repaired at the next start), then the views and the profile go.
  runner.shutdown();
  // Deleting the profile cancels the browser's own saves; the manager hears
  // of none of it once it is gone.
  downloads_hook.reset();
  downloads->reset();
  delete profile;
  return status;
}
