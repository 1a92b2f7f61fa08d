// SIGTERM, SIGINT and SIGHUP: the polite ways to ask the program to end
// (logout, kill, Ctrl-C). The program holds them from the first instruction
// of main on, so that one that comes before the event loop runs waits for the
// loop instead of ending the process by its default action; the loop takes
// them and ends the way closing the window does.
#pragma once

namespace zorv::platform {

// Blocks the three in the calling thread. First thing in main, before any
// thread starts: every thread inherits the mask, so none of them takes one.
// The event loop's thread calls it again once its loop has ended, so that one
// coming later stays pending (a restart carries it into the new program).
void hold_exit_signals();

// From now on one of the three, also one that came while they were held, is
// noted and makes the returned descriptor readable: installs the handler and
// unblocks them in the calling thread (the event loop's) alone. The
// descriptor is non-blocking and close-on-exec; -1 when it cannot be made,
// and then the three stay held.
int catch_exit_signals();

// Empties the descriptor of catch_exit_signals.
void drain_exit_signals();

// Whether one of the three has come since catch_exit_signals, noted or still
// pending.
bool exit_signal_received();

}  // namespace zorv::platform
