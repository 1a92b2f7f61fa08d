#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/single_instance.hpp"
#include "platform/startup_notification.hpp"
#include "platform/user_folders.hpp"
#include "shell/app.hpp"
#include "shell/facilities.hpp"

namespace zorv::shell {

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::facility(std::shared_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}
Builder& Builder::process_facility() { return facility(make_process_facility()); }
Builder& Builder::on_menu_event(MenuListener listener) {
  menu_listener_ = std::move(listener);
  return *this;
}
Builder& Builder::single_instance(SecondInstanceCallback callback) {
  second_instance_ = std::move(callback);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::arguments(std::vector<std::string> argv) {
  argv_ = std::move(argv);
  return *this;
}
Builder& Builder::allow_automation(bool allowed) {
  automation_allowed_ = allowed;
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}
Builder& Builder::writes_in(std::string what, std::string what_zh, std::filesystem::path folder) {
  written_folders_.push_back({std::move(what), std::move(what_zh), std::move(folder)});
  return *this;
}

std::expected<std::shared_ptr<App>, std::string> Builder::build(Config config) {
  const auto data_dir = data_dir_of(config);
  // Before anything is created or written: a run as another user with this
  // user's environment (root through `sudo -E`) would make the user's folders
  // its own. Every folder the program writes in (fontconfig's and the web
  // engine's caches among them) is the user's own, and the data folder and
  // what it holds are made private. A cache folder shared by everyone gives
  // way to a folder of the program's own in it. XDG_CACHE_HOME then names the
  // cache folder as checked: the window backend, not started yet, and its
  // libraries read it (the graphics library would go by the user database's
  // home otherwise, not by HOME).
  std::vector<platform::FolderToWrite> folders;
  if (auto cache = platform::user_cache_dir()) {
    folders.push_back({"cache folder", "缓存文件夹", *cache, config.identifier + ".cache", "XDG_CACHE_HOME"});
  }
  folders.insert(folders.end(), written_folders_.begin(), written_folders_.end());
  if (auto claimed = platform::claim_user_folders(data_dir ? std::optional(*data_dir) : std::nullopt, folders);
      !claimed) {
    return std::unexpected(claimed.error());
  }
  std::shared_ptr<App> app(new App());
  app->argv_ = argv_;
  app->automation_ = false;
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    if (argv_[i] == "--automation") app->automation_ = automation_allowed_;
  }

  if (second_instance_) {
    platform::Handover mine;
    mine.args = argv_;
    std::error_code ec;
    mine.cwd = std::filesystem::current_path(ec).string();
    // The launcher's startup notification, which the running instance
    // completes when it brings its window forward.
    auto notification = platform::startup_notification_of_this_launch();
    mine.startup_id = std::move(notification.startup_id);
    mine.activation_token = std::move(notification.activation_token);
    auto outcome = platform::InstanceLock::acquire(config.identifier, mine);
    if (!outcome) return std::unexpected("single instance: " + outcome.error());
    if (std::holds_alternative<platform::InstanceLock::HandedOver>(*outcome)) return std::shared_ptr<App>();
    if (const auto* none = std::get_if<platform::InstanceLock::Unavailable>(&*outcome)) {
      // A folder someone else made never keeps the program from starting.
      std::fprintf(stderr, "starting without the single-instance check: %s\n", none->why.c_str());
    } else {
      app->instance_ = std::move(std::get<std::unique_ptr<platform::InstanceLock>>(*outcome));
      app->second_instance_ = std::move(second_instance_);
    }
  }

  app->csp_ = policy_with_script_hashes(config.content_security_policy, config.assets);
  app->bridge_.emplace(platform::random_hex(32));
  app->states_ = states_;
  app->menu_listener_ = std::move(menu_listener_);
  app->setup_ = std::move(setup_);
  app->lifeline_ = std::make_shared<App::Lifeline>();
  app->lifeline_->app = app.get();

  std::vector<std::shared_ptr<Facility>> all{make_event_facility(), make_app_facility(), make_window_facility(),
                                             make_resources_facility()};
  if (app->automation_) {
    all.push_back(make_automation_facility());
    for (const auto& op : automation_operations()) config.permissions.allowed.insert(op);
  }
  for (auto& f : facilities_) all.push_back(std::move(f));
  std::map<std::string, FacilityOperation> operations;
  for (auto& f : all) {
    for (auto& op : f->operations()) {
      const std::string full = f->name() + ":" + op.name;
      operations[full] = std::move(op);
    }
  }
  app->router_.emplace(config.permissions, std::move(operations), std::move(handler_));
  app->facilities_ = std::move(all);
  app->config_ = std::move(config);

  if (!backend_) return std::unexpected(std::string("no window backend"));
  app->backend_ = std::move(backend_);
  BackendOptions options;
  options.app_name = app->config_.product_name;
  options.app_id = app->config_.identifier;
  options.icon_png = app->config_.window_icon_png;
  options.automation = app->automation_;
  if (data_dir) options.web_data_dir = *data_dir / "webview";
  if (app->instance_) options.instance_dir = app->instance_->folder();
  if (auto ok = app->backend_->init(*app, options); !ok) return std::unexpected(ok.error());
  for (auto& f : app->facilities_) f->attach(*app);
  return app;
}

}  // namespace zorv::shell
