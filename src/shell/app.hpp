// The application: built once from a Builder and the configuration, then it
// runs the event loop on the main thread until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/user_folders.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/call.hpp"
#include "shell/config.hpp"
#include "shell/facility.hpp"
#include "shell/facility_host.hpp"
#include "shell/listeners.hpp"
#include "shell/menu.hpp"
#include "shell/resources.hpp"
#include "shell/router.hpp"
#include "shell/state_registry.hpp"

namespace zorv::platform {
class InstanceLock;
}

namespace zorv::shell {

enum class RunEvent { ready, exit };

// The exit code of a start whose window or setup hook failed.
inline constexpr int failed_start_exit_code = 1;

class App;
// The application data folder that `config` gives: the per-user data folder
// joined with the identifier, unless the configuration names another.
std::expected<std::filesystem::path, std::string> data_dir_of(const Config& config);
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using MenuListener = std::function<void(App&, const std::string& id)>;
using SecondInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using RunCallback = std::function<void(App&, RunEvent)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // A facility's operations become callable as "<name>:<operation>"; a later
  // facility of the same name replaces operations of the same name.
  Builder& facility(std::shared_ptr<Facility> facility);
  // `process:restart`.
  Builder& process_facility();
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_->manage<T>(std::move(value));
    return *this;
  }
  Builder& on_menu_event(MenuListener listener);
  // One running instance per identifier; a later launch hands over and exits 0.
  Builder& single_instance(SecondInstanceCallback callback);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // The process's arguments (argv[0] first), used for restarts and automation.
  Builder& arguments(std::vector<std::string> argv);
  // Whether the `--automation` argument may start a WebDriver session (test
  // builds); otherwise the argument is ignored.
  Builder& allow_automation(bool allowed);
  // The window system (make_platform_backend(), or a test's own).
  Builder& backend(std::unique_ptr<Backend> backend);
  // A folder that the program, or a program it runs, writes in, besides the
  // data folder and the cache folder, named in a refusal as `what` ("adb's
  // folder"), or `what_zh` in Chinese: like those, it must be the user's own
  // before the start goes on.
  Builder& writes_in(std::string what, std::string what_zh, std::filesystem::path folder);

  // A launch that hands over to a running instance gets no application (a
  // null pointer): the process then ends with exit code 0.
  std::expected<std::shared_ptr<App>, std::string> build(Config config);

 private:
  friend class App;
  std::vector<std::shared_ptr<Facility>> facilities_;
  std::shared_ptr<StateRegistry> states_;
  MenuListener menu_listener_;
  std::optional<SecondInstanceCallback> second_instance_;
  SetupHook setup_;
  CommandHandler handler_;
  std::vector<std::string> argv_;
  std::unique_ptr<Backend> backend_;
  bool automation_allowed_ = false;
  std::vector<platform::FolderToWrite> written_folders_;
};

class App : public BackendHost, public FacilityHost, public std::enable_shared_from_this<App> {
 public:
  ~App() override;

  const Config& config() const override { return config_; }
  bool automation() const { return automation_; }

  // The folder of the executable.
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  // The per-user data folder joined with the identifier.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_->manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_->get<T>();
  }
  StateRegistry& states() { return *states_; }
  ResourceTable& resources() override { return resources_; }

  std::expected<void, std::string> set_menu(const Menu& menu);
  bool has_window(const std::string& label) const;
  // Within the second-instance callback, the window comes forward with the
  // later launch's startup notification, which is completed in any case.
  std::expected<void, std::string> focus_window(const std::string& label);
  std::optional<WindowInfo> window_info(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Backend& backend() { return *backend_; }
  nlohmann::json menu_snapshot(const std::string& label) const override;
  bool activate_menu_item(const std::string& label, const std::vector<std::string>& path) override;

  // Delivers `event` with `payload` to the page listeners of window `label`.
  // Callable from any thread (delivery happens on the main thread).
  std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                           const nlohmann::json& payload) override;
  // Delivers to the listeners of every window.
  void emit(const std::string& event, const nlohmann::json& payload) override;
  std::uint64_t add_listener(const std::string& label, const std::string& event, std::uint64_t handler) override;
  bool remove_listener(const std::string& label, const std::string& event, std::uint64_t event_id) override;

  // Runs `task` on the main thread (from any thread); a task that comes due
  // after the application is gone is dropped.
  void post(std::function<void()> task);

  // Ends the event loop; the exit event follows, then the program starts again.
  void request_restart() override;

  // Runs the event loop on this (the main) thread; returns the exit code:
  // failed_start_exit_code when a window or the setup hook failed at the
  // start, else 0 (1 when a restart could not start the program again).
  int run(RunCallback callback);

  // BackendHost
  void on_ready() override;
  void on_message(const std::string& window_label, const std::string& page_uri, const std::string& text) override;
  void on_menu_event(const std::string& id) override;
  void on_page_load(const std::string& window_label) override;
  AssetResponse on_asset_request(const std::string& path) override;
  bool is_page(const std::string& path) const override;

  // The page's bridge (its run key and script) and where its calls go.
  const Bridge& bridge() const { return *bridge_; }
  const Router& router() const { return *router_; }
  // The number of the document window `label` shows: it goes up with every
  // new document, and answers meant for an earlier one are dropped.
  std::uint64_t page_load(const std::string& label) const;

 private:
  friend class Builder;
  App() = default;
  class Context;
  // What outlives the application for the calls still running: whether it
  // is there. Workers take the mutex while they use the application; the
  // destructor takes it to say that it is gone.
  struct Lifeline {
    std::recursive_mutex mutex;
    App* app = nullptr;
  };

  // Ends the event loop of a start that went wrong.
  void end_failed_start();
  void deliver_listeners(const std::string& label, const std::string& event, const nlohmann::json& payload);
  // The event loop watches the instance's socket for a later launch; the
  // watch pauses while one launch's handover is read.
  void watch_second_instance();

  Config config_;
  std::string csp_;
  std::optional<Bridge> bridge_;
  bool automation_ = false;
  std::vector<std::string> argv_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  ResourceTable resources_;
  MenuListener menu_listener_;
  std::optional<SecondInstanceCallback> second_instance_;
  SetupHook setup_;
  std::vector<std::shared_ptr<Facility>> facilities_;
  std::optional<Router> router_;
  std::shared_ptr<Lifeline> lifeline_;
  std::map<std::string, std::uint64_t> page_loads_;  // main thread only
  std::map<std::string, std::stop_source> load_stops_;  // main thread only
  std::unique_ptr<platform::InstanceLock> instance_;
  std::optional<LaunchStartup> launch_;  // main thread only: the later launch being handed over
  RunCallback run_callback_;
  bool ready_ = false;
  bool start_failed_ = false;  // main thread only
  std::atomic<bool> restart_{false};
  Listeners listeners_;
};

}  // namespace zorv::shell
