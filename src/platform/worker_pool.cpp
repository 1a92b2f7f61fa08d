#include "platform/worker_pool.hpp"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace zorv::platform {

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))), threads_(std::max<std::size_t>(threads, 1)) {}

WorkerPool::~WorkerPool() { impl_->pool.join(); }

void WorkerPool::post(std::function<void()> task) {
  asio::post(impl_->pool, [task = std::move(task)]() {
    try {
      task();
    } catch (...) {
    }
  });
}

void WorkerPool::join() { impl_->pool.join(); }

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

WorkerPool& WorkerPool::adb_lane() {
  static WorkerPool* pool = new WorkerPool(adb_lane_threads);
  return *pool;
}

}  // namespace zorv::platform
