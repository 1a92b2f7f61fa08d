/*
 * Keeps the first value put for a type: a second put returns false and changes nothing. Both
 * methods lock the same mutex.
 */
#include "shell/state_registry.hpp"

namespace zorv::shell {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

}  // namespace zorv::shell
