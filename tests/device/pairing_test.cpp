/*
 * Runs the pair action through execute_request against a simulated phone and checks the replies
 * and the adb calls made. The flow is: check the input, run adb pair, look for the phone in the
 * device list, then try mDNS discovery and connect to a service that carries the paired guid, in
 * up to five attempts. A failure before the pairing is confirmed is an error. A later one is part
 * of a successful reply with paired set to true, since the pairing itself stands.
 */
#include "device/pairing.hpp"

#include <gtest/gtest.h>

#include "device/executor.hpp"
#include "support/fake_phone.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::FakePhone;

const std::string guid = "adb-9A281FFBA005NE-Kx3vQp";
const std::string pairing_address = "192.168.1.31:37215";
const std::string connect_port = "192.168.1.31:40117";

// One phone reachable only over Wi-Fi, with a pairing at `pairing_address`.
json wireless_state(bool auto_connect, json services) {
  json p = test::usb_phone("9A281FFBA005NE");
  p["usb_serial"] = nullptr;
  p["wifi_ip"] = "192.168.1.31";
  p["connect_addresses"] = {connect_port};
  json pairing = {{"address", pairing_address}, {"code", "123456"}, {"guid", guid}};
  // With auto_connect the phone appears in the device list once the pairing succeeds, under the
  // guid plus the service type. Without it, the code under test has to connect by itself.
  if (auto_connect) pairing["auto_connect"] = {{"phone", 0}, {"serial", guid + "._adb-tls-connect._tcp"}};
  return {{"phones", {p}}, {"pairings", {pairing}}, {"services", std::move(services)}};
}

json connect_service(const std::string& name, const std::string& address) {
  return {{"name", name}, {"type", "_adb-tls-connect._tcp"}, {"address", address}};
}

// The request passes through from_json as a client's would; dereferencing the result unchecked
// holds because the three members are all strings. Each call has an AdbContext of its own, so
// nothing kept there carries over to the next pairing.
Result<json> pair(const Runtime& rt, const std::string& address, const std::string& code) {
  AdbContext ctx;
  return execute_request(rt, ctx, *Request::from_json({{"action", "pair"}, {"address", address}, {"code", code}}));
}

std::size_t count_calls(const std::vector<test::AdbCall>& calls, const std::string& first) {
  std::size_t n = 0;
  // The comparison adds 0 or 1. The empty check must come first, because args[0] on an empty
  // vector is undefined.
  for (const auto& c : calls) n += !c.args.empty() && c.args[0] == first;
  return n;
}

// One per discovery: the simulated phone's adb has mDNS of its own, so each
// discovery asks `mdns check` and then lists `mdns services`.
std::size_t count_service_lists(const std::vector<test::AdbCall>& calls) {
  std::size_t n = 0;
  // The whole argument list is compared, so the `mdns check` call of the same discovery is not
  // counted.
  for (const auto& c : calls) n += c.args == std::vector<std::string>{"mdns", "services"};
  return n;
}

TEST(Pair, InputChecksComeBeforeAnyAdbCall) {
  FakePhone phone(wireless_state(true, json::array()));
  auto rt = phone.runtime();
  const auto bad_code = validation_error("请输入六位数字配对码");
  struct Case {
    std::string address, code;
    AppError error;
  };
  const std::vector<Case> cases{
      {pairing_address, "12345", bad_code},
      {pairing_address, "1234567", bad_code},
      {pairing_address, "12345a", bad_code},
      {pairing_address, "12345６", bad_code},
      {pairing_address, "", bad_code},
      {"192.168.1.31", "12", validation_error("请输入有效的 IP:端口；IPv6 使用 [地址]:端口")},
      {"192.168.1.31:0", "123456", validation_error("连接地址或端口无效")},
  };
  for (const auto& c : cases) {
    auto r = pair(*rt, c.address, c.code);
    ASSERT_FALSE(r.has_value()) << c.address << " " << c.code;
    EXPECT_EQ(r.error(), c.error) << c.address << " " << c.code;
    EXPECT_EQ(r.error().code, "invalid_input");
  }
  // All rows share one phone, so a stray adb call from any of them would show here.
  EXPECT_TRUE(phone.calls().empty());
}

TEST(Pair, FailuresBeforeThePairingSucceeded) {
  FakePhone phone(wireless_state(true, json::array()));
  auto rt = phone.runtime();
  auto wrong = pair(*rt, pairing_address, "654321");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "pair_failed");
  EXPECT_EQ(wrong.error().stage, "pair");

  // The code is right this time, but the output does not confirm success. The reply depends on
  // that confirmation, so this is an error and no search for the phone follows.
  phone.add_fault({{"when", {"pair"}}, {"stdout", "Enter pairing code: done"}});
  auto unconfirmed = pair(*rt, pairing_address, "123456");
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error(), validation_error("未确认配对成功，请重新打开手机配对页面后重试"));
  // validation_error is given only the message, and the code differs with it: the input messages
  // above give invalid_input, this one state_conflict.
  EXPECT_EQ(unconfirmed.error().code, "state_conflict");
}

TEST(Pair, FoundInTheDeviceList) {
  FakePhone phone(wireless_state(true, json::array()));
  // The port is typed with a leading zero, and adb is given 37215: the address is normalized
  // before it is used.
  auto r = pair(*phone.runtime(), "192.168.1.31:037215", "123456");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"candidates":[],"connected":true,"paired":true,"serial":")" + guid +
                           R"(._adb-tls-connect._tcp"})");
  auto calls = phone.calls();
  // The pair command and one look at the device list are enough; no discovery runs once the phone
  // is found there.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"pair", pairing_address}));
  // The pairing code goes to adb as input and stays out of the argument list.
  EXPECT_EQ(calls[0].input, "123456");
}

TEST(Pair, LinkedThroughItsConnectService) {
  FakePhone phone(wireless_state(false, {connect_service(guid, connect_port)}));
  // The device list fails in the first attempt; discovery still finds the phone.
  phone.add_fault({{"when", {"devices"}}, {"times", 1}, {"stderr", "error: protocol fault"}, {"exit_code", 1}});
  auto r = pair(*phone.runtime(), pairing_address, "123456");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // A phone linked through its service gives a reply without serial, unlike one found in the
  // device list. connection_error is left out when connected.
  EXPECT_EQ(r->dump(), R"({"candidates":[],"connected":true,"paired":true})");
}

TEST(Pair, NotConnectedShapes) {
  const json other = connect_service("adb-OTHER-1", "192.168.1.40:41000");
  const json offline_guid = {{"serial", guid}, {"status", "offline"}};
  struct Case {
    const char* name;
    json services;
    json faults;
    json connections;
    std::string reply;
  };
  // In the first row discovery itself fails, and its error is reported. The second lists only near
  // misses: an offline entry, the guid with an x added, and the guid with -2 before the suffix;
  // none counts as connected. In the third the service matches, but the phone listens on port
  // 40117 and not 40999, so connecting fails and the service remains a candidate.
  const std::vector<Case> cases{
      {"discovery fails in the first attempt",
       json::array(),
       {{{"when", {"mdns"}}, {"stderr", "error: mdns"}, {"exit_code", 1}}},
       json::array(),
       R"({"candidates":[],"connected":false,"connection_error":{"code":"adb_failed","message":"ADB 操作失败，请重新连接并导出诊断日志","retryable":true,"stage":"discovery"},"paired":true})"},
      {"five attempts without a match",
       {other},
       json::array(),
       {offline_guid, guid + "x", guid + "-2._adb-tls-connect._tcp"},
       R"({"candidates":[{"address":"192.168.1.40:41000","kind":"connect","name":"adb-OTHER-1"}],"connected":false,"connection_error":null,"paired":true})"},
      {"the connect service refuses",
       {connect_service(guid + "._adb-tls-connect._tcp", "192.168.1.31:40999")},
       json::array(),
       json::array(),
       R"({"candidates":[{"address":"192.168.1.31:40999","kind":"connect","name":"adb-9A281FFBA005NE-Kx3vQp._adb-tls-connect._tcp"}],"connected":false,"connection_error":{"code":"network_unreachable","message":"无法连接，请检查网络以及连接端口","retryable":true,"stage":"connect"},"paired":true})"},
  };
  for (const auto& c : cases) {
    json state = wireless_state(false, c.services);
    state["faults"] = c.faults;
    state["phones"][0]["connections"] = c.connections;
    // A new phone for each case keeps the recorded calls apart, which the counts below depend on.
    FakePhone phone(state);
    auto start = std::chrono::steady_clock::now();
    auto r = pair(*phone.runtime(), pairing_address, "123456");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->dump(), c.reply) << c.name;
    if (std::string_view(c.name) == "five attempts without a match") {
      // Five attempts leave four gaps, so this bound comes to 500 ms a gap. Only a lower bound is
      // checked, so a slow machine does not fail the test.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
      auto calls = phone.calls();
      EXPECT_EQ(count_calls(calls, "devices"), 5u);
      EXPECT_EQ(count_service_lists(calls), 5u);
      // The listed service belongs to another guid, so it is offered as a candidate but not
      // connected to.
      EXPECT_EQ(count_calls(calls, "connect"), 0u);
    }
  }
}

TEST(Pair, WithoutGuidOnlyDiscoveryRuns) {
  FakePhone phone(wireless_state(false, {connect_service(guid, connect_port)}));
  // This output confirms the pairing without naming a guid. There is then nothing to match a
  // serial or a service against, so the device list is skipped and even this phone's own service
  // is only offered as a candidate.
  phone.add_fault({{"when", {"pair"}}, {"stdout", "Successfully paired to 192.168.1.31:37215"}});
  auto r = pair(*phone.runtime(), pairing_address, "123456");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)["connected"].get<bool>());
  EXPECT_TRUE((*r)["connection_error"].is_null());
  // Five listings each returned the same service, yet it appears once: candidates do not pile up
  // over the attempts.
  EXPECT_EQ((*r)["candidates"].size(), 1u);
  EXPECT_FALSE(r->contains("serial"));
  auto calls = phone.calls();
  EXPECT_EQ(count_calls(calls, "devices"), 0u);
  EXPECT_EQ(count_service_lists(calls), 5u);
}

}  // namespace
}  // namespace zorv
