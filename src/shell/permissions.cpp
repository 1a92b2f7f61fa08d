/*
 * Turns a capability's permission names into "facility:operation" strings, the form in which calls
 * are named. Two tables feed it: the default sets, and the full list built from them, against
 * which single operations are checked. The first unknown name fails the whole expansion, so a
 * caller gets no partly filled result.
 */
#include "shell/permissions.hpp"

#include <map>

namespace zorv::shell {

namespace {

const std::map<std::string, std::vector<std::string>>& facility_defaults() {
  static const std::map<std::string, std::vector<std::string>> sets{
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"get_all_windows", "title", "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor",
        "is_visible", "is_focused", "is_maximized", "is_minimized", "is_fullscreen", "is_decorated",
        "is_resizable"}},
      {"app", {"version", "name", "identifier"}},
      {"resources", {"close"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
      {"process", {"restart", "exit"}},
  };
  return sets;
}

// Every operation a permission may name, by facility (the defaults plus the
// ones no default grants).
const std::map<std::string, std::vector<std::string>>& facility_operations() {
  // Built once, on first use, from a copy, so that the additions do not widen the defaults.
  static const auto ops = [] {
    auto all = facility_defaults();
    for (const char* op : {"create", "show", "hide", "close", "destroy", "center", "set_focus", "minimize",
                           "unminimize", "maximize", "unmaximize", "toggle_maximize", "set_size", "set_min_size",
                           "set_max_size", "set_position", "set_title", "set_icon", "set_fullscreen",
                           "set_resizable", "set_decorations", "set_always_on_top", "start_dragging"}) {
      // These names need underscores: expand_capability turns hyphens into underscores before it
      // compares.
      all["window"].push_back(op);
    }
    return all;
  }();
  return ops;
}

}  // namespace

std::expected<Permissions, std::string> expand_capability(const Capability& capability) {
  Permissions out;
  out.grant.windows = capability.windows;
  out.grant.local_only = capability.local_only;
  const auto& defaults = facility_defaults();
  const auto& ops = facility_operations();
  auto add_default = [&](const std::string& facility) {
    // at() throws for a facility without defaults. The names given here are either the four of
    // shell:default or were found in ops, which has the same facilities; one added to ops alone
    // would break this.
    for (const auto& op : defaults.at(facility)) out.allowed.insert(facility + ":" + op);
  };
  for (const auto& permission : capability.permissions) {
    // Tested before the split, as shell is no facility and would be refused below. It leaves out
    // updater and process, which a capability must name itself.
    if (permission == "shell:default") {
      for (const char* f : {"event", "window", "app", "resources"}) add_default(f);
      continue;
    }
    const auto colon = permission.find(':');
    if (colon == std::string::npos) return std::unexpected("unknown permission " + permission);
    const std::string facility = permission.substr(0, colon);
    const std::string rest = permission.substr(colon + 1);
    const auto fac = ops.find(facility);
    if (fac == ops.end()) return std::unexpected("unknown permission " + permission);
    if (rest == "default") {
      add_default(facility);
      continue;
    }
    bool found = false;
    if (rest.starts_with("allow-")) {
      // Six is the length of "allow-": "window:allow-set-focus" gives "set-focus", then
      // "set_focus", and "window:set_focus" is inserted.
      std::string op = rest.substr(6);
      for (char& c : op) {
        if (c == '-') c = '_';
      }
      for (const auto& o : fac->second) {
        if (o == op) {
          out.allowed.insert(facility + ":" + op);
          found = true;
        }
      }
    }
    if (!found) return std::unexpected("unknown permission " + permission);
  }
  return out;
}

}  // namespace zorv::shell
