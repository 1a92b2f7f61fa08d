// The one argument of `device_action`: an object tagged by `action`, one
// variant per device action, each with its own fields.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "device/adb_parsers.hpp"
#include "device/inspection_record.hpp"

namespace zorv {

namespace request {
struct Discover {};
struct Devices {};
struct ConnectionStatus {};
struct Pair {
  std::string address;
  std::string code;
};
struct Connect {
  std::string address;
};
struct UsbWifi {
  std::string serial;
  std::string address;
};
struct InspectDevice {
  std::string serial;
};
struct ChangeSetting {
  Inspection expected;
  bool restore = false;
};
struct ArchiveBackup {
  Inspection expected;
};
struct InspectSetup {
  std::string serial;
};
struct SetupItem {
  Inspection expected;
  std::string item;
  bool restore = false;
};
struct OpenAppSettings {
  Inspection expected;
};
struct OpenDeveloperSettings {
  Inspection expected;
};
}  // namespace request

struct Request {
  // Each type's word, fields, builder and first adb call are one entry of
  // request.cpp's table, found by the type; this order is only the one in
  // which the fault for an unknown action lists the words.
  using Body = std::variant<request::Discover, request::Devices, request::ConnectionStatus, request::Pair,
                            request::Connect, request::UsbWifi, request::InspectDevice, request::ChangeSetting,
                            request::ArchiveBackup, request::InspectSetup, request::SetupItem,
                            request::OpenAppSettings, request::OpenDeveloperSettings>;
  Body body;

  // The action word, e.g. "usb_wifi".
  std::string_view action() const;

  // The arguments of the first adb call that the action makes once its own
  // checks (an address, a code, an item word) have passed.
  ArgList first_adb_call() const;

  // Checks the shape only (action, members, JSON types); the content of each
  // field is checked by the action. A fault comes back as its description.
  static std::expected<Request, std::string> from_json(const nlohmann::json& value);
};

}  // namespace zorv
