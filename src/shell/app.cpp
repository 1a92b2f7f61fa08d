#include "shell/app.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/exit_signals.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/single_instance.hpp"
#include "platform/worker_pool.hpp"
#include "shell/facilities.hpp"
#include "shell/message.hpp"

namespace zorv::shell {

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }
std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string script_safe_json(std::string text) {
  // U+2028 and U+2029 end a line inside a script; escape them in JSON strings.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------

// The surroundings of the calls of one page load. A call may outlive its
// page load and the application itself (a worker still runs it when the page
// reloads or the window goes): its answer then reaches nobody.
class App::Context : public CallContext {
 public:
  Context(std::shared_ptr<Lifeline> lifeline, std::shared_ptr<StateRegistry> states, std::uint64_t page_load,
          std::stop_token abandoned)
      : lifeline_(std::move(lifeline)), states_(std::move(states)), page_load_(page_load),
        abandoned_(std::move(abandoned)) {}

  void answer(const std::string& label, std::uint64_t id, bool ok, std::string json_text) override {
    deliver(label, "window.__ZORV_IPC__&&window.__ZORV_IPC__.__reply(" + std::to_string(id) + "," +
                       (ok ? "true" : "false") + "," + script_safe_json(std::move(json_text)) + ")");
  }
  void send_to_callback(const std::string& label, std::uint64_t callback_id, std::string json_text) override {
    deliver(label, "window.__ZORV_IPC_CALLBACK__&&window.__ZORV_IPC_CALLBACK__(" + std::to_string(callback_id) + "," +
                       script_safe_json(std::move(json_text)) + ")");
  }
  std::shared_ptr<void> find_state(std::type_index type) const override { return states_->find(type); }
  void spawn(std::function<void()> task) override { platform::WorkerPool::shared().post(std::move(task)); }
  FacilityHost* host() override {
    std::lock_guard lock(lifeline_->mutex);
    return lifeline_->app;
  }
  bool with_host(const std::function<void(FacilityHost&)>& use) override {
    std::lock_guard lock(lifeline_->mutex);
    if (lifeline_->app == nullptr) return false;
    use(*lifeline_->app);
    return true;
  }
  std::stop_token abandoned() const override { return abandoned_; }

 private:
  // Evaluates `script` in window `label` on the main thread, if the page
  // load that made the call is still the one shown there.
  void deliver(const std::string& label, std::string script) {
    std::lock_guard lock(lifeline_->mutex);
    if (lifeline_->app == nullptr) return;
    lifeline_->app->post([app = lifeline_->app, label, load = page_load_, script = std::move(script)]() {
      if (app->page_load(label) == load) (void)app->backend_->eval(label, script);
    });
  }

  std::shared_ptr<Lifeline> lifeline_;
  std::shared_ptr<StateRegistry> states_;
  std::uint64_t page_load_;
  std::stop_token abandoned_;
};

// ---------------------------------------------------------------------------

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

std::expected<std::shared_ptr<App>, std::string> Builder::build(Config config) {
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
    auto outcome = platform::InstanceLock::acquire(config.identifier, mine);
    if (!outcome) return std::unexpected("single instance: " + outcome.error());
    if (std::holds_alternative<platform::InstanceLock::HandedOver>(*outcome)) std::exit(0);
    app->instance_ = std::move(std::get<std::unique_ptr<platform::InstanceLock>>(*outcome));
    app->second_instance_ = std::move(second_instance_);
  }

  app->csp_ = policy_with_script_hashes(config.content_security_policy, config.assets);
  app->key_ = platform::random_hex(32);
  app->states_ = states_;
  app->menu_listener_ = std::move(menu_listener_);
  app->setup_ = std::move(setup_);
  app->handler_ = std::move(handler_);
  app->lifeline_ = std::make_shared<App::Lifeline>();
  app->lifeline_->app = app.get();

  std::vector<std::shared_ptr<Facility>> all{make_event_facility(), make_app_facility(), make_window_facility(),
                                             make_resources_facility()};
  if (app->automation_) {
    all.push_back(make_automation_facility());
    for (const auto& op : automation_operations()) config.permissions.allowed.insert(op);
  }
  for (auto& f : facilities_) all.push_back(std::move(f));
  for (auto& f : all) {
    for (auto& op : f->operations()) {
      const std::string full = f->name() + ":" + op.name;
      app->operations_[full] = std::move(op);
    }
  }
  app->facilities_ = std::move(all);
  app->config_ = std::move(config);

  if (!backend_) return std::unexpected(std::string("no window backend"));
  app->backend_ = std::move(backend_);
  BackendOptions options;
  options.app_name = app->config_.product_name;
  options.app_id = app->config_.identifier;
  options.icon_png = app->config_.window_icon_png;
  options.automation = app->automation_;
  if (auto dir = app->app_data_dir()) options.web_data_dir = *dir / "webview";
  if (auto ok = app->backend_->init(*app, options); !ok) return std::unexpected(ok.error());
  for (auto& f : app->facilities_) f->attach(*app);
  return app;
}

// ---------------------------------------------------------------------------

App::~App() {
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

std::expected<std::filesystem::path, std::string> App::app_data_dir() const {
  if (config_.app_data_dir_override) return std::filesystem::path(*config_.app_data_dir_override);
  auto dir = platform::user_data_dir();
  if (!dir) return std::unexpected(std::string("the application data folder is not available"));
  return *dir / config_.identifier;
}

std::expected<void, std::string> App::set_menu(const Menu& menu) { return backend_->set_app_menu(menu); }

bool App::has_window(const std::string& label) const {
  for (const auto& l : backend_->window_labels()) {
    if (l == label) return true;
  }
  return false;
}

std::expected<void, std::string> App::focus_window(const std::string& label) { return backend_->focus_window(label); }
std::optional<WindowInfo> App::window_info(const std::string& label) const { return backend_->window_info(label); }
std::vector<std::string> App::window_labels() const { return backend_->window_labels(); }
nlohmann::json App::menu_snapshot(const std::string& label) const { return backend_->menu_snapshot(label); }
bool App::activate_menu_item(const std::string& label, const std::vector<std::string>& path) {
  return backend_->activate_menu_item(label, path);
}

std::uint64_t App::add_listener(const std::string& label, const std::string& event, std::uint64_t handler) {
  std::lock_guard lock(listeners_mutex_);
  const auto id = next_listener_++;
  listeners_[id] = Listener{label, event, handler};
  return id;
}

bool App::remove_listener(const std::string& label, const std::string& event, std::uint64_t event_id) {
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(event_id);
  if (it == listeners_.end() || it->second.label != label || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

void App::deliver_listeners(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  std::vector<std::pair<std::uint64_t, Listener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, l] : listeners_) {
      if (l.event == event && (label.empty() || l.label == label)) targets.emplace_back(id, l);
    }
  }
  for (const auto& [id, l] : targets) {
    nlohmann::json message = {{"event", event}, {"id", id}, {"payload", payload}};
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)backend_->eval(l.label, "window.__ZORV_IPC_CALLBACK__&&window.__ZORV_IPC_CALLBACK__(" +
                                      std::to_string(l.handler) + "," + script_safe_json(text) + ")");
  }
}

std::expected<void, std::string> App::emit_to(const std::string& label, const std::string& event,
                                              const nlohmann::json& payload) {
  if (label.empty()) return std::unexpected(std::string("no target label"));
  post([this, label, event, payload]() { deliver_listeners(label, event, payload); });
  return {};
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  post([this, event, payload]() { deliver_listeners("", event, payload); });
}

void App::post(std::function<void()> task) {
  backend_->post([lifeline = lifeline_, task = std::move(task)]() {
    std::lock_guard lock(lifeline->mutex);
    if (lifeline->app != nullptr) task();
  });
}
void App::spawn(std::function<void()> task) { platform::WorkerPool::shared().post(std::move(task)); }

void App::request_restart() {
  restart_ = true;
  post([this]() { backend_->quit(); });
}

void App::exit() {
  post([this]() { backend_->quit(); });
}

void App::watch_second_instance() {
  if (!instance_) return;
  const int fd = instance_->fd();
  platform::InstanceLock* lock = instance_.get();
  std::weak_ptr<App> weak = weak_from_this();
  std::thread([fd, lock, weak]() {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 200);
      auto self = weak.lock();
      if (!self || self->restart_ || r < 0 || (p.revents & POLLNVAL) != 0) return;
      if (r == 0) continue;
      if (auto handover = lock->accept_one()) {
        self->post([weak, h = std::move(*handover)]() {
          if (auto app = weak.lock(); app && app->second_instance_) (*app->second_instance_)(*app, h.args, h.cwd);
        });
      }
    }
  }).detach();
}

int App::run(RunCallback callback) {
  run_callback_ = std::move(callback);
  watch_second_instance();
  backend_->run();
  if (run_callback_) run_callback_(*this, RunEvent::exit);
  // The exit is handled: a signal from here on ends the process at once, and
  // one that came already wins over a restart asked for just before it.
  if (restart_ && !platform::end_process_at_exit_signal()) {
    if (instance_) instance_->release();
    const std::string err = platform::exec_self(argv_);
    std::fprintf(stderr, "restart failed: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------

void App::on_ready() {
  if (ready_) return;
  ready_ = true;
  for (const auto& w : config_.windows) {
    const std::string url = std::string(page_origin) + "/" + (w.url.starts_with("/") ? w.url.substr(1) : w.url);
    if (auto ok = backend_->create_window(w, url, bridge_script()); !ok) {
      std::fprintf(stderr, "error while creating window `%s`: %s\n", w.label.c_str(), ok.error().c_str());
      std::exit(1);
    }
  }
  if (setup_) {
    if (auto ok = setup_(*this); !ok) {
      std::fprintf(stderr, "error while running the setup hook: %s\n", ok.error().c_str());
      std::exit(1);
    }
  }
  if (run_callback_) run_callback_(*this, RunEvent::ready);
}

void App::on_menu_event(const std::string& id) {
  if (menu_listener_) menu_listener_(*this, id);
}

std::uint64_t App::page_load(const std::string& label) const {
  const auto it = page_loads_.find(label);
  return it == page_loads_.end() ? 0 : it->second;
}

void App::on_page_load(const std::string& label) {
  ++page_loads_[label];
  // The calls of the page that went are abandoned.
  auto& stop = load_stops_[label];
  stop.request_stop();
  stop = std::stop_source();
  std::lock_guard lock(listeners_mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    it = it->second.label == label ? listeners_.erase(it) : std::next(it);
  }
}

AssetResponse App::on_asset_request(const std::string& path) { return serve_asset(config_.assets, path, csp_); }

void App::on_message(const std::string& label, const std::string& page_uri, const std::string& text) {
  auto message = read_bridge_message(text, key_);
  if (std::holds_alternative<DroppedMessage>(message)) return;
  auto context = std::make_shared<Context>(lifeline_, states_, page_load(label), load_stops_[label].get_token());
  if (const auto* refused = std::get_if<RefusedMessage>(&message)) {
    Call(context, refused->cmd, nlohmann::json::object(), label, refused->id).reject(refused->rejection);
    return;
  }
  auto& read = std::get<BridgeMessage>(message);
  const Call call(std::move(context), std::move(read.cmd), std::move(read.args), label, read.id);
  route(call, is_own_page(page_uri));
}

namespace {

bool label_matches(const std::string& pattern, const std::string& label) {
  // Glob with '*' only.
  std::size_t p = 0, l = 0, star = std::string::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

void App::route(const Call& call, bool local) {
  const auto& name = call.name();
  const auto& perms = config_.permissions;
  const bool granted_window = [&] {
    for (const auto& w : perms.grant.windows) {
      if (label_matches(w, call.window_label())) return true;
    }
    return false;
  }();
  const bool grant_matches = granted_window && (local || !perms.grant.local_only);

  if (name.find(':') == std::string::npos) {
    const bool pass = local && (!perms.check_own_commands || (grant_matches && perms.allowed.contains(name) &&
                                                              !perms.denied.contains(name)));
    if (!pass) {
      call.reject(not_allowed_message(name));
      return;
    }
    if (!handler_ || !handler_(call)) call.reject(not_found_message(name));
    return;
  }

  if (perms.denied.contains(name) || !perms.allowed.contains(name) || !grant_matches) {
    call.reject(not_allowed_message(name));
    return;
  }
  const auto op = operations_.find(name);
  if (op == operations_.end()) {
    call.reject(not_found_message(name));
    return;
  }
  if (op->second.async) {
    call.spawn(op->second.run);
  } else {
    op->second.run(call);
  }
}

std::string App::bridge_script() const {
  // Everything the bridge calls is taken here, before any script of the page
  // runs: page code that later replaces a global or a method sees at most the
  // arguments it passes itself, never the run key. The key is only ever
  // joined into the message text by string concatenation.
  return R"JS((function () {
  "use strict";
  if (window.__ZORV_IPC__) return;
  var key = ")JS" + key_ + R"JS(";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.zorv;
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var post = port && typeof port.postMessage === "function" ? uncurry(port.postMessage) : null;
  var stringify = JSON.stringify;
  var toText = String;
  var indexOf = uncurry(String.prototype.indexOf);
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var slice = uncurry(String.prototype.slice);
  var mapGet = uncurry(Map.prototype.get);
  var mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var PromiseType = Promise;
  var TypeErrorType = TypeError;
  var defineProperty = Object.defineProperty;
  var pending = new Map();
  // The ids of this page load start at a random point, so that an answer
  // meant for an earlier load of the page never matches a call of this one.
  var seed = new Uint32Array(2);
  window.crypto.getRandomValues(seed);
  var next = (seed[0] % 1048576) * 4294967296 + seed[1] + 1;
  // JSON.stringify writes a lone UTF-16 surrogate as an escape (a proper pair
  // stays as it is); the program reads Unicode text only, so the escape goes
  // as U+FFFD, the way a browser passes such a string on.
  function wellFormed(text) {
    var out = "", from = 0, i = indexOf(text, "\\", 0);
    while (i >= 0) {
      var c = charCodeAt(text, i + 3);
      if (charCodeAt(text, i + 1) === 117 && charCodeAt(text, i + 2) === 100 &&
          ((c >= 56 && c <= 57) || (c >= 97 && c <= 102))) {
        out += slice(text, from, i) + "\\ufffd";
        from = i + 6;
        i = indexOf(text, "\\", from);
      } else {
        i = indexOf(text, "\\", i + 2);
      }
    }
    return from === 0 ? text : out + slice(text, from);
  }
  var ipc = {
    invoke: function (cmd, args) {
      return new PromiseType(function (resolve, reject) {
        var id = next++;
        var text;
        try {
          if (!post) throw new TypeErrorType("the desktop program's message handler is missing");
          var body = stringify(args === undefined ? {} : args);
          text = '{"key":"' + key + '","id":' + id + ',"cmd":' + wellFormed(stringify(toText(cmd))) +
                 (body === undefined ? "" : ',"args":' + wellFormed(body)) + "}";
        } catch (e) {
          reject(e);
          return;
        }
        mapSet(pending, id, { resolve: resolve, reject: reject });
        try {
          post(port, text);
        } catch (e) {
          mapDelete(pending, id);
          reject(e);
        }
      });
    },
    __reply: function (id, ok, value) {
      var p = mapGet(pending, id);
      if (!p) return;
      mapDelete(pending, id);
      if (ok) p.resolve(value); else p.reject(value);
    }
  };
  defineProperty(window, "__ZORV_DESKTOP__", { value: true, enumerable: false, configurable: false, writable: false });
  defineProperty(window, "__ZORV_IPC__", { value: ipc, enumerable: false, configurable: false, writable: false });
})();
)JS";
}

}  // namespace zorv::shell
