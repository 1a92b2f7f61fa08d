// The program's worker lanes, one for each thing outside it whose calls may
// each wait up to their deadline: a wedged adb server or a peer that never
// answers then holds up only the work that waits on it.
#pragma once

#include <cstddef>

#include "platform/worker_pool.hpp"

namespace zorv {

// Device actions other than the status poll exclude each other through the
// operation permit and the page polls one at a time, so the device lane's
// threads are many more than a page keeps busy; a flood beyond them waits on
// this lane alone, each queued call no longer than its deadline.
inline constexpr std::size_t device_lane_threads = 32;
// Feedback, the update check and the download.
inline constexpr std::size_t network_lane_threads = 16;

// Work that waits on the phone (created on first use, never destroyed, so
// that tasks still running at exit do not touch a destroyed pool).
platform::WorkerPool& device_lane();
// Work that waits on the network, created and kept the same way.
platform::WorkerPool& network_lane();

}  // namespace zorv
