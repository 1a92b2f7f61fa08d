/*
 * Ties the window backend, the page bridge, the router and the event listeners together. run()
 * hands control to the backend's loop and, once that ends, reports the exit or replaces the
 * process for a restart. on_ready() creates the configured windows before the setup hook and the
 * ready event, and on_message() turns a page's text into a call for the router. Events and later
 * launches reach the loop through post(), whose tasks run only while the App exists.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <thread>

#include "platform/exit_signals.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "shell/call_context.hpp"

namespace zorv::shell {

App::~App() {
  // Running calls are told to stop first. Taking the lifeline's mutex then waits for a posted task
  // that is running on another thread, and the null pointer turns the tasks still queued into
  // no-ops.
  for (auto& [label, stop] : load_stops_) stop.request_stop();
  if (!lifeline_) return;
  std::lock_guard lock(lifeline_->mutex);
  lifeline_->app = nullptr;
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  auto dir = platform::executable_dir();
  if (!dir) return std::unexpected(std::string("the executable's folder is not available"));
  return *dir;
}

std::expected<std::filesystem::path, std::string> App::app_data_dir() const { return data_dir_of(config_); }

std::expected<std::filesystem::path, std::string> data_dir_of(const Config& config) {
  // An override is used as it stands; only the user's data folder gets the identifier appended, so
  // "/data" with "app.id" gives "/data/app.id".
  if (config.app_data_dir_override) return std::filesystem::path(*config.app_data_dir_override);
  auto dir = platform::user_data_dir();
  if (!dir) return std::unexpected(std::string("the application data folder is not available"));
  return *dir / config.identifier;
}

std::expected<void, std::string> App::set_menu(const Menu& menu) { return backend_->set_app_menu(menu); }

bool App::has_window(const std::string& label) const {
  for (const auto& l : backend_->window_labels()) {
    if (l == label) return true;
  }
  return false;
}

std::expected<void, std::string> App::focus_window(const std::string& label) {
  // launch_ is set only while a later launch is being handled. The first focus uses it up, even
  // when it fails, and further ones are plain focus requests.
  if (!launch_ || launch_->empty()) return backend_->focus_window(label);
  auto focused = backend_->focus_window_for_launch(label, *launch_);
  launch_.reset();  // the notification is complete
  return focused;
}
std::optional<WindowInfo> App::window_info(const std::string& label) const { return backend_->window_info(label); }
std::vector<std::string> App::window_labels() const { return backend_->window_labels(); }
nlohmann::json App::menu_snapshot(const std::string& label) const {
  const auto* menus = backend_->menu_automation();
  return menus != nullptr ? menus->menu_snapshot(label) : nlohmann::json::array();
}
bool App::activate_menu_item(const std::string& label, const std::vector<std::string>& path) {
  auto* menus = backend_->menu_automation();
  return menus != nullptr && menus->activate_menu_item(label, path);
}

std::uint64_t App::add_listener(const std::string& label, const std::string& event, std::uint64_t handler) {
  return listeners_.add(label, event, handler);
}

bool App::remove_listener(const std::string& label, const std::string& event, std::uint64_t event_id) {
  return listeners_.remove(label, event, event_id);
}

void App::deliver_listeners(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  for (const auto& d : listeners_.deliveries(label, event, payload)) (void)backend_->eval(d.label, d.script);
}

std::expected<void, std::string> App::emit_to(const std::string& label, const std::string& event,
                                              const nlohmann::json& payload) {
  // The empty label is what emit() passes to deliver_listeners(), so it is refused here. Success
  // means only that the delivery was queued.
  if (label.empty()) return std::unexpected(std::string("no target label"));
  post([this, label, event, payload]() { deliver_listeners(label, event, payload); });
  return {};
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  post([this, event, payload]() { deliver_listeners("", event, payload); });
}

void App::post(std::function<void()> task) {
  // The task holds its own copy of the lifeline, so the check works after the App is gone. The
  // mutex stays locked while the task runs, which keeps a `this` captured in it valid to its end.
  backend_->post([lifeline = lifeline_, task = std::move(task)]() {
    std::lock_guard lock(lifeline->mutex);
    if (lifeline->app != nullptr) task();
  });
}

void App::request_restart() {
  // Set before the quit is queued, so that run() finds it when the loop ends.
  restart_ = true;
  post([this]() { backend_->quit(); });
}

void App::watch_second_instance() {
  if (!instance_) return;
  // A weak reference, so that the watch does not keep the App alive.
  std::weak_ptr<App> weak = weak_from_this();
  backend_->watch(instance_->fd(), [weak]() {
    auto self = weak.lock();
    if (!self || self->restart_) return false;
    // A later launch has connected. Its handover is read off the main thread
    // (a launch may be slow to send it), and the watch resumes once it is read.
    std::thread([self = std::move(self)]() {
      auto handover = self->instance_->accept_one();
      self->post([weak = std::weak_ptr<App>(self), handover = std::move(handover)]() {
        auto app = weak.lock();
        if (!app) return;
        if (handover && app->second_instance_) {
          // Set before the callback, so that a focus_window() call in it can pass the notification
          // on; that call resets launch_, and nothing is then left to complete below.
          app->launch_ = LaunchStartup{handover->startup_id, handover->activation_token};
          (*app->second_instance_)(*app, handover->args, handover->cwd);
          // The launcher waits for its notification to end, whatever the
          // callback did with the window.
          if (app->launch_ && !app->launch_->empty()) app->backend_->complete_launch(*app->launch_);
          app->launch_.reset();
        }
        // Also reached when no valid handover came, or one bad connection would end the watch for
        // good.
        app->watch_second_instance();
      });
    }).detach();
    return false;
  });
}

int App::run(RunCallback callback) {
  run_callback_ = std::move(callback);
  watch_second_instance();
  backend_->run();
  // A start that failed has neither a ready nor an exit event.
  if (start_failed_) return failed_start_exit_code;
  if (run_callback_) run_callback_(*this, RunEvent::exit);
  // The exit is handled: a signal from here on ends the process at once, and
  // one that came already wins over a restart asked for just before it.
  if (restart_ && !platform::end_process_at_exit_signal()) {
    // Released first so that the fresh start can become the running instance. If the exec fails,
    // the lock is not taken back and the process ends with 1.
    if (instance_) instance_->release();
    const std::string err = platform::exec_self(argv_);
    std::fprintf(stderr, "restart failed: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

void App::end_failed_start() {
  start_failed_ = true;
  backend_->quit();
}

void App::on_ready() {
  // The flag is set before any work, so a second call does nothing, even after a failed start.
  if (ready_) return;
  ready_ = true;
  for (const auto& w : config_.windows) {
    // One leading slash is dropped, so "/index.html" and "index.html" give the same address, and
    // an empty url gives the origin's root.
    const std::string url = std::string(page_origin) + "/" + (w.url.starts_with("/") ? w.url.substr(1) : w.url);
    if (auto ok = backend_->create_window(w, url, bridge_->script()); !ok) {
      std::fprintf(stderr, "error while creating window `%s`: %s\n", w.label.c_str(), ok.error().c_str());
      end_failed_start();
      return;
    }
  }
  if (setup_) {
    if (auto ok = setup_(*this); !ok) {
      std::fprintf(stderr, "error while running the setup hook: %s\n", ok.error().c_str());
      end_failed_start();
      return;
    }
  }
  if (run_callback_) run_callback_(*this, RunEvent::ready);
}

void App::on_menu_event(const std::string& id) {
  if (menu_listener_) menu_listener_(*this, id);
}

std::uint64_t App::page_load(const std::string& label) const {
  const auto it = page_loads_.find(label);
  // 0 stands for a label that has loaded no page yet; on_page_load() counts from 1.
  return it == page_loads_.end() ? 0 : it->second;
}

void App::on_page_load(const std::string& label) {
  ++page_loads_[label];
  // The calls of the page that went are abandoned.
  auto& stop = load_stops_[label];
  stop.request_stop();
  // A stop cannot be taken back, so the new page gets a fresh source, while tokens from the old
  // one stay stopped.
  stop = std::stop_source();
  listeners_.clear(label);
}

void App::on_message(const std::string& label, const std::string& page_uri, const std::string& text) {
  auto message = bridge_->read(text);
  if (std::holds_alternative<DroppedMessage>(message)) return;
  // The context carries the load number and stop token current at this moment, which ties the call
  // to the page that sent it: the label's next page load stops it.
  auto context = std::make_shared<Context>(lifeline_, states_, page_load(label), load_stops_[label].get_token());
  if (const auto* refused = std::get_if<RefusedMessage>(&message)) {
    // A refused message still has an id, so its call is rejected with the reason; a dropped one
    // gets no answer.
    Call(context, refused->cmd, nlohmann::json::object(), label, refused->id).reject(refused->rejection);
    return;
  }
  auto& read = std::get<BridgeMessage>(message);
  const Call call(std::move(context), std::move(read.cmd), std::move(read.args), label, read.id);
  router_->route(call, is_own_page(page_uri));
}

AssetResponse App::on_asset_request(const std::string& path) { return serve_asset(config_.assets, path, csp_); }
bool App::is_page(const std::string& path) const { return is_page_document(config_.assets, path); }

}  // namespace zorv::shell
