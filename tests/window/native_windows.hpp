// The program's own windows that are not web views (a message window), seen
// and used on the harness's X display the way a person does: by their title,
// with the keyboard, and through the clipboard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorv::window_test {

struct NativeWindow {
  unsigned long id = 0;
  std::string title;
};

// The mapped top-level windows of process `pid` on display().
std::vector<NativeWindow> windows_of(pid_t pid);

// Gives `window` the keyboard focus and types `keys` there, one after the
// other: X key names ("Tab", "Return"), a chord as "ctrl+c" or "shift+Tab".
// False when the display or a key could not be used.
bool type_keys(const NativeWindow& window, const std::vector<std::string>& keys);

// Types `keys` in `window` (as type_keys does) and gives the text they put on
// the clipboard (CLIPBOARD) as UTF-8: the clipboard is taken from whoever
// held it before, so that an earlier copy is never mistaken for theirs.
// nullopt when nothing came there within `limit` (the keys copied nothing),
// or its new owner did not give it within a few seconds.
std::optional<std::string> copied_by(const NativeWindow& window, const std::vector<std::string>& keys,
                                     std::chrono::milliseconds limit);

// Asks `window` to close as a window manager's close button does (the
// harness's display has no window manager): a WM_DELETE_WINDOW message of
// WM_PROTOCOLS. False when the display could not be used.
bool ask_to_close(const NativeWindow& window);

}  // namespace zorv::window_test
