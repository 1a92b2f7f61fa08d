// A thread with a stack of a chosen size, whatever the limit that the main
// thread's stack got from its environment (ulimit -s).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace zorv::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end. `work` must not throw. Fails, with the system's reason, when the
// thread cannot be made; `work` has then not run.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace zorv::platform
