// The program's own windows that are not web views (a message window), seen
// and used on the harness's X display the way a person does: by their title,
// with the keyboard, and through the clipboard.
#pragma once

#include <sys/types.h>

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

// The text on the clipboard (CLIPBOARD) as UTF-8; nullopt when no one holds
// it or its owner does not answer within a few seconds.
std::optional<std::string> clipboard_text();

}  // namespace zorv::window_test
