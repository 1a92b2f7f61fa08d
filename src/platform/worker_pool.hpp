// The async runtime's fixed pools of worker threads. A task may block its
// worker (a child process, a network call); a pool has enough threads that a
// few blocked tasks do not hold up the others. Besides the shared pool, the
// program keeps lanes of its own (pools made the same way), one for each
// thing outside it whose calls may each wait up to their deadline, so that
// one such thing never delays what waits on another.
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
};

}  // namespace zorv::platform
