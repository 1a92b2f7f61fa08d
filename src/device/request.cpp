/*
 * Turns the JSON argument of a device action into a typed Request, or into a text describing the
 * first fault found. The table `actions` ties each body type to its word, fields, builder and
 * first adb call, and the arrays derived from it are indexed by the type's position in
 * Request::Body. from_json looks up the word, reads the values into Fields, and calls the builder
 * only when each field of the action is filled, because the builders dereference those optionals
 * unchecked. The finished body leads back to the same table for its word and first call.
 */
#include "device/request.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include "base/json_read.hpp"
#include "device/connection.hpp"
#include "device/inspection.hpp"
#include "device/pairing.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using Fault = std::unexpected<std::string>;

// Puts a comma only between words, so one word stands alone and an empty list gives an empty
// string.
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
  // The optionals tell a field that was not sent from one sent empty: an address of "" counts as
  // given, and its content is left to the action.
  std::optional<std::string> address, code, serial, item;
  std::optional<Inspection> expected;
  std::optional<bool> restore;
};

enum class Kind { text, boolean, inspection };

// Names other than these two are text, so a new field of another JSON type needs its own line
// here.
Kind kind_of(std::string_view field) {
  if (field == "restore") return Kind::boolean;
  if (field == "expected") return Kind::inspection;
  return Kind::text;
}

// Stores the value only if its JSON type fits. A text field that is not one of the first three
// names lands in item, so a new text field needs a branch here as well as in given() and
// known_fields().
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
  // Each case above returns; this line only gives the function a value after the switch.
  return {};
}

// The fields of one action, in the order of its array form.
class FieldList {
 public:
  constexpr FieldList() = default;
  constexpr FieldList(std::initializer_list<std::string_view> names) : count_(names.size()) {
    // Thrown while the table is made, so an action with more fields does not compile.
    if (names.size() > names_.size()) throw std::length_error("an action with more fields than a FieldList holds");
    std::copy(names.begin(), names.end(), names_.begin());
  }
  constexpr std::span<const std::string_view> view() const { return {names_.data(), count_}; }

 private:
  // Three places fit the longest list, that of setup_item. Shorter lists leave the rest empty, and
  // view() cuts them off by count_.
  std::array<std::string_view, 3> names_{};
  std::size_t count_ = 0;
};

// One action: its word, its fields, what it makes of them once all are read,
// and its first adb call (Request::first_adb_call).
template <class Made>
struct Action {
  std::string_view word;
  FieldList fields;
  // Moves the values out of Fields, so it is called once for each parsed request, and only after
  // the fields it dereferences are set.
  Made (*make)(Fields&);
  ArgList (*first_call)(const Made&);
};

// The first call of an inspection, and of every action on the phone that an
// inspection describes: such an action inspects that phone again first.
ArgList inspection_of(std::string_view serial) { return shell_call(serial, first_inspection_read()); }

// Every action once, each found by the type it makes: its position is that
// type's in Request::Body, whatever its place here, so a missing or doubled
// entry, or a builder of another type, does not compile.
constexpr std::tuple actions{
    Action<request::Discover>{"discover", {}, [](Fields&) { return request::Discover{}; },
                              [](const request::Discover&) { return mdns_check_command(); }},
    Action<request::Devices>{"devices", {}, [](Fields&) { return request::Devices{}; },
                             [](const request::Devices&) { return devices_command(); }},
    Action<request::ConnectionStatus>{"connection_status", {}, [](Fields&) { return request::ConnectionStatus{}; },
                                      [](const request::ConnectionStatus&) { return devices_command(); }},
    Action<request::Pair>{"pair", {"address", "code"},
                          [](Fields& f) { return request::Pair{std::move(*f.address), std::move(*f.code)}; },
                          [](const request::Pair& r) { return pair_command(r.address); }},
    Action<request::Connect>{"connect", {"address"}, [](Fields& f) { return request::Connect{std::move(*f.address)}; },
                             [](const request::Connect& r) { return connect_command(r.address); }},
    // The switch first looks for the phone on USB.
    Action<request::UsbWifi>{"usb_wifi", {"serial", "address"},
                             [](Fields& f) { return request::UsbWifi{std::move(*f.serial), std::move(*f.address)}; },
                             [](const request::UsbWifi&) { return devices_command(); }},
    Action<request::InspectDevice>{"inspect_device", {"serial"},
                                   [](Fields& f) { return request::InspectDevice{std::move(*f.serial)}; },
                                   [](const request::InspectDevice& r) { return inspection_of(r.serial); }},
    Action<request::ChangeSetting>{"change_setting", {"expected", "restore"},
                                   [](Fields& f) { return request::ChangeSetting{std::move(*f.expected), *f.restore}; },
                                   [](const request::ChangeSetting& r) { return inspection_of(r.expected.serial); }},
    Action<request::ArchiveBackup>{"archive_backup", {"expected"},
                                   [](Fields& f) { return request::ArchiveBackup{std::move(*f.expected)}; },
                                   [](const request::ArchiveBackup& r) { return inspection_of(r.expected.serial); }},
    Action<request::InspectSetup>{"inspect_setup", {"serial"},
                                  [](Fields& f) { return request::InspectSetup{std::move(*f.serial)}; },
                                  [](const request::InspectSetup& r) { return inspection_of(r.serial); }},
    Action<request::SetupItem>{"setup_item", {"expected", "item", "restore"},
                               [](Fields& f) {
                                 // The values follow the member order of SetupItem, which here is
                                 // also the order of the field names and so of the array form: the
                                 // word, then expected, item and restore.
                                 return request::SetupItem{std::move(*f.expected), std::move(*f.item), *f.restore};
                               },
                               [](const request::SetupItem& r) { return inspection_of(r.expected.serial); }},
    Action<request::OpenAppSettings>{"open_app_settings", {"expected"},
                                     [](Fields& f) { return request::OpenAppSettings{std::move(*f.expected)}; },
                                     [](const request::OpenAppSettings& r) { return inspection_of(r.expected.serial); }},
    Action<request::OpenDeveloperSettings>{
        "open_developer_settings", {"expected"},
        [](Fields& f) { return request::OpenDeveloperSettings{std::move(*f.expected)}; },
        [](const request::OpenDeveloperSettings& r) { return inspection_of(r.expected.serial); }},
};

constexpr std::size_t action_count = std::variant_size_v<Request::Body>;
// Equal counts together with action_at() rule out gaps and doubles: std::get by type compiles only
// if that type occurs exactly once in the tuple.
static_assert(std::tuple_size_v<decltype(actions)> == action_count, "one entry for each type of Request::Body");
// An entry that leaves out its last initializer would still compile with a null pointer, and
// first_adb_call() would then call through it.
static_assert(std::apply([](const auto&... entry) { return ((entry.first_call != nullptr) && ...); }, actions),
              "every entry names its action's first adb call");

// The entry of the action at `position` in Request::Body.
template <std::size_t position>
constexpr const auto& action_at() {
  return std::get<Action<std::variant_alternative_t<position, Request::Body>>>(actions);
}

// Gives each position a plain function of one common type, so that a position known only at run
// time can select a builder from an array.
template <std::size_t position>
Request::Body build_at(Fields& f) {
  return Request::Body(std::in_place_index<position>, action_at<position>().make(f));
}

// The words, the fields and the builders by position in Request::Body.
constexpr auto action_words = []<std::size_t... at>(std::index_sequence<at...>) {
  // Walks the positions of the variant, not the order of the table: discover is 0, pair is 3 and
  // usb_wifi is 5.
  return std::array<std::string_view, action_count>{action_at<at>().word...};
}(std::make_index_sequence<action_count>{});
// The spans point into `actions`, which has static storage, so they stay valid for the whole run.
constexpr auto action_fields = []<std::size_t... at>(std::index_sequence<at...>) {
  return std::array<std::span<const std::string_view>, action_count>{action_at<at>().fields.view()...};
}(std::make_index_sequence<action_count>{});
constexpr auto builders = []<std::size_t... at>(std::index_sequence<at...>) {
  return std::array<Request::Body (*)(Fields&), action_count>{&build_at<at>...};
}(std::make_index_sequence<action_count>{});

// Compares each pair once. action_index() stops at the first match, so with a doubled word the
// later action could not be reached.
constexpr bool distinct(std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      if (words[i] == words[j]) return false;
    }
  }
  return true;
}
static_assert(distinct(action_words), "each action has a word of its own");

// Every field an action names is one that Fields holds.
constexpr bool known_fields() {
  // This list is kept by hand and has to match the members of Fields and the names that given()
  // tests.
  constexpr std::array<std::string_view, 6> held{"address", "code", "serial", "item", "expected", "restore"};
  for (auto fields : action_fields) {
    for (auto field : fields) {
      if (std::find(held.begin(), held.end(), field) == held.end()) return false;
    }
  }
  return true;
}
static_assert(known_fields(), "an action names a field that Fields does not hold");

// The last line answers for restore and for names not tested above; known_fields() keeps other
// names out of the table.
bool given(const Fields& f, std::string_view field) {
  if (field == "address") return f.address.has_value();
  if (field == "code") return f.code.has_value();
  if (field == "serial") return f.serial.has_value();
  if (field == "item") return f.item.has_value();
  if (field == "expected") return f.expected.has_value();
  return f.restore.has_value();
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
  // The dump quotes and escapes the word. With the replace handler, invalid UTF-8 becomes a
  // replacement character, where the default handler would throw.
  return Fault("unknown action " + json(word).dump(-1, ' ', false, json::error_handler_t::replace) +
               ", expected one of " + quoted_list(action_words));
}

}  // namespace

// Works because action_words is laid out by variant position, the same number that index()
// returns.
std::string_view Request::action() const { return action_words[body.index()]; }

// The visited value arrives as a const reference, while the table is keyed by the plain type,
// hence the decay. A Connect body, for example, leads to connect_command() with its address.
ArgList Request::first_adb_call() const {
  return std::visit(
      [](const auto& made) { return std::get<Action<std::decay_t<decltype(made)>>>(actions).first_call(made); }, body);
}

// Takes two forms with the same result: {"action": "connect", "address": "A"} and ["connect",
// "A"].
std::expected<Request, std::string> Request::from_json(const json& value) {
  Fields f;
  std::size_t index = 0;
  if (value.is_array()) {
    // Has to come before value[0], which on a const empty array is undefined behaviour.
    if (value.empty()) return Fault("invalid length 0, expected the action word and its fields");
    auto found = action_index(value[0]);
    if (!found) return Fault(found.error());
    index = *found;
    const auto fields = action_fields[index];
    // The count must be exact: usb_wifi has two fields, so it needs three elements. This keeps
    // value[i + 1] in range and means that the loop fills each field, so this form needs no search
    // for missing ones.
    if (value.size() != fields.size() + 1) {
      return Fault("invalid length " + std::to_string(value.size()) + ", expected " +
                   std::to_string(fields.size() + 1) + " elements for `" + std::string(action_words[index]) + "`");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto ok = read_field(f, fields[i], value[i + 1]); !ok) return Fault(ok.error());
    }
    return Request{builders[index](f)};
  }
  if (!value.is_object()) {
    return Fault("invalid type: " + json_type_name(value, JsonTypeWords::with_article) + ", expected a request object");
  }
  auto tag = value.find("action");
  if (tag == value.end()) return Fault("missing field `action`");
  auto found = action_index(*tag);
  if (!found) return Fault(found.error());
  index = *found;
  const auto fields = action_fields[index];
  // For an action without fields, the other members of the object are not looked at.
  if (!fields.empty()) {
    // Members in ascending byte order of their keys.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "action") continue;
      auto known = std::find(fields.begin(), fields.end(), it.key());
      if (known == fields.end()) {
        return Fault("unknown field " + json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace) +
                     ", expected " + (fields.size() > 1 ? "one of " : "") + quoted_list(fields));
      }
      // Unknown or ill-typed members are reported here, in key order, before a missing field is
      // noticed.
      if (auto ok = read_field(f, *known, it.value()); !ok) return Fault(ok.error());
    }
    // Missing fields are reported in table order: a pair request with neither field names address,
    // not code.
    for (auto field : fields) {
      if (!given(f, field)) return Fault("missing field `" + std::string(field) + "`");
    }
  }
  return Request{builders[index](f)};
}

}  // namespace zorv
