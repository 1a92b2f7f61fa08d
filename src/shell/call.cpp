/*
 * Takes a page call from its arguments to one answer. A Call is a handle on a shared State, so the
 * copy that task_for stores in a task keeps the arguments and context alive and competes for the
 * same answered flag. Both outcomes pass as JSON text through answer_text to the context, and
 * spawned work is wrapped so that an exception becomes a rejection.
 */
#include "shell/call.hpp"

#include "platform/worker_pool.hpp"

namespace zorv::shell {

std::string missing_state_message(std::string_view command, std::string_view arg) {
  return "state not managed for argument `" + std::string(arg) + "` of command `" + std::string(command) + "`";
}

std::string argument_message(std::string_view command, std::string_view arg, std::string_view reason) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Call::Call(std::shared_ptr<CallContext> context, std::string name, nlohmann::json args, std::string window_label,
           std::uint64_t id)
    : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
  state_->name = std::move(name);
  state_->args = std::move(args);
  state_->window_label = std::move(window_label);
  state_->id = id;
  state_->made = std::chrono::steady_clock::now();
}

void Call::answer_text(bool ok, std::string text) const {
  bool expected = false;
  // The exchange lets a single caller through even when threads race; later answers are dropped
  // silently.
  if (!state_->answered.compare_exchange_strong(expected, true)) return;
  state_->context->answer(state_->window_label, state_->id, ok, std::move(text));
}

void Call::send_to_callback(std::uint64_t callback_id, const nlohmann::json& payload) const {
  state_->context->send_to_callback(state_->window_label, callback_id, payload.dump());
}

std::string Call::to_text(const nlohmann::json& v) {
  // Invalid UTF-8 is written as U+FFFD, where the default handler would throw before any answer
  // went out.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CallContext::spawn_on(platform::WorkerPool& lane, std::function<void()> task,
                           std::chrono::steady_clock::time_point deadline, std::function<void()> expired) {
  lane.post(std::move(task), deadline, std::move(expired));
}

std::function<void()> Call::task_for(std::function<void(const Call&)> task) const {
  return [call = *this, task = std::move(task)]() {
    try {
      task(call);
    } catch (const std::exception& e) {
      // If the task answered before it threw, this rejection loses to that answer.
      call.reject(nlohmann::json(std::string("command ") + call.name() + " failed: " + e.what()));
    } catch (...) {
      call.reject(nlohmann::json(std::string("command ") + call.name() + " failed"));
    }
  };
}

void Call::spawn(std::function<void(const Call&)> task) const { state_->context->spawn(task_for(std::move(task))); }

void Call::spawn_on(platform::WorkerPool& lane, std::function<void(const Call&)> task, std::chrono::milliseconds limit,
                    std::function<void(const Call&)> expired) const {
  // Counting from made() charges earlier waiting to the limit: with 5000 ms, a call handed over
  // after 2000 ms has 3000 ms left to start.
  state_->context->spawn_on(lane, task_for(std::move(task)), made() + limit, task_for(std::move(expired)));
}

}  // namespace zorv::shell
