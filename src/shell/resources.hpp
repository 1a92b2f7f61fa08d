// Objects the native side keeps for the page between calls (such as an
// update found by a check), named by integer ids. `resources:close` drops one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace zorv::shell {

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> resource);
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(find(rid));
  }
  std::shared_ptr<void> find(std::uint32_t rid) const;
  // True when the id was held.
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<void>> items_;
};

}  // namespace zorv::shell
