/*
 * Sends JSON requests through execute_request against a simulated phone, and checks both the reply
 * and the adb commands the phone recorded. A phone's state and its injected faults decide what
 * each command prints, so the tests can tell a request refused before adb from one that adb itself
 * fails. The recorded calls also carry times, which the connect tests use to check the pauses
 * between device lists. Faults are added before the request they should affect, and they stay with
 * the phone unless they carry a count in "times".
 */
#include "device/executor.hpp"

#include <gtest/gtest.h>

#include "support/fake_phone.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::FakePhone;
using test::usb_phone;

// Each request gets its own AdbContext, so requests in one test share only the runtime and the
// phone. The request must decode. Bad values such as port 0 still pass from_json and are refused
// during execution, which is what several tests rely on.
Result<json> run(const Runtime& rt, const json& request) {
  AdbContext ctx;
  auto decoded = Request::from_json(request);
  EXPECT_TRUE(decoded.has_value()) << request.dump();
  return execute_request(rt, ctx, std::move(*decoded));
}

// Keeps only the arguments, so that whole call sequences can be compared without the times and
// other details that vary between runs.
std::vector<std::vector<std::string>> args_of(const std::vector<test::AdbCall>& calls) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) out.push_back(c.args);
  return out;
}

// Both the devices action and the wait after a connect are expected to list phones with exactly
// this command.
const std::vector<std::string> list_call{"devices", "-l"};

// A null usb_serial leaves the phone reachable only through the given connections, each of which
// is a list entry of its own for the same identity.
json phone_without_usb(const std::string& identity, json connections) {
  json p = usb_phone(identity);
  p["usb_serial"] = nullptr;
  p["connections"] = std::move(connections);
  return p;
}

TEST(Devices, EmptyList) {
  FakePhone phone(json{{"phones", json::array()}});
  EXPECT_EQ(run(*phone.runtime(), {{"action", "devices"}}), json::array());
}

// Entries that are not in the "device" state get a generic model name, while the emulator keeps
// its own. The single recorded call shows that no getprop was sent to any of the four.
TEST(Devices, UnusableStatesAndEmulatorsAreKeptWithoutAnIdentityRead) {
  json offline = usb_phone("OFF1"), unauthorized = usb_phone("UNAUTH1"), denied = usb_phone("NOPERM1"),
       emulator = usb_phone("EMU1");
  offline["status"] = "offline";
  unauthorized["status"] = "unauthorized";
  denied["status"] = "no_permissions";
  emulator["usb_serial"] = "emulator-5554";
  FakePhone phone(json{{"phones", {offline, unauthorized, denied, emulator}}});
  auto reply = run(*phone.runtime(), {{"action", "devices"}});
  ASSERT_TRUE(reply.has_value());
  // The comparison is on the dumped text, so it fixes the order of the entries as well. The JSON
  // library writes object keys in alphabetical order.
  EXPECT_EQ(reply->dump(),
            R"([{"model":"Android 设备","serial":"OFF1","status":"offline","transport":"usb"},)"
            R"({"model":"Android 设备","serial":"UNAUTH1","status":"unauthorized","transport":"usb"},)"
            R"({"model":"Android 设备","serial":"NOPERM1","status":"no_permissions","transport":"usb"},)"
            R"({"model":"SM A525F","serial":"emulator-5554","status":"device","transport":"emulator"}])");
  EXPECT_EQ(args_of(phone.calls()), std::vector<std::vector<std::string>>{list_call});
}

// Entries are merged only when they share a usable identity and the same kind of transport. An
// empty or "unknown" identity, or one longer than 64 bytes, proves nothing about two entries being
// one phone, so both stay.
TEST(Devices, IdentityDeduplicatesPerTransport) {
  struct Case {
    const char* name;
    json phones;
    std::vector<std::string> serials;
  };
  const std::string mdns = "adb-R5CT10ABC-AbCdEf._adb-tls-connect._tcp";
  // One phone with both a cable and a wireless connection: the identity is equal, but the
  // transports differ, so both entries must survive.
  json usb_and_wifi = usb_phone("R5CT10ABC");
  usb_and_wifi["connections"] = {"192.168.1.20:5555"};
  const std::string id64(64, 'I'), id65(65, 'J');
  const std::vector<Case> cases{
      {"usb and wifi are both listed", {usb_and_wifi}, {"R5CT10ABC", "192.168.1.20:5555"}},
      {"two wireless entries collapse to the first",
       {phone_without_usb("R5CT10ABC", {"192.168.1.20:5555", mdns})},
       {"192.168.1.20:5555"}},
      {"unknown identity is kept", {phone_without_usb("unknown", {"192.168.1.20:5555", mdns})},
       {"192.168.1.20:5555", mdns}},
      {"empty identity is kept", {phone_without_usb("", {"192.168.1.20:5555", mdns})}, {"192.168.1.20:5555", mdns}},
      {"64 bytes take part", {phone_without_usb(id64, {"192.168.1.20:5555", mdns})}, {"192.168.1.20:5555"}},
      {"65 bytes are kept", {phone_without_usb(id65, {"192.168.1.20:5555", mdns})}, {"192.168.1.20:5555", mdns}},
      {"two phones", {usb_phone("A1"), usb_phone("B2")}, {"A1", "B2"}},
  };
  for (const auto& c : cases) {
    FakePhone phone(json{{"phones", c.phones}});
    auto reply = run(*phone.runtime(), {{"action", "devices"}});
    ASSERT_TRUE(reply.has_value()) << c.name;
    std::vector<std::string> serials;
    for (const auto& d : *reply) serials.push_back(d["serial"]);
    EXPECT_EQ(serials, c.serials) << c.name;
  }
}

TEST(Devices, FailedIdentityReadKeepsTheEntryAndFailedListFails) {
  const std::string mdns = "adb-R5CT10ABC-AbCdEf._adb-tls-connect._tcp";
  FakePhone phone(json{{"phones", {phone_without_usb("R5CT10ABC", {"192.168.1.20:5555", mdns})}}});
  // The two entries would collapse to one if their identity could be read. With getprop failing,
  // the list still succeeds and keeps both.
  phone.add_fault({{"when", {"getprop"}}, {"stderr", "error: closed"}, {"exit_code", 1}});
  auto reply = run(*phone.runtime(), {{"action", "devices"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 2u);

  phone.add_fault({{"when", {"devices"}}, {"hang", true}});
  // The short timeout ends the hanging list quickly. Unlike a failed identity read, a failed list
  // leaves nothing to reply with, so the error reaches the caller.
  auto r = run(*phone.runtime(std::chrono::milliseconds(200)), {{"action", "devices"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "adb_timeout");
  EXPECT_EQ(r.error().stage, "devices");
}

TEST(Discover, ServicesOfBothKinds) {
  json state = test::sample_state();
  // Both services have the same name, so the kind in the reply can come only from the service
  // type.
  state["services"] = {{{"name", "adb-X-1"}, {"type", "_adb-tls-pairing._tcp"}, {"address", "192.168.1.20:37215"}},
                       {{"name", "adb-X-1"}, {"type", "_adb-tls-connect._tcp"}, {"address", "192.168.1.20:41235"}}};
  FakePhone phone(state);
  auto reply = run(*phone.runtime(), {{"action", "discover"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(),
            R"([{"address":"192.168.1.20:37215","kind":"pairing","name":"adb-X-1"},)"
            R"({"address":"192.168.1.20:41235","kind":"connect","name":"adb-X-1"}])");
}

// The phone accepts a connect at one address only. Tests that need a refusal use another address
// or add a fault.
class Connect : public testing::Test {
 protected:
  Connect() : phone_(make_state()) {}
  static json make_state() {
    json p = usb_phone("R5CT10ABC");
    p["connect_addresses"] = {"192.168.1.20:41235"};
    return {{"phones", {p}}};
  }
  FakePhone phone_;
};

TEST_F(Connect, PortZeroIsRefusedWithoutAdb) {
  auto r = run(*phone_.runtime(), {{"action", "connect"}, {"address", "192.168.1.20:0"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), validation_error("连接地址或端口无效"));
  EXPECT_TRUE(phone_.calls().empty());
}

// The output names the address but does not say that it is connected. The one recorded call is the
// connect itself, so the wait for the phone never began.
TEST_F(Connect, OutputWithoutConnectedToIsRefusedWithoutListing) {
  phone_.add_fault({{"when", {"connect"}}, {"stdout", "waiting for 192.168.1.20:41235"}});
  auto r = run(*phone_.runtime(), {{"action", "connect"}, {"address", "192.168.1.20:41235"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), validation_error("尚未连接，请使用无线调试主页的连接端口"));
  EXPECT_EQ(r.error().code, "state_conflict");
  EXPECT_EQ(phone_.calls().size(), 1u);
}

TEST_F(Connect, OnlineAtTheThirdAttemptAfterTwoPauses) {
  // The first two lists are empty, and once the fault is used up the third shows the connected
  // phone.
  phone_.add_fault({{"when", {"devices"}}, {"times", 2}, {"stdout", "List of devices attached\n"}});
  auto r = run(*phone_.runtime(), {{"action", "connect"}, {"address", "192.168.001.20:41235"}});
  // 192.168.001.20 is not a valid address: normalization happens before adb.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "invalid_input");

  // The leading zero of the port is dropped: "041235" reaches adb as 41235. The address refused
  // above left no call behind, since the recorded calls begin with this connect.
  r = run(*phone_.runtime(), {{"action", "connect"}, {"address", "192.168.1.20:041235"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, json(nullptr));
  auto calls = phone_.calls();
  ASSERT_EQ(args_of(calls), (std::vector<std::vector<std::string>>{
                                {"connect", "192.168.1.20:41235"}, list_call, list_call, list_call}));
  // Call 0 is the connect, so calls 1 to 3 are the lists and these two differences are the pauses
  // between them.
  EXPECT_GE(calls[2].t_ms - calls[1].t_ms, 300.0);
  EXPECT_GE(calls[3].t_ms - calls[2].t_ms, 300.0);
}

TEST_F(Connect, OfflinePhoneNeverSatisfiesTheWait) {
  // Without "times" the fault answers every list. The right address is there each time, but its
  // state is offline, so finding the address alone must not end the wait.
  phone_.add_fault({{"when", {"devices"}},
                    {"stdout", "List of devices attached\n192.168.1.20:41235      offline transport_id:2\n"}});
  auto start = std::chrono::steady_clock::now();
  auto r = run(*phone_.runtime(), {{"action", "connect"}, {"address", "192.168.1.20:41235"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            AppError::new_("not_connected", "connect", "已发送连接请求，但设备尚未在线，请刷新或检查调试授权", true));
  // Four gaps of 300 ms between five lists make 1200 ms, so this bound asks for more waiting than
  // those gaps alone.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(phone_.calls().size(), 6u);  // one connect, five lists
}

TEST_F(Connect, RefusedConnectionIsTheRunnersError) {
  auto r = run(*phone_.runtime(), {{"action", "connect"}, {"address", "192.168.1.99:5555"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "network_unreachable");
  EXPECT_EQ(r.error().stage, "connect");
}

TEST(Executor, PermitIsTakenBeforeAnythingAndReleasedAfterAFailure) {
  FakePhone phone;
  auto rt = phone.runtime();
  {
    auto held = rt->acquire_operation();
    ASSERT_TRUE(held.has_value());
    // The address is invalid too, so getting "busy" shows that the permit is tried before the
    // address is checked.
    auto r = run(*rt, {{"action", "connect"}, {"address", "not an address"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AppError::new_("busy", "validation", "设备操作或更新安装正在进行，请完成后重试", true));
    EXPECT_TRUE(phone.calls().empty());
  }
  // The held permit was given back at the end of the block, so this connect fails for its own
  // reason. The devices request after it succeeds only if the failed connect also released its
  // permit.
  auto failed = run(*rt, {{"action", "connect"}, {"address", "192.168.1.99:5555"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().code, "busy");
  EXPECT_TRUE(run(*rt, {{"action", "devices"}}).has_value());
}

}  // namespace
}  // namespace zorv
