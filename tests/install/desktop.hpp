// What a desktop does with an installed program, for the install tests: reads
// its desktop entry and launches it with GLib (as menus and launchers do), and
// looks at its window on the X display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::install_test {

// A key of the entry's [Desktop Entry] group, unescaped (nullopt when absent).
// `locale` picks a localised key such as Name[en].
std::optional<std::string> entry_value(const std::filesystem::path& entry, const std::string& key,
                                       const std::string& locale = "");

// The entry's Exec line split into arguments as a launch splits them.
std::expected<std::vector<std::string>, std::string> entry_command(const std::filesystem::path& entry);

// Launches the entry with GLib, with the test's environment changed by `env`
// (a value sets, nullopt removes). The program is the caller's child, left
// for it to wait for.
std::expected<pid_t, std::string> launch_entry(const std::filesystem::path& entry,
                                               const std::map<std::string, std::optional<std::string>>& env);

// A mapped top-level window of process `pid` on `display` (by _NET_WM_PID),
// with its WM_CLASS instance name and class.
struct ClientWindow {
  unsigned long id = 0;
  std::string instance;
  std::string window_class;
};
std::optional<ClientWindow> wait_for_window(const std::string& display, pid_t pid, std::chrono::milliseconds timeout);

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);

// Waits for child `pid` to end: its exit code, or 128 + the signal; nullopt on
// time-out (the child is then killed).
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds timeout);

// The X11 startup-notification messages (_NET_STARTUP_INFO client messages on
// the root window, as launchers and programs send them), from the moment it
// is made.
class StartupMessages {
 public:
  explicit StartupMessages(const std::string& display);
  ~StartupMessages();
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;
  // The whole messages so far, waiting up to `timeout` for one that starts
  // with `prefix` (all of them once the time is up).
  std::vector<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout);

 private:
  void* display_;
  std::map<unsigned long, std::string> partial_;  // by sending window
  std::vector<std::string> messages_;
};

// The value of a window's text property (nullopt when it has none).
std::optional<std::string> window_text_property(const std::string& display, unsigned long window,
                                                const std::string& property);

// Width and height from a PNG file's header (nullopt when it is not a PNG).
std::optional<std::pair<int, int>> png_size(const std::filesystem::path& file);

}  // namespace zorv::install_test
