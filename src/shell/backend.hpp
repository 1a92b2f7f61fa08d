// What the shell needs of a window system with an embedded web view. One
// implementation per platform (gtk/ here); everything else in the shell is
// written against this interface.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/waitable.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/menu.hpp"

namespace zorv::shell {

// The custom scheme and host the page files are served from: the origin is
// written here alone, everything else derives from it.
inline constexpr const char* page_scheme = "zorv";
inline constexpr const char* page_origin = "zorv://localhost";
static_assert(std::string_view(page_origin).starts_with(std::string_view(page_scheme)));

// Whether `uri` is one of the program's own pages, the only ones its windows show.
inline bool is_own_page(std::string_view uri) {
  return uri.starts_with(page_origin) && uri.substr(std::string_view(page_origin).size()).starts_with('/');
}

// A later launch's startup notification as its launcher gave it: the X11
// startup id and the Wayland activation token (either may be empty).
struct LaunchStartup {
  std::string startup_id;
  std::string activation_token;
  bool empty() const { return startup_id.empty() && activation_token.empty(); }
};

struct WindowInfo {
  std::string title;
  int inner_width = 0, inner_height = 0;
  int outer_width = 0, outer_height = 0;
  int x = 0, y = 0;
  double scale_factor = 1.0;
  bool visible = false, focused = false, maximized = false, minimized = false;
  bool fullscreen = false, decorated = true, resizable = true;
  std::optional<int> min_width, min_height;
};

// Calls from the backend into the application, always on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_ready() = 0;
  // A message from a page's bridge; `page_uri` is the address shown in that window.
  virtual void on_message(const std::string& window_label, const std::string& page_uri, const std::string& text) = 0;
  virtual void on_menu_event(const std::string& id) = 0;
  // A window shows a new document (a load has committed): the page state of
  // the earlier one is gone. Messages of the earlier document all come before.
  virtual void on_page_load(const std::string& window_label) = 0;
  virtual AssetResponse on_asset_request(const std::string& path) = 0;
  // Whether `path` (below the program's origin, with its query) is one of
  // the page's documents, which a window may show.
  virtual bool is_page(const std::string& path) const = 0;
};

// What an automation session (test builds) reads and does in a window's real
// menu bar: the bar as JSON, and activating one of its items by the texts
// along its path. Only a backend with real menus has it.
class MenuAutomation {
 public:
  virtual ~MenuAutomation() = default;
  virtual nlohmann::json menu_snapshot(const std::string& label) const = 0;
  virtual bool activate_menu_item(const std::string& label, const std::vector<std::string>& path) = 0;
};

struct BackendOptions {
  std::string app_name;
  // The application's identifier: the program name the desktop knows it by
  // (the X11 class and the Wayland app id), as in its desktop entry.
  std::string app_id;
  std::filesystem::path web_data_dir;  // local storage and other web view data
  // A folder of the user's own that only this instance uses (the one of its
  // single-instance lock), where the page's font configuration is written;
  // empty: none, and the page gets the desktop's fonts as they are.
  std::filesystem::path instance_dir;
  std::vector<unsigned char> icon_png;
  bool automation = false;  // accept a WebDriver session
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Connects to the display; fails without one.
  virtual std::expected<void, std::string> init(BackendHost& host, const BackendOptions& options) = 0;
  // Runs the event loop until quit() or the last window has closed.
  virtual void run() = 0;
  virtual void quit() = 0;
  // Runs `task` on the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Calls `ready` on the main thread, from the event loop, each time
  // `waitable` can be read, until `ready` gives false or the loop ends. On
  // the main thread, before run() or while it runs.
  virtual void watch(platform::Waitable waitable, std::function<bool()> ready) = 0;

  virtual std::expected<void, std::string> create_window(const WindowConfig& config, const std::string& start_url,
                                                         const std::string& init_script) = 0;
  // Becomes the menu bar of every window without one of its own.
  virtual std::expected<void, std::string> set_app_menu(const Menu& menu) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowInfo> window_info(const std::string& label) const = 0;
  // Brings a visible, not minimised window to the front; never shows or restores it.
  virtual std::expected<void, std::string> focus_window(const std::string& label) = 0;
  // A later launch of the program: the window comes to the front (as
  // focus_window does) with the launch's startup id or activation token, and
  // the launch's startup notification is completed whether it did or not.
  virtual std::expected<void, std::string> focus_window_for_launch(const std::string& label, const LaunchStartup&) {
    return focus_window(label);
  }
  virtual void complete_launch(const LaunchStartup&) {}
  virtual std::expected<void, std::string> eval(const std::string& label, const std::string& script) = 0;

  // The automation seam of the real menus; null without them.
  virtual MenuAutomation* menu_automation() { return nullptr; }
};

// The backend of this platform.
std::unique_ptr<Backend> make_platform_backend();

// What the message window of a start that cannot go on says.
struct StartRefusal {
  std::string title;    // the window's
  std::string heading;  // its first line: that the program cannot start
  std::string words;    // why, below the heading
  std::string command;  // one for root to run, on a line of its own below the words; empty: none
};

// Shows a start that cannot go on to the person who started it, who may see
// no standard error (a start from the desktop's menu): a small message window
// with `refusal`'s heading, words and command (each selectable, so that the
// command can be copied) and an OK button, and returns once it is closed, or
// once an exit signal came. The window writes nothing in the user's folders:
// whatever the window system's libraries would keep there goes to a folder
// of its own that is removed again. Gives false at once, with nothing shown,
// where no display can be opened. `app_id` names the window to the desktop.
bool show_start_refusal(const std::string& app_id, const StartRefusal& refusal);

}  // namespace zorv::shell
