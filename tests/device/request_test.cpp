/*
 * Checks how Request::from_json turns a JSON value into a typed request or a fault text. A request
 * is either an object with an action member or an array with the action first and its members in a
 * fixed order. The result holds a variant in body, and action() gives back the name used in the
 * JSON. Decoding looks at names, types and presence, not at meaning: an empty address or serial
 * passes.
 */
#include "device/request.hpp"

#include <gtest/gtest.h>

#include "support/fake_phone.hpp"

namespace zorv {
namespace {

using nlohmann::json;

TEST(RequestFromJson, DecodesEveryVariant) {
  const json e = test::sample_inspection().to_json();
  struct Case {
    json value;
    std::string_view action;
  };
  // Actions that take no members ignore extra keys, so discover with a serial of 5 still decodes,
  // while actions with members refuse unknown ones, as the fault table shows. In the array form
  // position decides: after "change_setting" comes expected, then restore.
  const std::vector<Case> cases{
      {{{"action", "discover"}}, "discover"},
      {{{"action", "discover"}, {"serial", 5}}, "discover"},
      {{{"action", "devices"}, {"whatever", nullptr}}, "devices"},
      {{{"action", "connection_status"}}, "connection_status"},
      {{{"code", "123456"}, {"address", "1.2.3.4:5"}, {"action", "pair"}}, "pair"},
      {{{"action", "connect"}, {"address", ""}}, "connect"},
      {{{"action", "usb_wifi"}, {"serial", "S"}, {"address", "1.2.3.4:5555"}}, "usb_wifi"},
      {{{"action", "inspect_device"}, {"serial", ""}}, "inspect_device"},
      {{{"action", "change_setting"}, {"expected", e}, {"restore", true}}, "change_setting"},
      {{{"action", "archive_backup"}, {"expected", e}}, "archive_backup"},
      {{{"action", "inspect_setup"}, {"serial", "S"}}, "inspect_setup"},
      {{{"action", "setup_item"}, {"expected", e}, {"item", "battery"}, {"restore", false}}, "setup_item"},
      {{{"action", "open_app_settings"}, {"expected", e}}, "open_app_settings"},
      {{{"action", "open_developer_settings"}, {"expected", e}}, "open_developer_settings"},
      {json::array({"pair", "1.2.3.4:5", "123456"}), "pair"},
      {json::array({"devices"}), "devices"},
      {json::array({"change_setting", e, false}), "change_setting"},
  };
  for (const auto& c : cases) {
    auto r = Request::from_json(c.value);
    ASSERT_TRUE(r.has_value()) << c.value.dump() << ": " << r.error();
    EXPECT_EQ(r->action(), c.action);
  }

  auto pair = Request::from_json({{"code", "123456"}, {"address", " 1.2.3.4:5 "}, {"action", "pair"}});
  // std::get throws if body holds another alternative, so this line also checks which request type
  // was chosen.
  const auto& p = std::get<request::Pair>(pair->body);
  EXPECT_EQ(p.address, " 1.2.3.4:5 ");  // taken unchanged
  EXPECT_EQ(p.code, "123456");
  auto item = Request::from_json({{"action", "setup_item"}, {"expected", e}, {"item", "battery"}, {"restore", true}});
  const auto& s = std::get<request::SetupItem>(item->body);
  // Writing the decoded inspection out again must give the input back, which shows that no member
  // is lost or altered on the way.
  EXPECT_EQ(s.expected.to_json(), e);
  EXPECT_EQ(s.item, "battery");
  EXPECT_TRUE(s.restore);
}

TEST(RequestFromJson, FaultsNameWhatIsWrong) {
  json e = test::sample_inspection().to_json();
  json no_sdk = e;
  // sdk is required in an inspection, so this copy shows that a fault inside expected is passed
  // outward: the text names both `expected` and sdk.
  no_sdk.erase("sdk");
  struct Case {
    json value;
    std::vector<std::string> fault_mentions;
  };
  const std::vector<Case> cases{
      {{{"action", "connect"}, {"address", "1.2.3.4:5"}, {"port", 5}}, {"unknown field \"port\"", "`address`"}},
      {{{"action", "change_setting"}, {"expected", e}}, {"missing field `restore`"}},
      {{{"action", "change_setting"}, {"expected", e}, {"restore", "true"}}, {"`restore`", "expected a boolean"}},
      {{{"action", "change_setting"}, {"expected", e}, {"restore", 1}}, {"`restore`", "expected a boolean"}},
      {{{"action", "Pair"}, {"address", "a"}, {"code", "b"}},
       {"unknown action \"Pair\"",
        "`discover`, `devices`, `connection_status`, `pair`, `connect`, `usb_wifi`, `inspect_device`, "
        "`change_setting`, `archive_backup`, `inspect_setup`, `setup_item`, `open_app_settings`, "
        "`open_developer_settings`"}},
      {{{"serial", "S"}}, {"missing field `action`"}},
      {{{"action", 3}}, {"`action`"}},
      {{{"action", "pair"}, {"address", "a"}}, {"missing field `code`"}},
      {{{"action", "pair"}, {"address", nullptr}, {"code", "1"}}, {"`address`", "expected a string"}},
      {{{"action", "usb_wifi"}, {"zzz", 1}, {"serial", "S"}, {"address", "a"}},
       {"unknown field \"zzz\"", "one of `serial`, `address`"}},
      {{{"action", "inspect_setup"}, {"serial", 12}}, {"`serial`", "expected a string"}},
      {{{"action", "archive_backup"}, {"expected", no_sdk}}, {"`expected`", "sdk"}},
      {{{"action", "archive_backup"}, {"expected", nullptr}}, {"`expected`"}},
      {{{"action", "setup_item"}, {"expected", e}, {"restore", false}}, {"missing field `item`"}},
      {json::array({"pair", "1.2.3.4:5"}), {"invalid length 2", "3 elements"}},
      {json::array({"devices", 1}), {"invalid length 2"}},
      {json::array(), {"invalid length 0"}},
      {json("discover"), {"expected a request object"}},
      {json(nullptr), {"expected a request object"}},
  };
  for (const auto& c : cases) {
    auto r = Request::from_json(c.value);
    ASSERT_FALSE(r.has_value()) << c.value.dump();
    // All the fragments must appear in the one message, in any order; the words between them are
    // not pinned.
    for (const auto& mention : c.fault_mentions) {
      EXPECT_NE(r.error().find(mention), std::string::npos) << c.value.dump() << " -> " << r.error();
    }
  }
}

TEST(RequestFromJson, FirstUnknownOrMistypedMemberInKeyOrderIsReported) {
  // "address" sorts before "port" and "zone": its wrong type is met first.
  auto r = Request::from_json({{"action", "connect"}, {"zone", 1}, {"port", 2}, {"address", 3}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("`address`"), std::string::npos) << r.error();
  // With address now well typed, the first problem in key order is "port", ahead of "zone". The
  // order written here has no effect, because the JSON object keeps its keys sorted.
  auto unknown = Request::from_json({{"action", "connect"}, {"zone", 1}, {"port", 2}, {"address", "1.2.3.4:5"}});
  EXPECT_NE(unknown.error().find("\"port\""), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace zorv
