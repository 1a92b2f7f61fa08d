// The startup notification that a launcher hands the program it starts: the
// window the launch shows (or the running instance's window that it brings
// forward) names it, so that the desktop ends its launch feedback and lets
// that window take the focus.
#pragma once

#include <string>

namespace zorv::platform {

struct StartupNotification {
  // The X11 startup id (DESKTOP_STARTUP_ID) and the Wayland activation token
  // (XDG_ACTIVATION_TOKEN) as the launcher gave them; empty when it gave none.
  std::string startup_id;
  std::string activation_token;
};

// This launch's notification.
StartupNotification startup_notification_of_this_launch();

}  // namespace zorv::platform
