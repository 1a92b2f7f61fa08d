// Pairing through the command dispatcher with the real adb that the build puts
// beside the program, against the phone's side of pairing (tests/pairing-peer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "command_fixture.hpp"
#include "device/adb_runner.hpp"
#include "support/pairing_peer.hpp"
#include "support/polling.hpp"
#include "support/ports.hpp"
#include "support/processes.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::PairingPeer;

constexpr const char* code = "480517";
constexpr const char* guid = "adb-ZORV0001-AbCdEf";
const std::string no_discovery =
    R"({"code":"unsupported","message":"未能通过电脑的 mDNS 服务（Avahi）查找手机，请确认它已安装并在运行，或手动输入配对地址","retryable":true,"stage":"discovery"})";

struct Entry {
  std::string operation, result, code, stage;
  friend bool operator==(const Entry&, const Entry&) = default;
};
void PrintTo(const Entry& e, std::ostream* os) { *os << e.operation << "/" << e.result << "/" << e.code << "/" << e.stage; }

// The runner's deadline is ten seconds here, not the fixture's two: the silent
// peer's test looks at adb pair while it waits, and on a loaded machine the
// peer's report of the connection can come in later than two seconds. The adb
// server of the test's own (fresh HOME, free port) is started beforehand under
// a longer one.
class RealAdbPairing : public test::CommandTest {
 protected:
  RealAdbPairing() {
    rt_ = Runtime::new_(dir_ / "platform-tools" / "adb", dir_ / "data", {.adb_timeout = std::chrono::seconds(10)});
    context_ = std::make_shared<test::RecordingContext>();
    context_->states.manage<Runtime>(rt_);
    context_->states.manage<UpdateInstallation>(installation_);
  }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::built_adb_path())) << "no " << test::built_adb_path();
    // No desktop mDNS service: the phone's connect service cannot be found here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    // The fixture's runtime runs dir_/platform-tools/adb.
    server_ = Runtime::new_(test::own_adb_copy(dir_.path()), dir_ / "server",
                            {.adb_timeout = std::chrono::seconds(20)});
    AdbContext ctx;
    auto started = run_adb(*server_, ctx, {"start-server"});
    ASSERT_TRUE(started.has_value()) << started.error().code;
  }
  void TearDown() override {
    AdbContext ctx;
    if (server_) (void)run_adb(*server_, ctx, {"kill-server"});
  }

  json pair_request(const std::string& address, const std::string& pairing_code) const {
    return {{"request", {{"action", "pair"}, {"address", address}, {"code", pairing_code}}}};
  }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& r : journal()) out.push_back({r.operation, r.result, r.code, r.stage});
    return out;
  }
  // Every text value of the journal file's lines.
  std::vector<std::string> journal_texts() const {
    std::vector<std::string> texts;
    std::ifstream in(dir_ / "data" / "diagnostics.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line);
      for (const auto& [key, value] : entry.items()) {
        if (value.is_string()) texts.push_back(value.get<std::string>());
      }
    }
    return texts;
  }

  std::shared_ptr<Runtime> server_;
};

TEST_F(RealAdbPairing, RightCodePairsAndWrongCodeClosedPortAndDropAreEachPairFailed) {
  PairingPeer peer(code, guid);
  PairingPeer dropping(code, guid, PairingPeer::Mode::drop);
  const std::string closed = "127.0.0.1:" + std::to_string(test::free_loopback_port());

  // Paired; with no desktop mDNS service the phone's connect service cannot be
  // looked for, which the reply carries as the connection error.
  const auto paired = call("device_action", pair_request(peer.address(), code));
  ASSERT_TRUE(paired.ok) << paired.text;
  EXPECT_EQ(paired.value(), json::parse(R"({"candidates":[],"connected":false,"connection_error":)" + no_discovery +
                                        R"(,"paired":true})"));

  const json pair_failed = json::parse(
      R"({"code":"pair_failed","message":"配对失败，请重新打开手机配对页面并输入新配对码","retryable":true,"stage":"pair"})");
  for (const auto& [name, address, pairing_code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"wrong code", peer.address(), "480518"}, {"closed port", closed, code}, {"dropped", dropping.address(), code}}) {
    const auto failed = call("device_action", pair_request(address, pairing_code));
    EXPECT_FALSE(failed.ok) << name;
    EXPECT_EQ(failed.value(), pair_failed) << name;
  }

  // Each peer writes its report after adb has had its answer (the dropping one
  // after adb has already failed): wait for them.
  EXPECT_EQ(test::wait_for_reports([&] { return peer.reports(); }, 2),
            (std::vector<std::string>{"paired code=480517", "wrong code"}));
  EXPECT_EQ(test::wait_for_reports([&] { return dropping.reports(); }, 1), std::vector<std::string>{"dropped"});
  EXPECT_EQ(entries(), (std::vector<Entry>{{"pair", "success", "ok", "complete"},
                                           {"connect", "error", "unsupported", "discovery"},
                                           {"pair", "error", "pair_failed", "pair"},
                                           {"pair", "error", "pair_failed", "pair"},
                                           {"pair", "error", "pair_failed", "pair"}}));
  for (const auto& text : journal_texts()) {
    EXPECT_EQ(text.find("48051"), std::string::npos) << text;
  }
}

TEST_F(RealAdbPairing, SilentPeerIsEndedByTheDeadlineAndTheCodeIsOnNoCommandLine) {
  // A code of this run's own, so that no other process holds it by chance.
  const std::string own_code = std::to_string(100000 + std::random_device{}() % 900000);
  PairingPeer silent(own_code, guid, PairingPeer::Mode::silent);
  const auto id = start("device_action", pair_request(silent.address(), own_code));
  ASSERT_TRUE(id.has_value());

  // adb's server has reached the peer: the code has gone from the program to adb.
  ASSERT_EQ(test::wait_for_reports([&] { return silent.reports(); }, 1), std::vector<std::string>{"silent"});
  EXPECT_FALSE(test::processes_with_argument_containing(silent.address()).empty())
      << "adb pair should still be waiting";
  // Pairing peers (this one, and any other test's) are given their code as an argument.
  auto holders = test::processes_with_argument_containing(own_code);
  std::erase_if(holders, [](pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == ZORV_PAIRING_PEER;
  });
  EXPECT_TRUE(holders.empty()) << "the pairing code is on the command line of process " << holders.front();

  const auto answer = context_->wait(*id, std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value(), json::parse(R"({"code":"adb_timeout","message":"操作超时，请检查手机、网络和端口后重试","retryable":true,"stage":"pair"})"));
  EXPECT_EQ(entries(), (std::vector<Entry>{{"pair", "error", "adb_timeout", "pair"}}));
  EXPECT_TRUE(test::processes_with_argument_containing(silent.address()).empty()) << "adb pair outlived its deadline";
  for (const auto& text : journal_texts()) {
    EXPECT_EQ(text.find(own_code), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zorv
