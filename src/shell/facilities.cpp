/*
 * Builds the shell's built-in groups of page operations, each as a list of named functions held by
 * one small Facility class. The operations are synchronous: they check their arguments, fetch the
 * host from the call, act on it and answer before they return. Nothing here keeps the host between
 * calls, because it can be null, and each operation decides what its absence means: a rejection
 * where a result is needed, a plain success where there is nothing left to do. A rejection must be
 * followed by a return, since only the first answer counts.
 */
#include "shell/facilities.hpp"

#include "shell/facility_host.hpp"

namespace zorv::shell {

namespace {

using nlohmann::json;

// Serves every factory below, so a new group needs only a name and a list. operations() hands out
// a copy and leaves the stored list intact, and attach keeps its empty default because the
// operations reach the host through the call.
class SimpleFacility : public Facility {
 public:
  SimpleFacility(std::string name, std::vector<FacilityOperation> ops) : name_(std::move(name)), ops_(std::move(ops)) {}
  std::string name() const override { return name_; }
  std::vector<FacilityOperation> operations() override { return ops_; }

 private:
  std::string name_;
  std::vector<FacilityOperation> ops_;
};

// The false marks the operation as not async, which is what permits its body to use call.host(),
// meant for the main thread.
FacilityOperation sync_op(std::string name, std::function<void(const Call&)> run) {
  return FacilityOperation{std::move(name), false, std::move(run)};
}

// Compares against ASCII ranges, so the result does not depend on the locale. For example,
// "job:done/2" passes, while "job.done", a name with a space and the empty name fail.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The event name argument, checked.
std::optional<std::string> event_arg(const Call& call) {
  // An empty result means the call has already been rejected here, so callers just return without
  // answering again.
  auto event = call.arg<std::string>("event");
  if (!event) {
    call.reject(event.error());
    return std::nullopt;
  }
  if (!valid_event_name(*event)) {
    call.reject(argument_message(call.name(), "event",
                                 "event names may only hold letters, digits, '-', '/', ':' and '_'"));
    return std::nullopt;
  }
  return *event;
}

// A target given as a label text or as an object with a `label`.
std::optional<std::string> target_label(const json& target) {
  // Both "main" and {"label": "main"} give main. Anything else gives nothing and, unlike
  // event_arg, leaves the rejection to the caller.
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    if (const auto l = target.find("label"); l != target.end() && l->is_string()) return l->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Facility> make_event_facility() {
  std::vector<FacilityOperation> ops;
  ops.push_back(sync_op("listen", [](const Call& call) {
    auto event = event_arg(call);
    if (!event) return;
    auto handler = call.arg<std::uint64_t>("handler");
    if (!handler) return call.reject(handler.error());
    FacilityHost* host = call.host();
    // Listening must hand back the value from add_listener, so without a host there is no
    // meaningful success to report.
    if (host == nullptr) return call.reject(json("no application"));
    call.resolve(host->add_listener(call.window_label(), *event, *handler));
  }));
  ops.push_back(sync_op("unlisten", [](const Call& call) {
    auto event = event_arg(call);
    if (!event) return;
    auto id = call.arg<std::uint64_t>("eventId");
    if (!id) return call.reject(id.error());
    // Without a host there is no listener to remove, so the call still succeeds with null.
    if (FacilityHost* host = call.host()) host->remove_listener(call.window_label(), *event, *id);
    call.resolve(nullptr);
  }));
  ops.push_back(sync_op("emit", [](const Call& call) {
    auto event = event_arg(call);
    if (!event) return;
    // A missing payload becomes JSON null. value() throws on anything but an object; event_arg has
    // found a key in the arguments by now, which proves they are one.
    const auto payload = call.args().value("payload", json());
    if (FacilityHost* host = call.host()) host->emit(*event, payload);
    call.resolve(nullptr);
  }));
  ops.push_back(sync_op("emit_to", [](const Call& call) {
    auto event = event_arg(call);
    if (!event) return;
    // Asking for json accepts any present value, even null, so only a missing key is rejected here
    // and target_label judges the form.
    auto target = call.arg<json>("target");
    if (!target) return call.reject(target.error());
    auto label = target_label(*target);
    if (!label) return call.reject(argument_message(call.name(), "target", "expected a window label"));
    const auto payload = call.args().value("payload", json());
    if (FacilityHost* host = call.host()) (void)host->emit_to(*label, *event, payload);
    call.resolve(nullptr);
  }));
  return std::make_shared<SimpleFacility>("event", std::move(ops));
}

std::shared_ptr<Facility> make_process_facility() {
  std::vector<FacilityOperation> ops;
  ops.push_back(sync_op("restart", [](const Call& call) {
    FacilityHost* host = call.host();
    if (host == nullptr) return call.reject(json("no application"));
    // The answer is handed over before the restart is requested; in the other order the
    // application could begin to end with the page's promise still open.
    call.resolve(nullptr);
    host->request_restart();
  }));
  return std::make_shared<SimpleFacility>("process", std::move(ops));
}

std::shared_ptr<Facility> make_app_facility() {
  // The pointer to member lets one body serve all three operations. The configuration is read when
  // the call arrives, not when the facility is built.
  auto field = [](std::string name, std::string Config::*member) {
    return sync_op(std::move(name), [member](const Call& call) {
      FacilityHost* host = call.host();
      if (host == nullptr) return call.reject(json("no application"));
      call.resolve(host->config().*member);
    });
  };
  std::vector<FacilityOperation> ops;
  ops.push_back(field("version", &Config::version));
  ops.push_back(field("name", &Config::product_name));
  ops.push_back(field("identifier", &Config::identifier));
  return std::make_shared<SimpleFacility>("app", std::move(ops));
}

std::shared_ptr<Facility> make_window_facility() {
  // Every operation reads the calling window, or the one named by `label`.
  auto read = [](std::string name, std::function<json(const WindowInfo&)> pick) {
    return sync_op(std::move(name), [pick](const Call& call) {
      FacilityHost* host = call.host();
      if (host == nullptr) return call.reject(json("no application"));
      std::string label = call.window_label();
      // find() gives end() for arguments that are not an object, so such a call falls back to its
      // own window. A label that is present but not a string, null included, is rejected rather
      // than ignored.
      if (const auto l = call.args().find("label"); l != call.args().end()) {
        if (!l->is_string()) return call.reject(argument_message(call.name(), "label", "expected a string"));
        label = l->get<std::string>();
      }
      // The lookup happens on each call, so pick sees the window's present state and runs only
      // when the window was found.
      auto info = host->window_info(label);
      if (!info) return call.reject(json("window not found"));
      call.resolve(pick(*info));
    });
  };
  std::vector<FacilityOperation> ops;
  ops.push_back(read("title", [](const WindowInfo& i) { return json(i.title); }));
  ops.push_back(read("inner_size", [](const WindowInfo& i) {
    return json{{"width", i.inner_width}, {"height", i.inner_height}};
  }));
  ops.push_back(read("outer_size", [](const WindowInfo& i) {
    return json{{"width", i.outer_width}, {"height", i.outer_height}};
  }));
  ops.push_back(read("inner_position", [](const WindowInfo& i) { return json{{"x", i.x}, {"y", i.y}}; }));
  ops.push_back(read("outer_position", [](const WindowInfo& i) { return json{{"x", i.x}, {"y", i.y}}; }));
  ops.push_back(read("scale_factor", [](const WindowInfo& i) { return json(i.scale_factor); }));
  ops.push_back(read("is_visible", [](const WindowInfo& i) { return json(i.visible); }));
  ops.push_back(read("is_focused", [](const WindowInfo& i) { return json(i.focused); }));
  ops.push_back(read("is_maximized", [](const WindowInfo& i) { return json(i.maximized); }));
  ops.push_back(read("is_minimized", [](const WindowInfo& i) { return json(i.minimized); }));
  ops.push_back(read("is_fullscreen", [](const WindowInfo& i) { return json(i.fullscreen); }));
  ops.push_back(read("is_decorated", [](const WindowInfo& i) { return json(i.decorated); }));
  ops.push_back(read("is_resizable", [](const WindowInfo& i) { return json(i.resizable); }));
  ops.push_back(sync_op("get_all_windows", [](const Call& call) {
    FacilityHost* host = call.host();
    // No application means no windows, so the page gets an empty array instead of a rejection.
    call.resolve(host != nullptr ? json(host->window_labels()) : json::array());
  }));
  return std::make_shared<SimpleFacility>("window", std::move(ops));
}

std::shared_ptr<Facility> make_resources_facility() {
  std::vector<FacilityOperation> ops;
  ops.push_back(sync_op("close", [](const Call& call) {
    // The 32-bit type bounds the id before the lookup: 4294967296 is rejected as a bad argument
    // and never narrowed to 0.
    auto rid = call.arg<std::uint32_t>("rid");
    if (!rid) return call.reject(rid.error());
    FacilityHost* host = call.host();
    // The null test must come first, as it guards the call to resources(). Both failures give the
    // same text, such as "resource id 7 is invalid".
    if (host == nullptr || !host->resources().close(*rid)) {
      return call.reject(json("resource id " + std::to_string(*rid) + " is invalid"));
    }
    call.resolve(nullptr);
  }));
  return std::make_shared<SimpleFacility>("resources", std::move(ops));
}

std::vector<std::string> automation_operations() {
  // Each entry is the facility name and an operation name from make_automation_facility, so a
  // change there must be repeated here for the permission to match.
  return {"automation:menu", "automation:activate_menu", "automation:window_limits"};
}

std::shared_ptr<Facility> make_automation_facility() {
  std::vector<FacilityOperation> ops;
  ops.push_back(sync_op("menu", [](const Call& call) {
    FacilityHost* host = call.host();
    if (host == nullptr) return call.reject(json("no application"));
    call.resolve(host->menu_snapshot(call.window_label()));
  }));
  ops.push_back(sync_op("activate_menu", [](const Call& call) {
    auto path = call.arg<json>("path");
    if (!path) return call.reject(path.error());
    std::vector<std::string> texts;
    // Elements that are not strings are skipped: ["File", 3, "Open"] becomes File, Open. A path
    // that is not an array leaves the list empty, and the host still gets it.
    if (path->is_array()) {
      for (const auto& p : *path) {
        if (p.is_string()) texts.push_back(p.get<std::string>());
      }
    }
    FacilityHost* host = call.host();
    if (host == nullptr) return call.reject(json("no application"));
    call.resolve(host->activate_menu_item(call.window_label(), texts));
  }));
  ops.push_back(sync_op("window_limits", [](const Call& call) {
    FacilityHost* host = call.host();
    // A missing host and an unknown window both end as an empty optional, so one check covers the
    // two.
    auto info = host != nullptr ? host->window_info(call.window_label()) : std::nullopt;
    if (!info) return call.reject(json("window not found"));
    // Both keys are present in every reply; an unset limit is null, as in {"min_width": 400,
    // "min_height": null}.
    call.resolve(json{{"min_width", info->min_width ? json(*info->min_width) : json()},
                      {"min_height", info->min_height ? json(*info->min_height) : json()}});
  }));
  return std::make_shared<SimpleFacility>("automation", std::move(ops));
}

}  // namespace zorv::shell
