// The managed states: one shared value per type, reachable from every call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace zorv::shell {

// Thread-safe table of managed states keyed by type.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zorv::shell
