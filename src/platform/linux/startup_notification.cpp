/*
 * Reads the two startup notification values from the environment; an unset variable leaves its
 * field as it was constructed.
 */
#include "platform/startup_notification.hpp"

#include <cstdlib>

namespace zorv::platform {

StartupNotification startup_notification_of_this_launch() {
  StartupNotification out;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) out.startup_id = id;
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) out.activation_token = token;
  return out;
}

}  // namespace zorv::platform
