#include "app/app.h"

#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/commands.h"
#include "app/host_watch.h"
#include "app/page_handover.h"
#include "app/page_keeper.h"
#include "app/runtime.h"
#include "app/schedule_tick.h"
#include "app/tray.h"
#include "managed_gateway/early.h"
#include "platform/assets.h"
#include "platform/autostart.h"
#include "platform/desktop_notifier.h"
#include "platform/gtk_shell.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/termination.h"

namespace kestrova::app {

extern const platform::AssetSet kPageAssets;
extern const std::vector<unsigned char> kAppIcon;

namespace {

constexpr int kFatalExit = 101;

// The single-instance lock of this process, released (socket and lock file removed) by every way
// out of start-up, the fatal ones included.
std::unique_ptr<platform::SingleInstance> instance;

[[noreturn]] void fatal(const std::string& reason) {
  std::cerr << "kestrova-desktop: " << reason << std::endl;
  instance.reset();
  std::_Exit(kFatalExit);
}

// The shell as the commands and the tray see it.
class ShellHost final : public HostApp, public TrayHost {
 public:
  explicit ShellHost(platform::GtkShell& shell) : shell_(shell) {}
  bool emit(std::string_view event, const nlohmann::json& payload) override { return shell_.emit(event, payload); }
  void show_main_window() override { shell_.show_main_window(); }
  void hide_main_window() override { shell_.hide_main_window(); }
  bool request_exit(int code) override { return shell_.request_exit(code); }
  TrayHost* tray() override { return shell_.has_tray() ? this : nullptr; }
  std::expected<void, std::string> set_tooltip(const std::string& text) override { return shell_.set_tray_tooltip(text); }
  std::expected<void, std::string> set_menu(const std::vector<TrayEntry>& menu) override { return shell_.set_tray_menu(menu); }
  void show_native_notice(const platform::NativeNotice& notice) override { shell_.show_native_notice(notice); }
  void ask_natively(const platform::NativeQuestion& question, std::function<void(bool)> done) override {
    shell_.ask_natively(question, std::move(done));
  }

 private:
  platform::GtkShell& shell_;
};

// Ends the process after the event loop's orderly stop. Threads that are never joined (the
// managed gateway's supervisor, the schedule tick, the command pools) may still be running, so the
// program's static objects are not destroyed under them as a return from `main` would do (the
// supervisor's next tick read its configuration through a destroyed field table and aborted); the
// output streams and the log are flushed first.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  spdlog::default_logger_raw()->flush();
  std::_Exit(code);
}

// A stop request before the event loop runs: nothing was started that needs stopping.
int stop_during_start_up() {
  instance.reset();
  return 0;
}

// The host program's internal switch (app/host_watch.h): shows one desktop notification for the
// watcher, which waits for it a few seconds at most, and ends. libnotify over the session bus: GLib
// and GIO, no GTK.
int show_notification(const std::vector<std::string>& arguments) {
  if (arguments.size() != 4) return 2;
  platform::DesktopNotifier notifier({.app_name = "Kestrova Desktop", .icon_png = kAppIcon});
  return notifier.show(arguments[2], arguments[3]) ? 0 : 1;
}

std::string working_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

}  // namespace

int run_app(int argc, char** argv) {
  // An outside SIGUSR1 never ends the program, from its first step on.
  platform::ignore_outside_sigusr1();
  std::vector<std::string> arguments(argv, argv + argc);
  if (managed_gateway::run_early_cli(arguments)) return 0;

  if (arguments.size() >= 2 && arguments[1] == kNotificationSwitch) end_process(show_notification(arguments));

  // The launched program keeps watch over its host, this program, which it starts with the internal
  // switch, taken out here (of the arguments and of what GTK will read). Without it, this program
  // runs unwatched, as the launched program makes it do when it cannot watch.
  const auto watcher = take_host_switch(arguments);
  if (watcher && argc >= 2) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }

  // From here on a SIGTERM, SIGINT or SIGHUP is a request to stop in order, also during start-up.
  platform::install_termination_handlers();
  // A host ends with its watcher: killing the launched process kills the program, as it did before
  // the watcher, and no host runs unwatched (app/host_watch.h).
  if (watcher) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (*watcher != 0 && ::getppid() != *watcher) ::raise(SIGKILL);
  }

  // The TLS layer's process-wide set-up comes before anything else that may use it.
  if (OPENSSL_init_ssl(0, nullptr) != 1) fatal("the default crypto provider could not be installed and must initialise");

  const bool automation = [] {
    const char* value = std::getenv("KESTROVA_AUTOMATION");
    return value != nullptr && std::string_view(value) == "1";
  }();

  auto app_data = platform::app_data_dir();
  if (!app_data) fatal("app_data_unavailable: " + app_data.error());
  std::error_code error;
  std::filesystem::create_directories(*app_data, error);
  if (error) fatal("app_data_unavailable: " + error.message());
  ::chmod(app_data->c_str(), 0700);

  // One program per user: the lock decides. A second launch hands over its arguments and ends;
  // when the running copy does not take them, it ends all the same.
  {
    auto runtime = platform::runtime_dir();
    if (!runtime) fatal("runtime folder unavailable: " + runtime.error());
    platform::HandOverOptions options;
    options.stop_requested = [] { return platform::termination_requested(); };
    auto outcome = platform::SingleInstance::acquire(*runtime, platform::kAppIdentifier, {working_directory(), arguments}, options);
    if (outcome.role == platform::SingleInstance::Role::HandedOver) return 0;
    if (outcome.role == platform::SingleInstance::Role::Refused) {
      if (platform::termination_requested()) return 0;  // asked to stop while waiting for the running copy
      fatal(outcome.message);
    }
    instance = std::move(outcome.instance);
  }
  if (platform::termination_requested()) return stop_during_start_up();

  if (auto initialized = platform::GtkShell::initialize(&argc, &argv, automation); !initialized)
    fatal(initialized.error() + " (start Kestrova Desktop in a desktop session)");
  if (platform::termination_requested()) return stop_during_start_up();

  platform::ShellConfig config;
  config.data_dir = *app_data;
  config.assets = &kPageAssets;
  config.service_origin = KESTROVA_SERVICE_ORIGIN;
#ifdef KESTROVA_DEV_BUILD
  config.development = true;
#endif
  config.automation = automation;
  config.icon_png = kAppIcon;
  const std::string shell_title = config.title;

  // Built before the shell so that the handlers can reach them; wired once the shell exists.
  std::unique_ptr<platform::GtkShell> shell;
  std::unique_ptr<ShellHost> host;
  std::unique_ptr<BackgroundTray> tray;
  std::unique_ptr<PageKeeper> keeper;
  std::unique_ptr<CommandContext> commands;

  platform::ShellHandlers handlers;
  handlers.invoke = [&](platform::Invocation invocation) { return invoke_handler(*commands, std::move(invocation)); };
  handlers.close_requested = [&] { keeper->close_requested(); };
  handlers.page_ended = [&](std::string_view reason) { return keeper->page_ended(reason); };
  // A signal from the user or the session ends the program as a confirmed quit does.
  handlers.exit_requested = [&] {
    if (!explicit_quit_confirmed()) {
      managed_gateway::mark_desktop_stopped();
      mark_explicit_quit();
    }
    return true;
  };
  // A download that finishes while no page listens (the page is being loaded again) waits for the
  // next page, which takes it when it is back.
  handlers.download_finished = [&](const nlohmann::json& outcome) {
    if (!process_page_handover().keep_download(outcome)) shell->emit("zrk://download-finished", outcome);
  };
  handlers.tray_menu = [&](std::string_view id) { tray->handle_menu_event(id); };
  handlers.tray_click = [&](bool left_button) { tray->handle_click(left_button); };

  shell = std::make_unique<platform::GtkShell>(std::move(config), std::move(handlers));
  host = std::make_unique<ShellHost>(*shell);
  auto autostart_file = platform::autostart_file();
  tray = std::make_unique<BackgroundTray>(
      *host, platform::Autostart(autostart_file.value_or("")), [] { return platform::launched_program(); },
      [&] {
        // A quit asked while no page listens (the page is being loaded again) is asked once it is back.
        process_page_handover().quit_requested();
        keeper->request_quit();
      });
  commands = std::make_unique<CommandContext>(CommandContext{*host, *tray, {}});
  // Desktop notifications carry the program's name and icon.
  static platform::DesktopNotifier notifier({.app_name = shell_title, .icon_png = kAppIcon});
  process_command_services().notify = [](const std::string& title, const std::string& body) {
    return notifier.show(title, body);
  };
  // The notification waits for the notification server's answer: off the UI thread.
  keeper = std::make_unique<PageKeeper>(*host, *tray, [](std::string title, std::string body) {
    AsyncRuntime::shared().spawn_blocking([title = std::move(title), body = std::move(body)] {
      if (!notifier.show(title, body)) spdlog::warn("No notification server took the notification that the page stopped");
    });
  });

  if (auto created = shell->create_window(); !created) fatal("the application could not be built: " + created.error());
  {
    platform::GtkShell* target = shell.get();
    instance->listen([target](platform::HandOver) { target->post([target] { target->show_main_window(); }); });
  }

  // Set-up: managed gateway, schedule tick, tray, background start.
  if (auto initialized = managed_gateway::init_managed_gateway(*app_data); !initialized) fatal(initialized.error());
  platform::GtkShell* emitter = shell.get();
  if (auto started = start_native_schedule_thread([emitter](const std::string& tick) {
        return emitter->emit_json("zrk://native-schedule-tick", tick);
      });
      !started)
    fatal(started.error());
  if (auto created = shell->create_tray(std::string(kTrayIconId)); !created) fatal(created.error());
  if (auto created = tray->create(); !created) fatal(created.error());
  if (has_background_flag(arguments)) host->hide_main_window();

  const int code = shell->run();
  instance.reset();
  end_process(code);
}

}  // namespace kestrova::app
