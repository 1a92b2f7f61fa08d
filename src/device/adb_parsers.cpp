#include "device/adb_parsers.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "device/decimal.hpp"
#include "device/validation_error.hpp"

namespace zorv {

nlohmann::json to_json(const Device& device) {
  return {{"serial", device.serial}, {"model", device.model}, {"status", device.status},
          {"transport", device.transport}};
}

nlohmann::json to_json(const MdnsService& service) {
  return {{"name", service.name}, {"address", service.address}, {"kind", service.kind}};
}

nlohmann::json to_json(const std::vector<Device>& devices) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : devices) out.push_back(to_json(d));
  return out;
}

nlohmann::json to_json(const std::vector<MdnsService>& services) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : services) out.push_back(to_json(s));
  return out;
}

// R5CT10ABC              device usb:1-1 product:a52qnsxx model:SM_A525F device:a52q transport_id:3
// 0123456789ABCDEF       no permissions (user alice is not in the plugdev group); see [...] usb:1-2
std::optional<Device> parse_device_line(std::string_view line) {
  auto words = text::split_words(line);
  if (words.size() < 2) return std::nullopt;
  Device d;
  const auto state = words[1];
  if (state == "device" || state == "offline" || state == "unauthorized") {
    d.status = std::string(state);
  } else if (state == "no") {
    d.status = "no_permissions";
  } else {
    return std::nullopt;
  }
  d.serial = std::string(words[0]);
  if (d.serial.size() >= 9 && d.serial.starts_with("emulator-")) {
    d.transport = "emulator";
  } else if (parse_socket_address(d.serial) || d.serial.find("._adb-tls-connect.") != std::string::npos) {
    d.transport = "wireless";
  } else {
    d.transport = "usb";
  }
  d.model = "Android 设备";
  for (auto word : words) {
    if (word.starts_with("model:")) {
      std::string model(word.substr(6));
      for (char& ch : model) {
        if (ch == '_') ch = ' ';
      }
      d.model = std::move(model);
      break;
    }
  }
  return d;
}

std::vector<Device> parse_devices(std::string_view text) {
  std::vector<Device> out;
  for (auto line : text::split_lines(text)) {
    if (auto d = parse_device_line(line)) out.push_back(std::move(*d));
  }
  return out;
}

namespace {

// An announced address that no phone has: loopback, the unspecified address
// and "this network" (0/8), multicast, the reserved block and the broadcast
// address (240/4); for IPv6 loopback, unspecified and multicast.
bool no_phones_address(const SocketAddress& a) {
  if (a.is_loopback()) return true;
  if (!a.v6) return a.bytes[0] == 0 || a.bytes[0] >= 224;
  bool all_zero = true;
  for (auto b : a.bytes) all_zero = all_zero && b == 0;
  return all_zero || a.bytes[0] == 0xFF;
}

// A name that reads as it is: valid UTF-8 without control characters (C0,
// DEL, C1) and without the bidirectional overrides and isolates, which turn
// the text shown after them around.
bool plain_name(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || static_cast<std::size_t>(end - p) < len) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return false;
    p += len;
  }
  return true;
}

}  // namespace

std::optional<MdnsService> service_record(std::string_view name, std::string_view type, std::string_view address) {
  auto a = parse_socket_address(address);
  if (!a) return std::nullopt;
  return service_record(name, type, *a);
}

std::optional<MdnsService> service_record(std::string_view name, std::string_view type, const SocketAddress& address) {
  if (!plain_name(name)) return std::nullopt;
  if (no_phones_address(address)) return std::nullopt;
  MdnsService s;
  if (type.find("_adb-tls-pairing") != std::string_view::npos) {
    s.kind = "pairing";
  } else if (type.find("_adb-tls-connect") != std::string_view::npos) {
    s.kind = "connect";
  } else {
    return std::nullopt;
  }
  auto normalized = checked_address(address);
  if (!normalized) return std::nullopt;
  s.name = std::string(name);
  s.address = std::move(*normalized);
  return s;
}

// adb-R5CT10ABC-AbCdEf	_adb-tls-connect._tcp	192.168.1.20:41235
std::optional<MdnsService> parse_service_line(std::string_view line) {
  auto words = text::split_words(line);
  if (words.size() < 3) return std::nullopt;
  return service_record(words[0], words[1], words[2]);
}

std::vector<MdnsService> parse_services(std::string_view text) {
  std::vector<MdnsService> out;
  for (auto line : text::split_lines(text)) {
    if (auto s = parse_service_line(line)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<MdnsService> connect_services(std::vector<MdnsService> services) {
  std::vector<MdnsService> out;
  for (auto& s : services) {
    if (s.kind == "connect") out.push_back(std::move(s));
  }
  return out;
}

// mdns daemon version [Openscreen discovery 0.0.0]
bool adb_has_mdns(std::string_view check_output) {
  return check_output.find("mdns daemon version") != std::string_view::npos;
}

// connected to 192.168.1.20:5555
// already connected to 192.168.1.20:5555
bool reports_connected(std::string_view connect_output) {
  return connect_output.find("connected to") != std::string_view::npos;
}

// Enter pairing code: Successfully paired to 127.0.0.1:42001 [guid=adb-ZORV0001-AbCdEf]
bool reports_paired(std::string_view pair_output) {
  return pair_output.find("Successfully paired") != std::string_view::npos;
}

// `adb pair` with the code on standard input, the prompt without a line feed:
// Enter pairing code: Successfully paired to 127.0.0.1:42001 [guid=adb-ZORV0001-AbCdEf]
std::optional<std::string> pairing_guid(std::string_view output) {
  constexpr std::string_view marker = "[guid=";
  auto start = output.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  auto rest = output.substr(start + marker.size());
  auto end = rest.find(']');
  if (end == std::string_view::npos) end = rest.find(marker);
  auto guid = rest.substr(0, end);
  if (guid.empty()) return std::nullopt;
  return std::string(guid);
}

// `dumpsys activity settings`: a header line, then indented name=value lines
// ACTIVITY MANAGER SETTINGS (dumpsys activity settings) activity_manager_constants:
//   max_phantom_processes=32
std::optional<std::uint32_t> find_framework_limit(std::string_view probe_output) {
  static constexpr std::string_view key = "max_phantom_processes=";
  for (const auto raw : text::split_lines(probe_output)) {
    const auto line = text::trim(raw);
    if (!line.starts_with(key)) continue;
    if (auto limit = parse_u32_decimal(text::trim(line.substr(key.size())))) return limit;
  }
  return std::nullopt;
}

// `pm path com.zorv.plus`, one line per installed file:
// package:/data/app/~~Ab3x==/com.zorv.plus-Xy9z==/base.apk
bool lists_package(std::string_view output) {
  for (const auto line : text::split_lines(output)) {
    if (line.starts_with("package:")) return true;
  }
  return false;
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool has_arg(const ArgList& args, std::string_view word) {
  for (const auto& a : args) {
    if (a == word) return true;
  }
  return false;
}

AppError runner_error(std::string_view code, std::string_view stage, std::string_view message, bool retryable) {
  return AppError::new_(code, stage, message, retryable);
}

}  // namespace

std::string_view adb_stage(const ArgList& args) {
  for (std::string_view word : {"put", "delete", "set", "+com.zorv.plus", "-com.zorv.plus"}) {
    if (has_arg(args, word)) return "configuration_write";
  }
  if (has_arg(args, "getprop")) return "identity";
  if (has_arg(args, "dumpsys")) return "runtime_probe";
  if (args.empty()) return "configuration_read";
  const auto& first = args.front();
  if (first == "connect") return "connect";
  if (first == "devices") return "devices";
  if (first == "pair") return "pair";
  if (first == "mdns") return "discovery";
  return "configuration_read";
}

ArgList shell_call(std::string_view serial, const ArgList& command) {
  ArgList full{"-s", std::string(serial), "shell"};
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

bool runs_on_phone(const ArgList& args) {
  const std::size_t command = args.size() >= 2 && args[0] == "-s" ? 2 : 0;
  return command < args.size() && args[command] == "shell";
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '.';
}

}  // namespace

// Android's commands print a Java exception on standard output, often with
// exit code 0:
//   Exception occurred while executing 'put':
//   java.lang.SecurityException: Permission denial: writing to settings requires:...
//   Security exception: Permission Denial: starting Intent { ... }
// The word counts where it names an exception: a word of its own, or the end
// of a class name, whose last part carries a capital letter. A package name
// ("com.example.exceptionlogger", "com.example.exception") never does.
bool mentions_exception(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && name_char(text[end])) ++end;
    std::string_view name = text.substr(i, end - i);
    i = end;
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);  // the end of a sentence
    const auto dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (!text::ascii_lower(last).ends_with("exception")) continue;
    if (dot == std::string_view::npos) return true;
    for (char c : last) {
      if (c >= 'A' && c <= 'Z') return true;
    }
  }
  return false;
}

AppError unauthorized_error(std::string_view stage) {
  return runner_error("unauthorized", stage, "请在手机上允许此电脑进行 USB 调试", true);
}

AppError offline_error(std::string_view stage) { return runner_error("offline", stage, "设备离线，请重新连接", true); }

namespace {

// adb's answer, on standard error, to a call addressed with "-s" to a phone it
// no longer lists: "adb: device 'SERIAL' not found" (adb 34), "error: device
// 'SERIAL' not found" (older releases).
bool names_missing_phone(const ArgList& args, std::string_view err) {
  if (args.size() < 2 || args[0] != "-s") return false;
  const std::string tail = "device '" + args[1] + "' not found";
  for (const auto line : text::split_lines(err)) {
    const auto words = text::trim(line);
    if (words == "adb: " + tail || words == "error: " + tail) return true;
  }
  return false;
}

}  // namespace

Result<std::string> classify_adb_output(const ArgList& args, std::uint32_t exit_code, std::string_view out_bytes,
                                        std::string_view err_bytes) {
  const std::string_view stage = adb_stage(args);
  const std::string decoded = text::decode_utf8_lossy(out_bytes);
  std::string out(text::trim(decoded));
  const std::string err = text::decode_utf8_lossy(err_bytes);
  const std::string lowered = text::ascii_lower(out + "\n" + err);
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
  // adb names its own failures on standard error, and in the output of the
  // commands it answers itself (devices, connect, pair, tcpip, ...). A shell
  // command's standard output is the phone's: a listing of package names such
  // as com.example.offlinemaps says nothing about the connection.
  const bool phone_output = runs_on_phone(args);
  const std::string adb_words = phone_output ? text::ascii_lower(err) : lowered;

  if (names_missing_phone(args, err)) return fail(offline_error(stage));
  if (contains(adb_words, "unauthorized") && first != "devices") return fail(unauthorized_error(stage));
  if (contains(adb_words, "offline") && first != "devices") return fail(offline_error(stage));
  const bool exception = phone_output ? contains(adb_words, "exception") || mentions_exception(out)
                                      : contains(lowered, "exception");
  bool failed = exit_code != 0;
  if (!failed) {
    if ((first == "connect" || first == "pair") && contains(lowered, "failed")) {
      failed = true;
    } else if (contains(lowered, "cannot connect") || contains(lowered, "error:") || exception ||
               contains(lowered, "permission denied")) {
      failed = true;
    }
  }
  if (!failed) return out;

  if (contains(lowered, "permission") || contains(lowered, "securityexception")) {
    return fail(runner_error("permission_denied", stage, "系统拒绝操作，请检查调试授权或厂商安全设置", true));
  }
  if (contains(lowered, "refused") || contains(lowered, "unreachable") || contains(lowered, "cannot connect")) {
    return fail(runner_error("network_unreachable", stage, "无法连接，请检查网络以及连接端口", true));
  }
  if (stage == "pair") {
    return fail(runner_error("pair_failed", stage, "配对失败，请重新打开手机配对页面并输入新配对码", true));
  }
  return fail(runner_error("adb_failed", stage, "ADB 操作失败，请重新连接并导出诊断日志", true));
}

Result<void> validate_serial(std::string_view serial) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
           c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
  };
  bool ok = !serial.empty() && serial.size() <= 256;
  for (char c : serial) ok = ok && allowed(c);
  if (!ok) return fail(validation_error("设备标识无效，请重新选择设备"));
  return {};
}

Result<void> validate_config_value(std::string_view key, std::string_view value) {
  if (value == "null") return {};
  if (key == "limit") {
    // A non-negative 32-bit signed integer, as the phone's setting holds it.
    if (auto number = parse_u32_decimal(value); number && *number <= 2147483647u) return {};
  } else if (key == "monitor") {
    if (value == "true" || value == "false") return {};
  }
  return fail(validation_error("系统返回了未知配置，已停止修改"));
}

}  // namespace zorv
