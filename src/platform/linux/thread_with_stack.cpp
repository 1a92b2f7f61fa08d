/*
 * Runs a callable on a new thread with a requested stack size and blocks until it ends.
 */
#include "platform/thread_with_stack.hpp"

#include <pthread.h>

#include <cstring>

namespace zorv::platform {

namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // `work` is passed by address, not copied: the join below keeps the caller's reference valid
  // while the thread uses it.
  const int rc = pthread_create(&thread, &attr, &run_work, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace zorv::platform
