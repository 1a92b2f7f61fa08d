// The pure functions between adb's text and the device operations: the
// device list and wireless-service list grammars, the readers of what
// `adb pair`, `dumpsys activity settings` and `pm path` print, and the checks
// on serials and phantom-process setting values. Addresses have their own
// grammar in device/address.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "device/address.hpp"

namespace zorv {

using ArgList = std::vector<std::string>;

// One line of `adb devices -l`.
struct Device {
  std::string serial;
  std::string model;
  std::string status;     // device, offline, unauthorized, no_permissions
  std::string transport;  // usb, wireless, emulator

  friend bool operator==(const Device&, const Device&) = default;
};

// One line of `adb mdns services`.
struct MdnsService {
  std::string name;
  std::string address;  // normalized by parse_address
  std::string kind;     // pairing, connect

  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

nlohmann::json to_json(const Device& device);
nlohmann::json to_json(const MdnsService& service);
nlohmann::json to_json(const std::vector<Device>& devices);
nlohmann::json to_json(const std::vector<MdnsService>& services);

std::optional<Device> parse_device_line(std::string_view line);
std::vector<Device> parse_devices(std::string_view text);
// The record of one service instance: the kind from its type (pairing before
// connect), the address normalized; nothing for another type, a refused
// address, an address no phone has (loopback, broadcast, reserved) or a name
// with control characters or bidirectional overrides.
std::optional<MdnsService> service_record(std::string_view name, std::string_view type, const SocketAddress& address);
std::optional<MdnsService> service_record(std::string_view name, std::string_view type, std::string_view address);
std::optional<MdnsService> parse_service_line(std::string_view line);
std::vector<MdnsService> parse_services(std::string_view text);
std::vector<MdnsService> connect_services(std::vector<MdnsService> services);

// `adb mdns check` of an adb with mDNS of its own answers
//   mdns daemon version [Openscreen discovery 0.0.0]
// one without (Debian's) prints an empty line, a broken one
//   ERROR: mdns daemon unavailable
bool adb_has_mdns(std::string_view check_output);

// `adb connect` exits 0 either way and prints one line:
//   connected to 192.168.1.20:5555
//   already connected to 192.168.1.20:5555
//   failed to connect to '192.168.1.20:5555': Connection refused
//   failed to authenticate to 192.168.1.20:5555
// True for the first two.
bool reports_connected(std::string_view connect_output);

// `adb pair` with the code on standard input, the prompt without a line feed:
//   Enter pairing code: Successfully paired to 127.0.0.1:42001 [guid=adb-ZORV0001-AbCdEf]
// or "Failed: Wrong password or connection was dropped."; adb 34 instead exits
// 1 with "error: protocol fault (couldn't read status message): Success".
bool reports_paired(std::string_view pair_output);

// The guid `adb pair` reports for the paired phone: the text after the first
// "[guid=" up to the next "]" (or, without one, up to the next "[guid=" or the
// end); nothing when absent or empty.
std::optional<std::string> pairing_guid(std::string_view output);

// The first line of `dumpsys activity settings` that reads
// "max_phantom_processes=<u32>" once trimmed, e.g. "  max_phantom_processes=32".
std::optional<std::uint32_t> find_framework_limit(std::string_view probe_output);

// True when some line of `pm path` output starts with "package:".
bool lists_package(std::string_view pm_path_output);

// The stage word of a call, from its argument list alone.
std::string_view adb_stage(const ArgList& args);

// The call that runs `command` in the shell of the phone `serial`:
// "-s", serial, "shell", then the command's words.
ArgList shell_call(std::string_view serial, const ArgList& command);

// True when the call runs a command in a phone's shell ("-s", S, "shell", ...):
// its standard output is then the phone's, not adb's.
bool runs_on_phone(const ArgList& args);

// True when `text` names a Java exception: "Exception" or "exception" as a
// word, or a class name ending in it ("java.lang.SecurityException"), but not
// a package name that holds the word ("com.example.exceptionlogger").
bool mentions_exception(std::string_view text);

// The errors of a phone that cannot be used at `stage`: it waits for the
// user to allow this computer, or it is offline or no longer there.
AppError unauthorized_error(std::string_view stage);
AppError offline_error(std::string_view stage);

// The classification of a completed adb run: the trimmed standard output or
// the error its wording and exit code call for, reading both streams:
//   adb: device 'R5CT10ABC' not found    } offline: a line of standard error of a
//   error: device 'R5CT10ABC' not found  } call with "-s", "R5CT10ABC", whose phone adb
//                                          no longer lists (unplugged since)
//   error: device unauthorized.      -> unauthorized  } except for `devices`, whose
//   adb: device offline              -> offline       } list names these states
// Those two are adb's words: for a shell command they are read on standard
// error only, since its standard output is the phone's (package names such as
// com.example.offlinemaps); an exception in a shell command's standard output
// counts only as mentions_exception finds it.
//   failed to connect to '192.168.1.20:5555': Connection refused
//                                    -> failed although adb exits 0 (`connect`, `pair`)
//   "error:", "cannot connect", "Exception", "Permission denied"
//                                    -> failed although the exit code is 0
// and any run that exits non-zero, e.g. adb 34's failed pairing (exit 1):
//   error: protocol fault (couldn't read status message): Success
// A failed run is then permission_denied ("permission", SecurityException),
// network_unreachable ("refused", "unreachable", "cannot connect"),
// pair_failed for `pair`, otherwise adb_failed.
Result<std::string> classify_adb_output(const ArgList& args, std::uint32_t exit_code, std::string_view out,
                                        std::string_view err);

Result<void> validate_serial(std::string_view serial);
// key is "limit" or "monitor"; "null" passes for every key.
Result<void> validate_config_value(std::string_view key, std::string_view value);

}  // namespace zorv
