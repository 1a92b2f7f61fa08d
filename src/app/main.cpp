// The program's entry: registers the facilities, state and handlers, builds
// the configuration on its own thread, builds the application and runs the
// event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "shell/app.hpp"
#include "shell/updater/facility.hpp"

namespace zorv::generated {
const shell::AssetTable& embedded_assets();
}

namespace {

struct ConfigJob {
  zorv::config::BuildOptions options;
  std::optional<zorv::shell::Config> config;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = zorv::config::build_configuration(zorv::generated::embedded_assets(), job->options);
  } catch (const std::exception&) {
    job->config.reset();
  }
  return nullptr;
}

// Builds the configuration on a start-up thread with an 8 MiB stack and
// waits for it; ends the process with 101 when that fails.
// Why: the build gets the same stack whatever the main thread's limit (ulimit -s), and 101 is the one code of a start that cannot complete.
zorv::shell::Config build_config_on_startup_thread(zorv::config::BuildOptions options) {
  ConfigJob job{options, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "building the generated configuration failed during its creation\n");
    std::exit(101);
  }
  return std::move(*job.config);
}

// Runs before the shared libraries' initialisers (the loader calls the
// executable's pre-initialisers first): a signal to end that lands while they
// run is noted instead of killing the process half started.
void catch_exit_signals_before_libraries(int, char**, char**) { zorv::platform::catch_exit_signals_early(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*early_signals)(int, char**, char**) =
    &catch_exit_signals_before_libraries;

}  // namespace

int main(int argc, char** argv) {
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
