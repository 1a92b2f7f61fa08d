// What the event loop waits on for news from outside the program (a signal
// to end, a later launch knocking): on this system a file descriptor, which
// the loop watches until it can be read.
#pragma once

namespace zorv::platform {

using Waitable = int;

}  // namespace zorv::platform
