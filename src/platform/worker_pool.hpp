// The async runtime's fixed pool of worker threads. A task may block its
// worker (a child process, a network call); the pool has enough threads that
// a few blocked tasks do not hold up the others.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zorv::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; never waits. Exceptions escaping a task are swallowed.
  void post(std::function<void()> task);
  // Waits for every queued task, then stops the threads.
  void join();

  // The process-wide pool (created on first use, never destroyed, so that
  // tasks still running at exit do not touch a destroyed pool).
  static WorkerPool& shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::platform
