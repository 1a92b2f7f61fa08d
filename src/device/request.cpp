#include "device/request.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "base/json_read.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using Fault = std::unexpected<std::string>;

constexpr std::array<std::string_view, 13> action_words{
    "discover",       "devices",        "connection_status", "pair",          "connect",
    "usb_wifi",       "inspect_device", "change_setting",    "archive_backup", "inspect_setup",
    "setup_item",     "open_app_settings", "open_developer_settings",
};

std::string quoted_list(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

// The field values of one variant, filled by name (object form) or by
// position (array form).
struct Fields {
  std::optional<std::string> address, code, serial, item;
  std::optional<Inspection> expected;
  std::optional<bool> restore;
};

enum class Kind { text, boolean, inspection };

Kind kind_of(std::string_view field) {
  if (field == "restore") return Kind::boolean;
  if (field == "expected") return Kind::inspection;
  return Kind::text;
}

std::expected<void, std::string> read_field(Fields& f, std::string_view field, const json& v) {
  switch (kind_of(field)) {
    case Kind::text: {
      if (!v.is_string()) {
        return Fault("invalid type for `" + std::string(field) + "`: " + json_type_name(v, JsonTypeWords::with_article) +
                     ", expected a string");
      }
      std::string s = v.get<std::string>();
      if (field == "address") f.address = std::move(s);
      else if (field == "code") f.code = std::move(s);
      else if (field == "serial") f.serial = std::move(s);
      else f.item = std::move(s);
      return {};
    }
    case Kind::boolean:
      if (!v.is_boolean()) {
        return Fault("invalid type for `restore`: " + json_type_name(v, JsonTypeWords::with_article) +
                     ", expected a boolean");
      }
      f.restore = v.get<bool>();
      return {};
    case Kind::inspection: {
      auto inspection = Inspection::from_json(v);
      if (!inspection) return Fault("invalid `expected`: " + inspection.error());
      f.expected = std::move(*inspection);
      return {};
    }
  }
  return {};
}

std::span<const std::string_view> fields_of(std::size_t index) {
  static constexpr std::array<std::string_view, 0> none{};
  static constexpr std::array<std::string_view, 2> pair{"address", "code"};
  static constexpr std::array<std::string_view, 1> address{"address"};
  static constexpr std::array<std::string_view, 2> usb_wifi{"serial", "address"};
  static constexpr std::array<std::string_view, 1> serial{"serial"};
  static constexpr std::array<std::string_view, 2> change{"expected", "restore"};
  static constexpr std::array<std::string_view, 1> expected{"expected"};
  static constexpr std::array<std::string_view, 3> setup_item{"expected", "item", "restore"};
  switch (index) {
    case 3: return pair;
    case 4: return address;
    case 5: return usb_wifi;
    case 6: return serial;
    case 7: return change;
    case 8: return expected;
    case 9: return serial;
    case 10: return setup_item;
    case 11:
    case 12: return expected;
    default: return none;
  }
}

bool given(const Fields& f, std::string_view field) {
  if (field == "address") return f.address.has_value();
  if (field == "code") return f.code.has_value();
  if (field == "serial") return f.serial.has_value();
  if (field == "item") return f.item.has_value();
  if (field == "expected") return f.expected.has_value();
  return f.restore.has_value();
}

Request::Body build(std::size_t index, Fields& f) {
  switch (index) {
    case 0: return request::Discover{};
    case 1: return request::Devices{};
    case 2: return request::ConnectionStatus{};
    case 3: return request::Pair{std::move(*f.address), std::move(*f.code)};
    case 4: return request::Connect{std::move(*f.address)};
    case 5: return request::UsbWifi{std::move(*f.serial), std::move(*f.address)};
    case 6: return request::InspectDevice{std::move(*f.serial)};
    case 7: return request::ChangeSetting{std::move(*f.expected), *f.restore};
    case 8: return request::ArchiveBackup{std::move(*f.expected)};
    case 9: return request::InspectSetup{std::move(*f.serial)};
    case 10: return request::SetupItem{std::move(*f.expected), std::move(*f.item), *f.restore};
    case 11: return request::OpenAppSettings{std::move(*f.expected)};
    default: return request::OpenDeveloperSettings{std::move(*f.expected)};
  }
}

std::expected<std::size_t, std::string> action_index(const json& tag) {
  if (!tag.is_string()) {
    return Fault("invalid type for `action`: " + json_type_name(tag, JsonTypeWords::with_article) +
                 ", expected an action word");
  }
  const auto word = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < action_words.size(); ++i) {
    if (action_words[i] == word) return i;
  }
  return Fault("unknown action " + json(word).dump(-1, ' ', false, json::error_handler_t::replace) +
               ", expected one of " + quoted_list(action_words));
}

}  // namespace

std::string_view Request::action() const { return action_words[body.index()]; }

std::expected<Request, std::string> Request::from_json(const json& value) {
  Fields f;
  std::size_t index = 0;
  if (value.is_array()) {
    if (value.empty()) return Fault("invalid length 0, expected the action word and its fields");
    auto found = action_index(value[0]);
    if (!found) return Fault(found.error());
    index = *found;
    const auto fields = fields_of(index);
    if (value.size() != fields.size() + 1) {
      return Fault("invalid length " + std::to_string(value.size()) + ", expected " +
                   std::to_string(fields.size() + 1) + " elements for `" + std::string(action_words[index]) + "`");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto ok = read_field(f, fields[i], value[i + 1]); !ok) return Fault(ok.error());
    }
    return Request{build(index, f)};
  }
  if (!value.is_object()) {
    return Fault("invalid type: " + json_type_name(value, JsonTypeWords::with_article) + ", expected a request object");
  }
  auto tag = value.find("action");
  if (tag == value.end()) return Fault("missing field `action`");
  auto found = action_index(*tag);
  if (!found) return Fault(found.error());
  index = *found;
  const auto fields = fields_of(index);
  if (!fields.empty()) {
    // Members in ascending byte order of their keys.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "action") continue;
      auto known = std::find(fields.begin(), fields.end(), it.key());
      if (known == fields.end()) {
        return Fault("unknown field " + json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace) +
                     ", expected " + (fields.size() > 1 ? "one of " : "") + quoted_list(fields));
      }
      if (auto ok = read_field(f, *known, it.value()); !ok) return Fault(ok.error());
    }
    for (auto field : fields) {
      if (!given(f, field)) return Fault("missing field `" + std::string(field) + "`");
    }
  }
  return Request{build(index, f)};
}

}  // namespace zorv
