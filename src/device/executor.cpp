/*
 * Runs one request from start to reply: it takes the operation permit where one is needed, picks
 * the action by the request's type and turns the result into JSON. The actions return different
 * types, so small adapters and a compile-time branch bring them to one reply shape. Errors pass
 * through unchanged at every level.
 */
#include "device/executor.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "device/adb_runner.hpp"
#include "device/archive.hpp"
#include "device/change_setting.hpp"
#include "device/connection.hpp"
#include "device/inspection.hpp"
#include "device/pairing.hpp"
#include "device/setup/checklist.hpp"
#include "device/setup/settings_pages.hpp"
#include "device/setup/setup_item.hpp"
#include "device/usb_wifi.hpp"

namespace zorv {

using nlohmann::json;

namespace {

// Fits results whose value has its own to_json member, such as an Inspection; the lists of
// services and devices use the free to_json function instead.
template <typename T>
Result<json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return r->to_json();
}

// An action with nothing to return answers JSON null on success, so callers still receive a value.
Result<json> as_null(Result<void> r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

// One overload per request type; std::visit selects it at compile time, so a new type without a
// matching overload does not build. The struct holds only references and must not outlive the call
// that creates it.
struct Arms {
  const Runtime& rt;
  AdbContext& ctx;

  Result<json> operator()(request::Discover&) const {
    auto services = discover_services(rt, ctx);
    if (!services) return fail(services.error());
    return to_json(*services);
  }
  Result<json> operator()(request::Devices&) const {
    auto devices = list_distinct_devices(rt, ctx);
    if (!devices) return fail(devices.error());
    return to_json(*devices);
  }
  Result<json> operator()(request::ConnectionStatus&) const {
    auto devices = list_devices(rt, ctx);
    if (!devices) return fail(devices.error());
    return to_json(*devices);
  }
  // The one arm that returns an ActionReply. A pairing can succeed while the connection after it
  // fails; that error then travels beside the reply and the request still counts as successful.
  Result<ActionReply> operator()(request::Pair& r) const {
    auto paired = pair_phone(rt, ctx, r.address, r.code);
    if (!paired) return fail(paired.error());
    return ActionReply{std::move(paired->reply), std::move(paired->connection_error)};
  }
  Result<json> operator()(request::Connect& r) const { return as_null(connect_address(rt, ctx, r.address)); }
  Result<json> operator()(request::UsbWifi& r) const {
    auto address = switch_usb_to_wifi(rt, ctx, r.serial, r.address);
    if (!address) return fail(address.error());
    return json(*address);
  }

  // Inspection, phantom-process setting, archive, checklist and phone settings
  // pages: each arm hands its fields to the action that owns them.
  Result<json> operator()(request::InspectDevice& r) const { return as_json(inspect_device(rt, ctx, r.serial)); }
  Result<json> operator()(request::ChangeSetting& r) const {
    return as_json(change_setting(rt, ctx, r.expected, r.restore));
  }
  Result<json> operator()(request::ArchiveBackup& r) const { return as_json(archive_backup(rt, ctx, r.expected)); }
  Result<json> operator()(request::InspectSetup& r) const { return as_json(inspect_setup(rt, ctx, r.serial)); }
  Result<json> operator()(request::SetupItem& r) const {
    return as_json(setup_item(rt, ctx, r.expected, r.item, r.restore));
  }
  Result<json> operator()(request::OpenAppSettings& r) const { return as_null(open_app_settings(rt, ctx, r.expected)); }
  Result<json> operator()(request::OpenDeveloperSettings& r) const {
    return as_null(open_developer_settings(rt, ctx, r.expected));
  }
};

}  // namespace

Result<ActionReply> run_request(const Runtime& rt, AdbContext& ctx, Request request) {
  // The connection poll only lists: it runs beside any operation, without the permit.
  std::optional<OperationPermit> permit;
  // The permit is declared outside this block so that it lives until the function returns,
  // covering the whole action. If it cannot be taken, the action does not start.
  if (!std::holds_alternative<request::ConnectionStatus>(request.body)) {
    auto acquired = rt.acquire_operation();
    if (!acquired) return fail(acquired.error());
    permit.emplace(std::move(*acquired));
  }
  return std::visit(
      [&rt, &ctx](auto& body) -> Result<ActionReply> {
        auto r = Arms{rt, ctx}(body);
        if (!r) return fail(r.error());
        // Decided at compile time from the arm's return type: a reply that is already complete is
        // moved out, and a plain JSON value is wrapped with no connection error.
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, ActionReply>) {
          return std::move(*r);
        } else {
          return ActionReply{std::move(*r), std::nullopt};
        }
      },
      request.body);
}

Result<json> execute_request(const Runtime& rt, AdbContext& ctx, Request request) {
  auto r = run_request(rt, ctx, std::move(request));
  if (!r) return fail(r.error());
  // The connection error is dropped here; callers that need it use run_request.
  return std::move(r->value);
}

}  // namespace zorv
