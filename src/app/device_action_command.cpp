/*
 * Turns the arguments of a device action into a typed request, runs it and shapes the outcome into
 * a reply and journal entries. Both entry points parse through read_request, so a malformed call
 * is rejected with the same words whether it ran or expired while waiting, and neither way is it
 * journalled. The stop token and the deadline travel to the adb calls inside the AdbContext.
 */
#include <expected>
#include <type_traits>

#include "device/adb_runner.hpp"
#include "device/executor.hpp"
#include "app/device_action_command.hpp"

namespace zorv {
namespace {

using nlohmann::json;

std::chrono::steady_clock::time_point now(const Runtime& rt) {
  // Both readings of a duration go through here, so they come from the same source; an empty
  // action_clock falls back to the steady clock.
  auto clock = rt.options().action_clock;
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

std::string_view journal_operation(const Request& request) {
  if (const auto* change = std::get_if<request::ChangeSetting>(&request.body); change && change->restore) {
    return "restore_setting";
  }
  return request.action();
}

namespace {

std::expected<Request, json> read_request(const std::shared_ptr<Runtime>& rt, const json& args) {
  // Tested first because both callers dereference rt once they hold a request.
  if (!rt) return std::unexpected(json("state not managed for field `rt` on command `device_action`"));
  if (!args.is_object() || !args.contains("request")) {
    return std::unexpected(json("command `device_action` is missing its required argument `request`"));
  }
  auto request = Request::from_json(args.at("request"));
  if (!request) {
    return std::unexpected(json("invalid argument `request` of command `device_action`: " + request.error()));
  }
  return std::move(*request);
}

// The stage of an action's first adb call.
std::string_view first_stage(const Request& request) { return adb_stage(request.first_adb_call()); }

// `ctx.stop()` tells, once the action has run, whether its call was dropped
// meanwhile: such a call is answered to nobody and leaves no entry.
shell::CommandReply run_device_action(const std::shared_ptr<Runtime>& rt, const json& args, AdbContext& ctx) {
  auto request = read_request(rt, args);
  if (!request) return std::unexpected(request.error());

  // The connection poll leaves no entry.
  if (std::holds_alternative<request::ConnectionStatus>(request->body)) {
    auto devices = execute_request(*rt, ctx, std::move(*request));
    if (!devices) return std::unexpected(AppError::to_json(devices.error()));
    return std::move(*devices);
  }

  // Worked out and copied before run_request takes the request by move; after that *request must
  // not be read.
  const std::string operation(journal_operation(*request));
  const auto start = now(*rt);
  auto result = run_request(*rt, ctx, std::move(*request));
  const auto elapsed = now(*rt) - start;
  // A replaced clock may run backwards, and a negative count cast to unsigned would become huge:
  // -1 would turn into 18446744073709551615. Such a span is recorded as 0.
  const auto duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // Returning here passes over both record calls below, so the connect entry is left out as well.
  if (ctx.stop().stop_requested()) {
    if (!result) return std::unexpected(AppError::to_json(result.error()));
    return std::move(result->value);
  }

  Journal& journal = rt->journal();
  if (!result) {
    journal.record(operation, "error", result.error(), duration_ms);
    return std::unexpected(AppError::to_json(result.error()));
  }
  journal.record(operation, "success", std::nullopt, duration_ms);
  // An action can succeed and still carry a connection error. It then leaves two entries, its own
  // success first and the failed connect second, while the page receives the value.
  if (result->connection_error) journal.record("connect", "error", *result->connection_error, 0);
  return std::move(result->value);
}

}  // namespace

shell::CommandReply device_action(const std::shared_ptr<Runtime>& rt, const json& args, std::stop_token stop,
                           std::optional<std::chrono::steady_clock::time_point> first_call_by) {
  AdbContext ctx(std::move(stop), first_call_by);
  return run_device_action(rt, args, ctx);
}

shell::CommandReply device_action_expired(const std::shared_ptr<Runtime>& rt, const json& args,
                                   std::chrono::milliseconds waited, const std::stop_token& stop) {
  auto request = read_request(rt, args);
  if (!request) return std::unexpected(request.error());
  const AppError error = adb_timeout_error(first_stage(*request));
  // Keeps the expired path in step with run_device_action: polls and dropped calls leave no entry,
  // yet the error is still returned.
  if (!std::holds_alternative<request::ConnectionStatus>(request->body) && !stop.stop_requested()) {
    rt->journal().record(journal_operation(*request), "error", error,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count())));
  }
  return std::unexpected(AppError::to_json(error));
}

}  // namespace zorv
