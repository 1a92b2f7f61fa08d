// One call from the page: an own command or a facility operation, with its
// JSON arguments, access to the managed states and the means to answer.
// A Call is cheap to copy; a copy moved into a worker task answers the same
// pending promise. Only the first answer counts; answers from any thread
// reach the page on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <typeindex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace zorv::platform {
class WorkerPool;
}

namespace zorv::shell {

class FacilityHost;

// What a command body gives back: the reply, or the value the page's call is
// rejected with (an AppError object or a plain JSON string).
using CommandReply = std::expected<nlohmann::json, nlohmann::json>;

// What a call needs of its surroundings; the application provides it, tests
// provide their own.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // Delivers the answer to the page (`json_text` is a JSON text).
  virtual void answer(const std::string& window_label, std::uint64_t id, bool ok, std::string json_text) = 0;
  // Calls the page's callback `callback_id` with `json_text` (a channel message).
  virtual void send_to_callback(const std::string& window_label, std::uint64_t callback_id, std::string json_text) = 0;
  virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;
  // Runs `task` on the async runtime's worker pool.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs `task` on `lane`, one of the program's worker lanes; should it not
  // have started by `deadline`, `expired` runs instead, at the deadline.
  virtual void spawn_on(platform::WorkerPool& lane, std::function<void()> task,
                        std::chrono::steady_clock::time_point deadline, std::function<void()> expired);
  // The application's services, when there is one (null in tests without a
  // window and once it is gone). For the main thread; a worker uses with_host.
  virtual FacilityHost* host() { return nullptr; }
  // Runs `use` with the application, which stays while `use` runs; false
  // (and `use` not run) when there is none. Callable from any thread.
  virtual bool with_host(const std::function<void(FacilityHost&)>& use) {
    FacilityHost* found = host();
    if (found == nullptr) return false;
    use(*found);
    return true;
  }
  // Requested once the call is abandoned: the page load that made it is gone
  // (the page reloaded or went) or the application ended.
  virtual std::stop_token abandoned() const { return {}; }
};

// The shell's own rejection texts.
std::string missing_state_message(std::string_view command, std::string_view arg);
std::string argument_message(std::string_view command, std::string_view arg, std::string_view reason);

class Call {
 public:
  Call(std::shared_ptr<CallContext> context, std::string name, nlohmann::json args, std::string window_label,
       std::uint64_t id);

  const std::string& name() const { return state_->name; }
  const nlohmann::json& args() const { return state_->args; }
  const std::string& window_label() const { return state_->window_label; }
  CallContext& context() const { return *state_->context; }
  // The application's services, on the main thread (a synchronous operation).
  FacilityHost* host() const { return state_->context->host(); }
  // The application's services from a worker: see CallContext::with_host.
  bool with_host(const std::function<void(FacilityHost&)>& use) const { return state_->context->with_host(use); }
  // See CallContext::abandoned.
  std::stop_token abandoned() const { return state_->context->abandoned(); }
  // When the page made the call (when the shell took it in): a call's limit
  // counts from here, however long it waits for a thread.
  std::chrono::steady_clock::time_point made() const { return state_->made; }

  // A managed state; its absence gives the shell's missing-state message
  // naming `arg` and the command, as a JSON string.
  template <class T>
  std::expected<std::shared_ptr<T>, nlohmann::json> state(std::string_view arg) const {
    auto found = state_->context->find_state(std::type_index(typeid(T)));
    if (!found) return std::unexpected(nlohmann::json(missing_state_message(name(), arg)));
    return std::static_pointer_cast<T>(found);
  }

  // An argument of the JSON type `T` (std::string, bool, integers, double,
  // nlohmann::json for any present value); missing or mistyped gives the
  // shell's argument message as a JSON string.
  template <class T>
  std::expected<T, nlohmann::json> arg(std::string_view key) const {
    const auto& a = args();
    const auto it = a.is_object() ? a.find(std::string(key)) : a.end();
    if (it == a.end()) {
      return std::unexpected(nlohmann::json(argument_message(name(), key, "missing required key " + std::string(key))));
    }
    if (auto reason = type_mismatch<T>(*it)) {
      return std::unexpected(nlohmann::json(argument_message(name(), key, *reason)));
    }
    return it->template get<T>();
  }

  void resolve(const nlohmann::json& value) const { answer_text(true, to_text(value)); }
  void reject(const nlohmann::json& value) const { answer_text(false, to_text(value)); }
  void answer(const CommandReply& reply) const {
    if (reply) {
      resolve(*reply);
    } else {
      reject(reply.error());
    }
  }
  // Resolves with a JSON text written by hand (for records whose key order
  // must survive). The text must be valid JSON.
  void resolve_text(std::string json_text) const { answer_text(true, std::move(json_text)); }
  // A message on the page's channel callback (e.g. download progress).
  void send_to_callback(std::uint64_t callback_id, const nlohmann::json& payload) const;
  // Runs `task` with this call on the worker pool.
  void spawn(std::function<void(const Call&)> task) const;
  // Runs `task` with this call on `lane` (see CallContext). Should no thread
  // have taken it `limit` after the call was made, the call is answered by
  // `expired` then instead, so that it answers within its limit however many
  // calls wait before it.
  void spawn_on(platform::WorkerPool& lane, std::function<void(const Call&)> task, std::chrono::milliseconds limit,
                std::function<void(const Call&)> expired) const;
  bool answered() const { return state_->answered.load(); }

 private:
  template <class T>
  static std::optional<std::string> type_mismatch(const nlohmann::json& v) {
    const char* expected = nullptr;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) return std::nullopt;
      expected = "a string";
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) return std::nullopt;
      expected = "a boolean";
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<T>::max()) return std::nullopt;
      expected = "an unsigned integer";
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_number_integer()) return std::nullopt;
      expected = "an integer";
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_number()) return std::nullopt;
      expected = "a number";
    } else {
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
    return "invalid type: " + json_type_name(v, JsonTypeWords::bare) + ", expected " + expected;
  }
  static std::string to_text(const nlohmann::json& v);
  void answer_text(bool ok, std::string text) const;
  std::function<void()> task_for(std::function<void(const Call&)> task) const;

  struct State {
    std::shared_ptr<CallContext> context;
    std::string name;
    nlohmann::json args;
    std::string window_label;
    std::uint64_t id = 0;
    std::chrono::steady_clock::time_point made;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorv::shell
