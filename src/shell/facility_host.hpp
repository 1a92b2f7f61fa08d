// What a facility may use of the application: the configuration, page events
// and their listeners, what the windows report, the resource table, the
// backend's menus and a restart. The application implements it; facilities
// know nothing else of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/backend.hpp"
#include "shell/config.hpp"
#include "shell/resources.hpp"

namespace zorv::shell {

class FacilityHost {
 public:
  virtual ~FacilityHost() = default;

  virtual const Config& config() const = 0;

  // Delivers `event` with `payload` to the page listeners of window `label`.
  // Callable from any thread (delivery happens on the main thread).
  virtual std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                                   const nlohmann::json& payload) = 0;
  // Delivers to the listeners of every window.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual std::uint64_t add_listener(const std::string& label, const std::string& event, std::uint64_t handler) = 0;
  virtual bool remove_listener(const std::string& label, const std::string& event, std::uint64_t event_id) = 0;

  virtual std::optional<WindowInfo> window_info(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  virtual ResourceTable& resources() = 0;

  // The menu of window `label` as the backend shows it, and activating the
  // item that the texts of `path` lead to.
  virtual nlohmann::json menu_snapshot(const std::string& label) const = 0;
  virtual bool activate_menu_item(const std::string& label, const std::vector<std::string>& path) = 0;

  // Ends the event loop; the exit event follows, then the program starts again.
  virtual void request_restart() = 0;
};

}  // namespace zorv::shell
