#include "platform/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace zorv::platform {

namespace {

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
}

// A task with a deadline to start by: whichever of the worker and the timer
// claims it first decides whether the task or its expiry runs.
struct Timed {
  std::function<void()> task;
  std::function<void()> expired;
  std::atomic<bool> claimed{false};
  bool claim() { return !claimed.exchange(true); }
};

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (timer.joinable()) timer.join();
  }

  void watch(Clock::time_point deadline, const std::shared_ptr<Timed>& timed) {
    {
      std::lock_guard lock(mutex);
      due.emplace(deadline, timed);
      if (!timer.joinable()) timer = std::thread([this] { run_timer(); });
    }
    changed.notify_all();
  }

  // Runs the expiry of every task still queued at its deadline. A task a
  // worker took meanwhile is only forgotten.
  void run_timer() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (due.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto next = due.begin()->first;
      if (Clock::now() < next) {
        changed.wait_until(lock, next);
        continue;
      }
      auto timed = due.begin()->second.lock();
      due.erase(due.begin());
      if (!timed || !timed->claim()) continue;
      lock.unlock();
      timed->task = nullptr;  // lets go of what the task holds
      run_guarded(timed->expired);
      timed.reset();
      lock.lock();
    }
  }

  asio::thread_pool pool;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;                                     // guarded by mutex
  std::multimap<Clock::time_point, std::weak_ptr<Timed>> due;  // guarded by mutex
  std::thread timer;                                         // started on first use
};

WorkerPool::WorkerPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))), threads_(std::max<std::size_t>(threads, 1)) {}

WorkerPool::~WorkerPool() { impl_->pool.join(); }

void WorkerPool::post(std::function<void()> task) {
  asio::post(impl_->pool, [task = std::move(task)]() { run_guarded(task); });
}

void WorkerPool::post(std::function<void()> task, Clock::time_point deadline, std::function<void()> expired) {
  auto timed = std::make_shared<Timed>();
  timed->task = std::move(task);
  timed->expired = std::move(expired);
  impl_->watch(deadline, timed);
  asio::post(impl_->pool, [timed]() {
    if (!timed->claim()) return;
    timed->expired = nullptr;
    run_guarded(timed->task);
  });
}

void WorkerPool::join() { impl_->pool.join(); }

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace zorv::platform
