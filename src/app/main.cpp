// The program's entry: registers the facilities, state and handlers, builds
// the configuration on its own thread, builds the application and runs the
// event loop.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/lanes.hpp"
#include "app/lifecycle.hpp"
#include "app/update_installation.hpp"
#include "build_settings.hpp"
#include "config/configuration.hpp"
#include "platform/exit_signals.hpp"
#include "platform/files.hpp"
#include "platform/thread_with_stack.hpp"
#include "shell/app.hpp"
#include "shell/updater/facility.hpp"

namespace zorv::generated {
const shell::AssetTable& embedded_assets();
}

namespace {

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
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
    std::exit(101);
  }
  if (!config) {
    std::fprintf(stderr, "building the generated configuration failed during its creation\n");
    std::exit(101);
  }
  return std::move(*config);
}

}  // namespace

int main(int argc, char** argv) {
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

  auto config = build_config_on_startup_thread(config_options);

  auto app = builder.build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "无法启动 ZORV助手: %s\n", app.error().c_str());
    return 101;
  }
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
