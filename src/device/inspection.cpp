/*
 * Reads a phone step by step into one Inspection and judges the state of its restore record.
 * Properties come first, because the API level selects the strategy, the strategy selects which
 * setting is read, and the record can be judged only once all of these are known. A failed
 * property or setting read ends the inspection, while a failed capability probe is kept inside the
 * result.
 */
#include "device/inspection.hpp"

#include <system_error>

#include "device/adb_parsers.hpp"
#include "device/decimal.hpp"
#include "device/presence.hpp"
#include "device/validation_error.hpp"

namespace zorv {

std::string backup_status_of(const Runtime& rt, const Inspection& phone) {
  auto record = load_backup(rt, phone.identity);
  if (!record) return "unreadable";
  if (!record->has_value()) {
    std::error_code ec;
    // A pending file without a final record means a save did not finish. If the lookup itself
    // fails, the answer is "none".
    const bool pending = std::filesystem::exists(backup_pending_path(rt, phone.identity), ec);
    return pending && !ec ? "incomplete" : "none";
  }
  const Backup& b = **record;
  // These fields describe the system the record was made for, so any difference outranks the value
  // check below.
  if (b.identity != phone.identity || b.fingerprint != phone.fingerprint || b.sdk != phone.sdk ||
      b.strategy != phone.strategy || b.target != phone.target) {
    return "system_changed";
  }
  // With original "null" and target "64", a phone holding either is "available", and one holding
  // "40" is "external_change".
  return phone.value == b.original || phone.value == b.target ? "available" : "external_change";
}

ArgList first_inspection_read() { return {"getprop", "ro.product.model"}; }

Result<Inspection> inspect_device(const Runtime& rt, AdbContext& ctx, std::string_view serial) {
  Inspection out;
  out.serial = std::string(serial);

  auto prop = [&](const char* name) { return read_shell(rt, ctx, serial, {"getprop", name}); };
  // A reading refused below may be a phone that went away during the call.
  auto refused = [&](AppError error) -> Result<Inspection> {
    // When the phone is gone, the caller should learn that rather than that its reading was bad.
    return unless_gone<Inspection>(rt, ctx, serial, "identity", fail(std::move(error)));
  };

  auto model = read_shell(rt, ctx, serial, first_inspection_read());
  if (!model) return fail(model.error());
  out.model = std::move(*model);
  auto brand = prop("ro.product.brand");
  if (!brand) return fail(brand.error());
  out.brand = std::move(*brand);
  auto android = prop("ro.build.version.release");
  if (!android) return fail(android.error());
  out.android = std::move(*android);

  auto sdk_text = prop("ro.build.version.sdk");
  if (!sdk_text) return fail(sdk_text.error());
  const auto sdk = parse_u32_decimal(*sdk_text);
  if (!sdk) return refused(validation_error("无法识别 Android 版本"));
  out.sdk = *sdk;

  auto identity = prop("ro.serialno");
  if (!identity) return fail(identity.error());
  if (!is_usable_identity(*identity)) {
    return refused(validation_error("无法取得可靠的设备标识，不能建立恢复记录"));
  }
  out.identity = std::move(*identity);

  auto fingerprint = prop("ro.build.fingerprint");
  if (!fingerprint) return fail(fingerprint.error());
  if (fingerprint->empty()) return fail(validation_error("无法读取系统构建信息"));
  out.fingerprint = std::move(*fingerprint);

  const PhantomStrategy strategy = strategy_for_sdk(out.sdk);
  out.strategy = std::string(strategy.word);
  out.target = std::string(strategy.target);
  // An unsupported phone has no setting to read, so its value stays empty and one shell command is
  // saved.
  if (!strategy.read.empty()) {
    auto value = read_shell(rt, ctx, serial, strategy.read);
    if (!value) return fail(value.error());
    if (auto valid = validate_config_value(out.strategy, *value); !valid) {
      return unless_gone<Inspection>(rt, ctx, serial, shell_stage(serial, strategy.read), fail(valid.error()));
    }
    out.value = std::move(*value);
  }

  // Must follow the readings above: the status compares identity, fingerprint, sdk, strategy,
  // target and value, all taken from out.
  out.backup_status = backup_status_of(rt, out);
  out.can_restore = out.backup_status == "available";

  const ArgList probe_command{"dumpsys", "activity", "settings"};
  std::string probe;
  if (auto settings = run_shell(rt, ctx, serial, probe_command)) {
    probe = std::move(*settings);
  } else {
    // The probe only informs, so its failure is journaled and stored and the inspection goes on.
    rt.journal().record("capability_probe", "error", settings.error(), 0);
    out.capability_error = settings.error();
  }
  out.framework_limit = find_framework_limit(probe);
  // A probe that answered without the limit says "unconfirmed" only of a
  // phone that is still there; a failed probe is kept as its error.
  if (!out.framework_limit && !out.capability_error) {
    if (auto here = confirm_still_connected(rt, ctx, serial, shell_stage(serial, probe_command)); !here) {
      return fail(here.error());
    }
  }

  // The strategy outranks the probe: an unsupported phone stays so even if a limit was found.
  if (out.strategy == "unsupported") {
    out.capability = "unsupported";
  } else {
    out.capability = out.framework_limit ? "framework_detected" : "unconfirmed";
  }
  // A value of "32" with a reported limit of 32 gives "limit_confirmed". Text such as "null" does
  // not parse, which leaves "configuration_only", as does the "monitor" strategy, which has no
  // number to compare.
  const auto value_number = parse_u32_decimal(out.value);
  const bool confirmed = out.strategy == "limit" && out.framework_limit && value_number &&
                         *value_number == *out.framework_limit;
  out.runtime_status = confirmed ? "limit_confirmed" : "configuration_only";
  return out;
}

}  // namespace zorv
