/*
 * Pairs with a phone by its six-digit code, then polls until the phone shows up as usable. The
 * guid that adb prints on pairing links the steps: it is looked for among the listed devices
 * first, then among the advertised connect services, and a matching service is connected to. Once
 * pairing is confirmed, later failures travel inside the PairReply and no longer as a failed
 * Result.
 */
#include "device/pairing.hpp"

#include "device/adb_parsers.hpp"
#include "device/adb_runner.hpp"
#include "device/connection.hpp"
#include "device/validation_error.hpp"

namespace zorv {

using nlohmann::json;

namespace {

// The dot keeps one guid from matching a longer one: adb-X matches adb-X and adb-X.local, but not
// adb-X2.
bool names_guid(std::string_view name, const std::string& guid) {
  return name == guid || (name.size() > guid.size() && name.starts_with(guid) && name[guid.size()] == '.');
}

bool is_pairing_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ArgList pair_command(std::string_view address) { return {"pair", std::string(address)}; }

Result<PairReply> pair_phone(const Runtime& rt, AdbContext& ctx, std::string_view address, std::string_view code) {
  auto normalized = parse_address(address);
  if (!normalized) return fail(normalized.error());
  if (!is_pairing_code(code)) return fail(validation_error("请输入六位数字配对码"));
  auto out = run_adb(rt, ctx, pair_command(*normalized), std::string(code));
  if (!out) return fail(out.error());
  if (!reports_paired(*out)) {
    return fail(validation_error("未确认配对成功，请重新打开手机配对页面后重试"));
  }
  const auto guid = pairing_guid(*out);

  std::vector<MdnsService> candidates;
  std::optional<AppError> connection_error;
  // Five rounds, each ending in a 400 ms pause, wait about two seconds plus the time of the calls.
  // A failed device list is passed over, while a failed discovery ends the loop.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (guid) {
      if (auto devices = list_devices(rt, ctx)) {
        for (const auto& d : *devices) {
          if (d.status == "device" && names_guid(d.serial, *guid)) {
            return PairReply{
                json{{"candidates", json::array()}, {"connected", true}, {"paired", true}, {"serial", d.serial}},
                std::nullopt};
          }
        }
      }
    }
    auto services = discover_services(rt, ctx);
    if (!services) {
      connection_error = services.error();
      break;
    }
    // Each round replaces the list, so the reply carries the services of the last successful
    // discovery.
    candidates = connect_services(std::move(*services));
    if (guid) {
      const MdnsService* match = nullptr;
      for (const auto& s : candidates) {
        if (names_guid(s.name, *guid)) {
          match = &s;
          break;
        }
      }
      if (match) {
        auto connected = connect_address(rt, ctx, match->address);
        if (connected) {
          return PairReply{json{{"candidates", json::array()}, {"connected", true}, {"paired", true}}, std::nullopt};
        }
        connection_error = connected.error();
        break;
      }
    }
    adb_pause(ctx, std::chrono::milliseconds(400));
  }
  return PairReply{json{{"candidates", to_json(candidates)},
                        {"connected", false},
                        {"connection_error", AppError::to_json(connection_error)},
                        {"paired", true}},
                   std::move(connection_error)};
}

}  // namespace zorv
