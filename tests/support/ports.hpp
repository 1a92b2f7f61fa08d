// Loopback ports for the servers that tests start outside the test process.
#pragma once

namespace zorv::test {

// A TCP port of 127.0.0.1 that was free a moment ago: the one the system
// gives a socket bound to port 0, closed again before it returns.
int free_loopback_port();

}  // namespace zorv::test
