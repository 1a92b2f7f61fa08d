// Discovery of wireless-debugging services through the desktop's Avahi, with
// the real adb (which has no mDNS of its own) and a real avahi-daemon on a
// private network and bus. Set up once for the whole program (main below).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <set>

#include "app/command_fixture.hpp"
#include "device/adb_runner.hpp"
#include "device/connection.hpp"
#include "device/executor.hpp"
#include "support/fake_phone.hpp"
#include "support/mdns_namespace.hpp"
#include "support/pairing_peer.hpp"
#include "support/ports.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::MdnsNamespace;

MdnsNamespace* world = nullptr;

constexpr const char* pairing_type = "_adb-tls-pairing._tcp";
constexpr const char* connect_type = "_adb-tls-connect._tcp";

std::filesystem::path real_adb() { return std::filesystem::path(ZORV_BUILD_DIR) / "platform-tools" / "adb"; }

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// Every published service of a case is withdrawn when the case ends. A
// withdrawn service may still be seen for a moment (its goodbye takes about a
// second), so a case looks only at the instances it published itself.
class Published {
 public:
  ~Published() {
    for (int h : handles_) world->withdraw(h);
  }
  void add(const std::string& name, const std::string& type, int port,
           const std::optional<std::string>& host = std::nullopt) {
    handles_.push_back(world->publish(name, type, port, host));
    names_.insert(name);
  }
  std::vector<MdnsService> ours(std::vector<MdnsService> services) const {
    std::erase_if(services, [&](const MdnsService& s) { return !names_.contains(s.name); });
    return services;
  }
  json ours(const json& services) const {
    json kept = json::array();
    for (const auto& s : services) {
      if (names_.contains(s.value("name", ""))) kept.push_back(s);
    }
    return kept;
  }

 private:
  std::vector<int> handles_;
  std::set<std::string> names_;
};

// Avahi's daemon is stopped for one case and started again after it.
class AvahiStopped {
 public:
  AvahiStopped() { world->stop_avahi(); }
  ~AvahiStopped() { EXPECT_TRUE(world->start_avahi()) << "avahi-daemon did not start again"; }
};

const AppError no_avahi = AppError::new_(
    "unsupported", "discovery",
    "未能通过电脑的 mDNS 服务（Avahi）查找手机，请确认它已安装并在运行，或手动输入配对地址", true);

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    if (!world->ready()) GTEST_SKIP() << world->why_not();
    rt_ = Runtime::new_for_test(real_adb(), dir_ / "data", std::chrono::seconds(20));
  }
  test::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(Discovery, APhonesPairingAndConnectServicesAreListed) {
  Published p;
  p.add("adb-ZORV0001-AbCdEf", pairing_type, 42001);
  p.add("adb-ZORV0001-AbCdEf", connect_type, 42002);
  auto r = discover_services(*rt_);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0001-AbCdEf", "127.0.0.1:42002", "connect"},
                                          {"adb-ZORV0001-AbCdEf", "127.0.0.1:42001", "pairing"}}));
}

TEST_F(Discovery, TwoPhonesAreBothListedInNameOrder) {
  Published p;
  p.add("adb-ZORV0003-QqQqQq", connect_type, 42032);
  p.add("adb-ZORV0002-PpPpPp", pairing_type, 42021);
  p.add("adb-ZORV0003-QqQqQq", pairing_type, 42031);
  p.add("adb-ZORV0002-PpPpPp", connect_type, 42022);
  auto r = discover_services(*rt_);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0002-PpPpPp", "127.0.0.1:42022", "connect"},
                                          {"adb-ZORV0002-PpPpPp", "127.0.0.1:42021", "pairing"},
                                          {"adb-ZORV0003-QqQqQq", "127.0.0.1:42032", "connect"},
                                          {"adb-ZORV0003-QqQqQq", "127.0.0.1:42031", "pairing"}}));
}

TEST_F(Discovery, AServiceWithoutAnAddressIsLeftOut) {
  Published p;
  // Its host has no address record: it is browsed but never resolved.
  p.add("adb-GHOST01-XxXxXx", connect_type, 42041, "zorv-ghost.local");
  p.add("adb-ZORV0004-RrRrRr", connect_type, 42042);
  auto r = discover_services(*rt_);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0004-RrRrRr", "127.0.0.1:42042", "connect"}}));
}

TEST_F(Discovery, NoAvahiIsAClearErrorInTheDiscoveryStage) {
  AvahiStopped stopped;
  auto r = discover_services(*rt_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), no_avahi);
}

// The discover action as the page calls it, through the dispatcher.
class DiscoverCommand : public test::CommandTest {
 protected:
  void SetUp() override {
    if (!world->ready()) GTEST_SKIP() << world->why_not();
    std::filesystem::create_directories(dir_ / "platform-tools");
    std::filesystem::copy_file(real_adb(), dir_ / "platform-tools" / "adb");
  }
  test::Answer discover() { return call("device_action", {{"request", {{"action", "discover"}}}}); }
};

TEST_F(DiscoverCommand, ListsBothServicesAndJournalsTheAction) {
  Published p;
  p.add("adb-ZORV0006-TtTtTt", pairing_type, 42061);
  p.add("adb-ZORV0006-TtTtTt", connect_type, 42062);
  const auto answer = discover();
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(p.ours(answer.value()).dump(),
            R"([{"address":"127.0.0.1:42062","kind":"connect","name":"adb-ZORV0006-TtTtTt"},)"
            R"({"address":"127.0.0.1:42061","kind":"pairing","name":"adb-ZORV0006-TtTtTt"}])");
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "discover");
  EXPECT_EQ(entries[0].result, "success");
}

TEST_F(DiscoverCommand, WithoutAvahiTheRejectionCarriesTheError) {
  AvahiStopped stopped;
  const auto answer = discover();
  ASSERT_FALSE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value(), AppError::to_json(no_avahi));
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "discover");
  EXPECT_EQ(entries[0].code, "unsupported");
  EXPECT_EQ(entries[0].stage, "discovery");
}

// The pairing wait, with an adb that has no mDNS of its own (as Debian's):
// the phone's connect service, found through Avahi by the pairing's guid, is
// connected. The simulated phone stands in for the pairing and the link.
TEST(PairingWait, FindsTheConnectServiceByItsGuidAndConnectsIt) {
  if (!world->ready()) GTEST_SKIP() << world->why_not();
  const std::string guid = "adb-ZORV0007-UuUuUu";
  const int pairing_port = test::free_loopback_port();
  const int connect_port = test::free_loopback_port();
  json phone_state = test::usb_phone("ZORV0007");
  phone_state["usb_serial"] = nullptr;
  phone_state["wifi_ip"] = "127.0.0.1";
  phone_state["connect_addresses"] = {local(connect_port)};
  test::FakePhone phone(json{{"phones", {phone_state}},
                             {"pairings", {{{"address", local(pairing_port)}, {"code", "482916"}, {"guid", guid}}}},
                             {"faults", {{{"when", {"mdns", "check"}}, {"stdout", "\n"}}}}});
  Published p;
  p.add("adb-ZORV0008-VvVvVv", connect_type, test::free_loopback_port());  // another phone
  p.add(guid, pairing_type, pairing_port);
  p.add(guid, connect_type, connect_port);

  auto r = execute_request(*phone.runtime(), *Request::from_json({{"action", "pair"},
                                                                  {"address", local(pairing_port)},
                                                                  {"code", "482916"}}));
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(r->dump(), R"({"candidates":[],"connected":true,"paired":true})");
  bool connected = false;
  for (const auto& c : phone.calls()) {
    connected = connected || c.args == std::vector<std::string>{"connect", local(connect_port)};
    EXPECT_NE(c.args, (std::vector<std::string>{"mdns", "services"}));
  }
  EXPECT_TRUE(connected);
}

// A phone's connect port as far as this test needs it: it counts the
// connections made to it and closes each at once.
class ConnectPort {
 public:
  ConnectPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++connections_;
            ::close(c);
          }
        }
      }
    });
  }
  ~ConnectPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The whole wireless road with the real adb: the page's discover lists the
// phone's pairing service found through Avahi, the pair action pairs against
// the phone's pairing side with the code, and the pairing wait then finds the
// connect service whose name begins with the guid adb reported and connects
// to its address (and to no other phone's).
class WirelessRoad : public DiscoverCommand {};

TEST_F(WirelessRoad, DiscoverPairAndConnectToTheServiceOfTheGuid) {
  const std::string guid = "adb-ZORV0009-WwWwWw";
  test::PairingPeer peer("602913", guid);
  ConnectPort phone, other_phone;
  Published p;
  p.add("adb-ZORV0010-XyXyXy", connect_type, other_phone.port());
  p.add(guid, pairing_type, peer.port());
  p.add(guid, connect_type, phone.port());

  const auto found = discover();
  ASSERT_TRUE(found.ok) << found.text;
  std::string pairing_address;
  for (const auto& s : p.ours(found.value())) {
    if (s["kind"] == "pairing") pairing_address = s["address"];
  }
  ASSERT_EQ(pairing_address, peer.address()) << found.text;

  const auto paired =
      call("device_action", {{"request", {{"action", "pair"}, {"address", pairing_address}, {"code", "602913"}}}});
  ASSERT_TRUE(paired.ok) << paired.text;
  EXPECT_EQ(paired.value()["paired"], true) << paired.text;
  ASSERT_TRUE(peer.wait_for_reports(1, std::chrono::seconds(5)));
  EXPECT_EQ(peer.reports(), std::vector<std::string>{"paired code=602913"});
  // The port is no phone's adbd, so the link itself does not come up; what
  // counts is where adb went.
  EXPECT_GE(phone.connections(), 1) << paired.text;
  EXPECT_EQ(other_phone.connections(), 0);
  EXPECT_EQ(paired.value()["connected"], false) << paired.text;
  EXPECT_EQ(paired.value()["connection_error"]["stage"], "connect") << paired.text;
  std::vector<std::string> operations;
  for (const auto& e : journal()) operations.push_back(e.operation + "/" + e.result);
  EXPECT_EQ(operations.front(), "discover/success");
  EXPECT_NE(std::find(operations.begin(), operations.end(), "pair/success"), operations.end()) << paired.text;
}

}  // namespace
}  // namespace zorv

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The real adb with a server of its own for this program.
  zorv::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(zorv::test::free_loopback_port()).c_str(), 1);
  auto adb = zorv::Runtime::new_for_test(zorv::real_adb(), home / "data", std::chrono::seconds(20));
  if (auto started = zorv::run_adb(*adb, {"start-server"}); !started) {
    std::fprintf(stderr, "adb start-server: %s\n", started.error().message.c_str());
    return 1;
  }
  int status = 0;
  {
    zorv::test::MdnsNamespace world("mdns");
    zorv::world = &world;
    if (!world.ready() && !world.skipped()) {
      std::fprintf(stderr, "mDNS test network not set up: %s\n", world.why_not().c_str());
      status = 1;
    } else {
      status = RUN_ALL_TESTS();
    }
    zorv::world = nullptr;
  }
  (void)zorv::run_adb(*adb, {"kill-server"});
  return status;
}
