// Handing an address to the user's default browser.
#pragma once

#include <expected>
#include <string>

namespace zorv::platform {

// Starts the desktop's default handler of the address's scheme with the
// address, and returns once it has been started: the browser is the user's,
// never waited for, and it runs on when the program ends (in a session of its
// own, with no signal held). A description when there is no handler or it
// cannot be started.
std::expected<void, std::string> open_in_default_browser(const std::string& address);

}  // namespace zorv::platform
