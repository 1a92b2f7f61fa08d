// The executable's pre-initialiser that catches the exit signals early. Only
// an executable has pre-initialisers, and only the program is to catch the
// signals before its main (a test that links the platform ends at its first
// signal), so this file is not in zorv_platform: the program links it from
// zorv_platform_entry.
#include "platform/exit_signals.hpp"

namespace {

// Runs before the shared libraries' initialisers (the loader calls the
// executable's pre-initialisers first): a signal to end that lands while they
// run is noted instead of killing the process half started.
void catch_exit_signals_before_libraries(int, char**, char**) { zorv::platform::catch_exit_signals_early(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*early_signals)(int, char**, char**) =
    &catch_exit_signals_before_libraries;

}  // namespace
