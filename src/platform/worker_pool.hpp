// The async runtime's fixed pools of worker threads. A task may block its
// worker (a child process, a network call); a pool has enough threads that a
// few blocked tasks do not hold up the others. Work that waits on adb and
// work that waits on the network each have a lane of their own, so that a
// wedged adb server or a peer that never answers, which hold each call up to
// its deadline, never delays what waits on neither.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zorv::platform {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; never waits. Exceptions escaping a task are swallowed.
  void post(std::function<void()> task);
  // Queues `task`, which must start by `deadline`: when no thread has taken
  // it by then, it never runs and `expired` runs instead, at the deadline, on
  // the pool's timer thread (so `expired` must be short and never block).
  // Exactly one of the two runs.
  void post(std::function<void()> task, Clock::time_point deadline, std::function<void()> expired);
  // Waits for every queued task, then stops the threads.
  void join();

  std::size_t size() const { return threads_; }

  // The process-wide pool (created on first use, never destroyed, so that
  // tasks still running at exit do not touch a destroyed pool).
  static WorkerPool& shared();
  // The process-wide lane for work that waits on adb (created and kept the
  // same way). Device actions other than the status poll exclude each other
  // through the operation permit and the page polls one at a time, so its
  // threads are many more than a page keeps busy; a flood beyond them waits
  // on this lane alone, each queued call no longer than its deadline.
  static WorkerPool& adb_lane();
  // The process-wide lane for work that waits on the network (feedback, the
  // update check and download), created and kept the same way.
  static WorkerPool& network_lane();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
};

inline constexpr std::size_t adb_lane_threads = 32;
inline constexpr std::size_t network_lane_threads = 16;

}  // namespace zorv::platform
