// SIGTERM, SIGINT and SIGHUP: the polite ways to ask the program to end
// (logout, kill, Ctrl-C). The program catches them before the libraries'
// own start-up code runs (catch_exit_signals_early, from the executable's
// pre-initialisers: the entry in zorv_platform_entry, which the program alone
// links) and again as the first step of main, so that one that
// comes before the event loop runs waits for the loop instead of ending the
// process by its default action (libraries start threads of their own with
// every signal open, so holding them in the main thread alone would not do);
// the loop takes the first and ends the way closing the window does. A
// second one ends the process at once with exit code 0, so a start that
// never reaches its loop (a library waiting on a stalled bus) can still be
// ended politely; a refused start is the exception, it ends with 101 (see
// only_note_exit_signals).
#pragma once

namespace zorv::platform {

// Before any library's initialisers: only installs the handler (async-signal
// safe, no allocation, no descriptor); one that comes now is noted, and
// catch_exit_signals makes it readable. Leaves held signals held.
void catch_exit_signals_early();

// First thing in main: from now on one of the three, in whichever thread it
// lands, is noted and makes exit_signal_fd() readable. Also lets in one that
// a restart carried over (held, see exec_self).
void catch_exit_signals();

// Readable while a noted signal has not been drained; non-blocking,
// close-on-exec; -1 when catch_exit_signals could not make it.
int exit_signal_fd();
void drain_exit_signals();

// Once the exit has been handled: from now on one of the three ends the
// process at once with exit code 0. Gives whether one came before.
bool end_process_at_exit_signal();

// For a process that ends in a way of its own, whatever comes (a refused
// start, which ends with 101 once its message window is closed and the
// window's folder removed): from now on none of the three ends the process,
// a second one neither, nor one after end_process_at_exit_signal; each is
// only noted and makes exit_signal_fd() readable.
void only_note_exit_signals();

// Holds the three in the calling thread (a restart does, just before it
// replaces the program: one that comes then waits for the new one).
void hold_exit_signals();

}  // namespace zorv::platform
