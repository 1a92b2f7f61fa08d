// The page's event listeners, per window: added and removed by the page,
// gone with the document that added them. Callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::shell {

class Listeners {
 public:
  // A listener of window `label` for `event`, whose page callback is
  // `handler`; gives its id.
  std::uint64_t add(const std::string& label, const std::string& event, std::uint64_t handler);
  // Removes listener `id`, if it is window `label`'s for `event`.
  bool remove(const std::string& label, const std::string& event, std::uint64_t id);
  // Window `label` shows a new document: its listeners go.
  void clear(const std::string& label);

  struct Delivery {
    std::string label;
    std::string script;
  };
  // What hands `event` with `payload` to its listeners of window `label`
  // (of every window when `label` is empty): a script per listener.
  std::vector<Delivery> deliveries(const std::string& label, const std::string& event,
                                   const nlohmann::json& payload) const;

 private:
  struct Listener {
    std::string label;
    std::string event;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_ = 1;
};

}  // namespace zorv::shell
