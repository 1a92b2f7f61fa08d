// The program's entry: registers the facilities, state and handlers, builds
// the configuration on its own thread, builds the application and runs the
// event loop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.hpp"
#include "app/lanes.hpp"
#include "app/lifecycle.hpp"
#include "app/update_installation.hpp"
#include "build_settings.hpp"
#include "config/configuration.hpp"
#include "platform/exit_signals.hpp"
#include "platform/files.hpp"
#include "platform/locale.hpp"
#include "platform/paths.hpp"
#include "platform/thread_with_stack.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/updater/facility.hpp"

namespace zorv::generated {
const shell::AssetTable& embedded_assets();
}

namespace {

constexpr std::string_view cannot_start = "无法启动 ZORV助手";
constexpr std::string_view cannot_start_in_english = "Cannot start ZORV Assistant";

// A start that cannot go on: one line on standard error, and where there is
// a display the same words in a message window, which a start from the
// desktop's menu shows when nothing shows standard error; the process ends
// with 101 once the window is closed, also when exit signals close it (one
// or several: none ends it otherwise). What follows the last line break of
// `line` is a command for root to run: on standard error it follows the
// words after a space, in the window it has a line of its own.
[[noreturn]] void refuse_start(const std::string& line) {
  zorv::platform::only_note_exit_signals();
  std::string one_line = line;
  std::ranges::replace(one_line, '\n', ' ');
  std::fprintf(stderr, "%s\n", one_line.c_str());
  std::fflush(stderr);
  // The window's title and heading say what the line begins with, the
  // heading in the interface's language (the title, like the line, stays).
  const std::string prefix = std::string(cannot_start) + ": ";
  const std::string words = line.starts_with(prefix) ? line.substr(prefix.size()) : line;
  const auto command_at = words.rfind('\n');
  zorv::shell::StartRefusal refusal{.title = std::string(cannot_start),
                                    .heading = std::string(zorv::platform::prefers_chinese() ? cannot_start
                                                                                             : cannot_start_in_english),
                                    .words = words.substr(0, command_at),
                                    .command = command_at == std::string::npos ? "" : words.substr(command_at + 1)};
  static_cast<void>(zorv::shell::show_start_refusal(zorv::config::identifier, refusal));
  std::exit(101);
}

// Builds the configuration on a start-up thread with an 8 MiB stack and
// waits for it; ends the process with 101 when that fails.
// Why: the build gets the same stack whatever the main thread's limit (ulimit -s), and 101 is the one code of a start that cannot complete.
zorv::shell::Config build_config_on_startup_thread(const zorv::config::BuildOptions& options) {
  std::optional<zorv::shell::Config> config;
  const auto ran = zorv::platform::run_on_thread_with_stack(8u * 1024u * 1024u, [&]() {
    try {
      config = zorv::config::build_configuration(zorv::generated::embedded_assets(), options);
    } catch (const std::exception&) {
      config.reset();
    }
  });
  if (!ran) refuse_start("unable to create thread with 8MiB stack: " + ran.error());
  if (!config) refuse_start("building the generated configuration failed during its creation");
  return std::move(*config);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any library reads them or any thread runs: a relative XDG folder,
  // which the program and the folder check ignore, is ignored by everyone.
  zorv::platform::drop_relative_base_folders();
  // What the program and its children (the web view's processes) create is the user's own.
  zorv::platform::keep_new_files_private();
  // Noted until the event loop takes them, so that none ends a start half done.
  zorv::platform::catch_exit_signals();
  std::vector<std::string> args(argv, argv + argc);
  zorv::config::BuildOptions config_options;
  if (zorv::build::automation) {
    for (const auto& a : args) {
      if (a == "--test-fail-configuration") config_options.fail = true;
    }
  }

  zorv::shell::Builder builder;
  builder.arguments(args).allow_automation(zorv::build::automation).backend(zorv::shell::make_platform_backend());
  builder.facility(zorv::updater::make_updater_facility(zorv::network_lane()));
  builder.process_facility();
  builder.manage(std::make_shared<zorv::UpdateInstallation>());
  builder.on_menu_event(zorv::handle_menu_event);
  builder.single_instance(zorv::handle_second_instance);
  builder.setup(zorv::setup_application);
  builder.invoke_handler(zorv::dispatch_command);
  // adb keeps the user's keys and its log there.
  if (auto adb_folder = zorv::platform::adb_user_dir()) builder.writes_in("adb's folder", "adb 的文件夹", *adb_folder);

  auto config = build_config_on_startup_thread(config_options);

  auto app = builder.build(std::move(config));
  if (!app) refuse_start(std::string(cannot_start) + ": " + app.error());
  // Another instance runs already and has the arguments of this launch.
  if (!*app) return 0;
  const int code = (*app)->run(zorv::handle_run_event);
  // The exit event has been handled: app_exit is in the journal and no adb
  // child is left. Worker threads and the usage sender may still be inside a
  // call (a request half sent, a reply on its way); returning from main would
  // run the libraries' exit-time clean-up (the TLS library frees its locks)
  // under them. Nothing is left to write but buffered standard output, so the
  // process ends here without that clean-up.
  std::fflush(stdout);
  std::_Exit(code);
}
