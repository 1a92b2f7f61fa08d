#include "app/dispatch.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <memory>
#include <stop_token>

#include "app/brand_links.hpp"
#include "app/update_installation.hpp"
#include "device/runtime.hpp"
#include "app/device_action_command.hpp"
#include "app/lanes.hpp"
#include "feedback/submit.hpp"
#include "platform/locale.hpp"

namespace zorv {

namespace {

using nlohmann::json;

// The reports of the page, by word.
struct UiEvent {
  std::string_view word;
  bool error;
};
constexpr std::array<UiEvent, 7> ui_events{{
    {"app_active", false},
    {"mode_usb", false},
    {"mode_wireless", false},
    {"help_open", false},
    {"frontend_error", true},
    {"frontend_rejection", true},
    {"vue_error", true},
}};

// An AppError as the page's rejection value.
json rejection(const AppError& error) {
  try {
    return AppError::to_json(error);
  } catch (const std::exception& e) {
    return json(e.what());
  }
}

void report_ui_event(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  auto event = call.arg<std::string>("event");
  if (!event) return call.reject(event.error());
  for (const auto& e : ui_events) {
    if (e.word != *event) continue;
    if (e.error) {
      (*rt)->journal().record(e.word, "error", AppError::new_("unexpected", "frontend", "界面异常", true), 0);
    } else {
      (*rt)->journal().record(e.word, "success", std::nullopt, 0);
    }
    break;
  }
  call.resolve(nullptr);
}

void lock_for_update(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  auto installation = call.state<UpdateInstallation>("installation");
  if (!installation) return call.reject(installation.error());
  std::unique_lock lock((*installation)->mutex);
  if ((*installation)->permit) {
    lock.unlock();
    return call.resolve(nullptr);
  }
  auto permit = (*rt)->acquire_operation();
  if (!permit) {
    lock.unlock();
    return call.reject(rejection(permit.error()));
  }
  (*installation)->permit.emplace(std::move(*permit));
  lock.unlock();
  call.resolve(nullptr);
}

void unlock_after_update(const shell::Call& call) {
  auto installation = call.state<UpdateInstallation>("installation");
  if (!installation) return call.reject(installation.error());
  std::optional<OperationPermit> released;
  {
    std::lock_guard lock((*installation)->mutex);
    released.swap((*installation)->permit);
  }
  released.reset();  // gives the permit back to the Runtime
  call.resolve(nullptr);
}

void diagnostics_entries(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  std::string text = "[";
  bool first = true;
  for (const auto& record : (*rt)->journal().entries()) {
    if (!first) text.push_back(',');
    first = false;
    text += record.to_json_text();
  }
  text.push_back(']');
  call.resolve_text(std::move(text));
}

void device_action_task(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  // The exit, and the page that made the call going, stop the action: its
  // adb children are killed, its pauses end.
  std::stop_source stop;
  const std::stop_callback on_exit((*rt)->adb_calls().token(), [&stop] { stop.request_stop(); });
  const std::stop_callback on_abandon(call.abandoned(), [&stop] { stop.request_stop(); });
  // The wait for a thread counts against the first adb call's limit.
  call.answer(device_action(*rt, call.args(), stop.get_token(), call.made() + (*rt)->timeout()));
}

// A device call still waiting for a thread of the device lane when its limit
// passes answers as its first adb call would have at that limit.
void device_action_expired_task(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  const bool dropped = (*rt)->adb_calls().token().stop_requested() || call.abandoned().stop_requested();
  std::stop_source stop;
  if (dropped) stop.request_stop();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call.made());
  call.answer(device_action_expired(*rt, call.args(), waited, stop.get_token()));
}

void start_device_action(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  call.spawn_on(device_lane(), device_action_task, (*rt)->timeout(), device_action_expired_task);
}

void open_brand_link_task(const shell::Call& call) {
  auto rt = call.state<Runtime>("rt");
  if (!rt) return call.reject(rt.error());
  auto target = call.arg<std::string>("target");
  if (!target) return call.reject(target.error());
  call.answer(open_brand_link(**rt, *target));
}

// The feedback service's settings: the application's own when it manages
// some (tests point the reports at a peer of their own), else the build's.
feedback::FeedbackConfig feedback_config(const shell::Call& call) {
  if (auto own = call.state<feedback::FeedbackConfig>("feedback")) return **own;
  return feedback::FeedbackConfig::from_build_settings();
}

// A submission's message reaches the page as the call's rejection, a plain
// JSON string.
void answer_submission(const shell::Call& call, const feedback::Submission& submission) {
  if (submission) {
    call.resolve(*submission);
  } else {
    call.reject(nlohmann::json(submission.error()));
  }
}

// The report's limit counts from when the page made the call: a call that
// waited for a thread has only what is left of it for the request.
void submit_feedback_task(const shell::Call& call) {
  auto config = feedback_config(call);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(call.made() + config.timeout -
                                                                 std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return answer_submission(call, feedback::unconfirmed());
  config.timeout = left;
  answer_submission(call, feedback::submit_feedback(call.args(), config));
}

void start_submit_feedback(const shell::Call& call) {
  call.spawn_on(network_lane(), submit_feedback_task, feedback_config(call).timeout,
                [](const shell::Call& late) { answer_submission(late, feedback::unconfirmed()); });
}

}  // namespace

std::optional<std::string> system_locale() {
  auto languages = platform::preferred_ui_languages();
  if (languages.empty()) return std::nullopt;
  return languages.front();
}

bool dispatch_command(const shell::Call& call) {
  const std::string& name = call.name();
  if (name == "device_action") {
    start_device_action(call);
  } else if (name == "system_locale") {
    auto locale = system_locale();
    call.resolve(locale ? json(*locale) : json(nullptr));
  } else if (name == "report_ui_event") {
    report_ui_event(call);
  } else if (name == "submit_feedback") {
    start_submit_feedback(call);
  } else if (name == "lock_for_update") {
    lock_for_update(call);
  } else if (name == "open_brand_link") {
    call.spawn(open_brand_link_task);
  } else if (name == "diagnostics_entries") {
    diagnostics_entries(call);
  } else if (name == "unlock_after_update") {
    unlock_after_update(call);
  } else if (name == "supports_auto_update") {
    call.resolve(true);
  } else {
    return false;
  }
  return true;
}

}  // namespace zorv
