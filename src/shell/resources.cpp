/*
 * Hands out rising ids for shared objects and looks them up under one mutex.
 */
#include "shell/resources.hpp"

namespace zorv::shell {

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  const auto rid = next_++;
  items_[rid] = std::move(resource);
  return rid;
}

std::shared_ptr<void> ResourceTable::find(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(rid);
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t rid) {
  // Declared before the lock, so it is destroyed after the unlock: a destructor that runs then may
  // call the table again.
  std::shared_ptr<void> dropped;
  std::lock_guard lock(mutex_);
  const auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dropped = std::move(it->second);
  items_.erase(it);
  return true;
}

}  // namespace zorv::shell
