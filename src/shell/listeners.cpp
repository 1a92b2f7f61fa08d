/*
 * Keeps the listeners in one map under one mutex and turns an event into scripts for the page. Ids
 * start at 1 and only rise, so the map's order is the order of adding, and the scripts come out in
 * that order.
 */
#include "shell/listeners.hpp"

#include <iterator>
#include <utility>

#include "shell/bridge.hpp"

namespace zorv::shell {

std::uint64_t Listeners::add(const std::string& label, const std::string& event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  listeners_[id] = Listener{label, event, handler};
  return id;
}

bool Listeners::remove(const std::string& label, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.label != label || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

void Listeners::clear(const std::string& label) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    it = it->second.label == label ? listeners_.erase(it) : std::next(it);
  }
}

std::vector<Listeners::Delivery> Listeners::deliveries(const std::string& label, const std::string& event,
                                                       const nlohmann::json& payload) const {
  std::vector<std::pair<std::uint64_t, Listener>> targets;
  {
    // Matches are copied under the lock and the scripts built after it, so a big payload does not
    // hold up other threads. A listener removed in between still gets its script.
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) {
      if (l.event == event && (label.empty() || l.label == label)) targets.emplace_back(id, l);
    }
  }
  std::vector<Delivery> out;
  out.reserve(targets.size());
  for (const auto& [id, l] : targets) {
    nlohmann::json message = {{"event", event}, {"id", id}, {"payload", payload}};
    // Bytes that are not UTF-8 become the replacement character; by default dump would throw on
    // them.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.push_back(Delivery{l.label, Bridge::callback_script(l.handler, std::move(text))});
  }
  return out;
}

}  // namespace zorv::shell
