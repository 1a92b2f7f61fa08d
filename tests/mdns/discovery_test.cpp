// Discovery of wireless-debugging services through the desktop's Avahi, with
// the real adb (which has no mDNS of its own) and a real avahi-daemon on a
// private network and bus. Set up once for the whole program (main below).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <set>

#include "app/command_fixture.hpp"
#include "device/adb_runner.hpp"
#include "device/connection.hpp"
#include "device/executor.hpp"
#include "platform/mdns_browse.hpp"
#include "support/fake_phone.hpp"
#include "support/mdns_namespace.hpp"
#include "support/pairing_peer.hpp"
#include "support/polling.hpp"
#include "support/ports.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::MdnsNamespace;

MdnsNamespace* world = nullptr;

constexpr const char* pairing_type = "_adb-tls-pairing._tcp";
constexpr const char* connect_type = "_adb-tls-connect._tcp";

std::filesystem::path real_adb() { return std::filesystem::path(ZORV_BUILD_DIR) / "platform-tools" / "adb"; }

// Where the published services point: an address of the test network that
// this program, having entered it, reaches.
std::string at_phone(int port) { return std::string(MdnsNamespace::phone_address) + ":" + std::to_string(port); }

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
    rt_ = Runtime::new_(real_adb(), dir_ / "data", {.adb_timeout = std::chrono::seconds(20)});
  }
  test::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(Discovery, APhonesPairingAndConnectServicesAreListed) {
  AdbContext ctx;
  Published p;
  p.add("adb-ZORV0001-AbCdEf", pairing_type, 42001);
  p.add("adb-ZORV0001-AbCdEf", connect_type, 42002);
  auto r = discover_services(*rt_, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0001-AbCdEf", "10.77.0.10:42002", "connect"},
                                          {"adb-ZORV0001-AbCdEf", "10.77.0.10:42001", "pairing"}}));
}

TEST_F(Discovery, TwoPhonesAreBothListedInNameOrder) {
  AdbContext ctx;
  Published p;
  p.add("adb-ZORV0003-QqQqQq", connect_type, 42032);
  p.add("adb-ZORV0002-PpPpPp", pairing_type, 42021);
  p.add("adb-ZORV0003-QqQqQq", pairing_type, 42031);
  p.add("adb-ZORV0002-PpPpPp", connect_type, 42022);
  auto r = discover_services(*rt_, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0002-PpPpPp", "10.77.0.10:42022", "connect"},
                                          {"adb-ZORV0002-PpPpPp", "10.77.0.10:42021", "pairing"},
                                          {"adb-ZORV0003-QqQqQq", "10.77.0.10:42032", "connect"},
                                          {"adb-ZORV0003-QqQqQq", "10.77.0.10:42031", "pairing"}}));
}

TEST_F(Discovery, AServiceWithoutAnAddressIsLeftOut) {
  AdbContext ctx;
  Published p;
  // Its host has no address record: it is browsed but never resolved.
  p.add("adb-GHOST01-XxXxXx", connect_type, 42041, "zorv-ghost.local");
  p.add("adb-ZORV0004-RrRrRr", connect_type, 42042);
  auto r = discover_services(*rt_, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0004-RrRrRr", "10.77.0.10:42042", "connect"}}));
}

TEST_F(Discovery, NoAvahiIsAClearErrorInTheDiscoveryStage) {
  AdbContext ctx;
  AvahiStopped stopped;
  auto r = discover_services(*rt_, ctx);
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
            R"([{"address":"10.77.0.10:42062","kind":"connect","name":"adb-ZORV0006-TtTtTt"},)"
            R"({"address":"10.77.0.10:42061","kind":"pairing","name":"adb-ZORV0006-TtTtTt"}])");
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
  AdbContext ctx;
  if (!world->ready()) GTEST_SKIP() << world->why_not();
  const std::string guid = "adb-ZORV0007-UuUuUu";
  const int pairing_port = test::free_loopback_port();
  const int connect_port = test::free_loopback_port();
  json phone_state = test::usb_phone("ZORV0007");
  phone_state["usb_serial"] = nullptr;
  phone_state["wifi_ip"] = MdnsNamespace::phone_address;
  phone_state["connect_addresses"] = {at_phone(connect_port)};
  test::FakePhone phone(json{{"phones", {phone_state}},
                             {"pairings", {{{"address", at_phone(pairing_port)}, {"code", "482916"}, {"guid", guid}}}},
                             {"faults", {{{"when", {"mdns", "check"}}, {"stdout", "\n"}}}}});
  Published p;
  p.add("adb-ZORV0008-VvVvVv", connect_type, test::free_loopback_port());  // another phone
  p.add(guid, pairing_type, pairing_port);
  p.add(guid, connect_type, connect_port);

  auto r = execute_request(*phone.runtime(), ctx, *Request::from_json({{"action", "pair"},
                                                                  {"address", at_phone(pairing_port)},
                                                                  {"code", "482916"}}));
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(r->dump(), R"({"candidates":[],"connected":true,"paired":true})");
  bool connected = false;
  for (const auto& c : phone.calls()) {
    connected = connected || c.args == std::vector<std::string>{"connect", at_phone(connect_port)};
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
    ::inet_pton(AF_INET, MdnsNamespace::phone_address, &addr.sin_addr);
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
  test::PairingPeer peer("602913", guid, test::PairingPeer::Mode::normal, MdnsNamespace::phone_address);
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
  EXPECT_EQ(test::wait_for_reports([&] { return peer.reports(); }, 1), std::vector<std::string>{"paired code=602913"});
  // The port is no phone's adbd, so the link itself does not come up; what
  // counts is where adb went.
  EXPECT_TRUE(test::eventually([&] { return phone.connections() >= 1; }, std::chrono::seconds(5))) << paired.text;
  EXPECT_EQ(other_phone.connections(), 0);
  EXPECT_EQ(paired.value()["connected"], false) << paired.text;
  EXPECT_EQ(paired.value()["connection_error"]["stage"], "connect") << paired.text;
  std::vector<std::string> operations;
  for (const auto& e : journal()) operations.push_back(e.operation + "/" + e.result);
  EXPECT_EQ(operations.front(), "discover/success");
  EXPECT_NE(std::find(operations.begin(), operations.end(), "pair/success"), operations.end()) << paired.text;
}


// Addresses no phone has, announced by a hostile network: a local adb daemon
// behind loopback, the broadcast address.
TEST_F(Discovery, ServicesAtLoopbackOrBroadcastAreLeftOut) {
  AdbContext ctx;
  Published p;
  const std::vector<std::pair<std::string, std::string>> hosts{
      {"zorv-loop.local", "127.0.0.1"}, {"zorv-loop8.local", "127.9.8.7"}, {"zorv-bcast.local", "255.255.255.255"}};
  std::vector<int> records;
  for (const auto& [host, address] : hosts) records.push_back(world->publish_address(host, address));
  p.add("adb-LOOP0001-AaAaAa", connect_type, 5555, "zorv-loop.local");
  p.add("adb-LOOP0002-BbBbBb", pairing_type, 42111, "zorv-loop8.local");
  p.add("adb-BCAST001-CcCcCc", connect_type, 42112, "zorv-bcast.local");
  p.add("adb-ZORV0011-DdDdDd", connect_type, 42113);
  auto r = discover_services(*rt_, ctx);
  for (int h : records) world->withdraw(h);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0011-DdDdDd", at_phone(42113), "connect"}}));
}

TEST_F(Discovery, NamesWithControlOrOverrideCharactersAreLeftOut) {
  AdbContext ctx;
  Published p;
  const std::vector<std::string> hostile{"adb-NEW\nLINE", "adb-TAB\tBED", "adb-DEL\x7f", "adb-C1\u0085",
                                         "adb-\u202E1.0.861.291", "adb-\u2067ISOLATE\u2069"};
  int port = 42120;
  for (const auto& name : hostile) p.add(name, connect_type, ++port);
  p.add("adb-ZORV0012-EeEeEe", connect_type, 42130);
  auto r = discover_services(*rt_, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0012-EeEeEe", at_phone(42130), "connect"}}));
}

// A service that says goodbye while the browse goes on. The ghost (a host
// without an address) is never resolved, so the browse runs its whole window,
// through the goodbye, which Avahi passes on about a second later.
TEST_F(Discovery, AServiceWithdrawnDuringTheWindowIsLeftOut) {
  AdbContext ctx;
  Published p;
  p.add("adb-GHOST02-YyYyYy", connect_type, 42141, "zorv-ghost.local");
  p.add("adb-ZORV0013-FfFfFf", connect_type, 42142);
  const int leaving = world->publish("adb-ZORV0014-GgGgGg", connect_type, 42143);
  auto before = discover_services(*rt_, ctx);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(p.ours(*before).size(), 1u);  // the ghost is not resolved
  bool listed = false;
  for (const auto& s : *before) listed = listed || s.name == "adb-ZORV0014-GgGgGg";
  ASSERT_TRUE(listed) << "the leaving service was not seen to begin with";
  world->withdraw(leaving);
  auto r = discover_services(*rt_, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  for (const auto& s : *r) EXPECT_NE(s.name, "adb-ZORV0014-GgGgGg") << s.address;
  EXPECT_EQ(p.ours(*r), (std::vector<MdnsService>{{"adb-ZORV0013-FfFfFf", at_phone(42142), "connect"}}));
}

// Far more services than the daemon would take resolvers for from one client.
TEST_F(Discovery, AFloodOfServicesStillAnswersWithinTheWindow) {
  AdbContext ctx;
  // A static service group of the daemon's own per service: no client limit
  // stands in the way of announcing them.
  std::map<std::string, std::string> flood;
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "adb-FLOOD%04d-HhHhHh", i);
    flood[name] = std::string("<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>") + name +
                  "</name><service><type>" + connect_type + "</type><host-name>" + MdnsNamespace::phone_host +
                  "</host-name><port>" + std::to_string(43000 + i) + "</port></service></service-group>\n";
  }
  ASSERT_TRUE(world->set_static_services(flood)) << "the flood was not established";
  const auto flooded = [](const std::vector<MdnsService>& services) {
    return std::ranges::count_if(services, [](const MdnsService& s) { return s.name.starts_with("adb-FLOOD"); });
  };
  std::vector<std::size_t> counts;
  // Announcing, and answering the previous browse's queries for all of them,
  // keeps the daemon busy for a while: each round starts once it answers at
  // once again. The first browse finds the daemon's cache cold and may resolve
  // none in the window, and so may one on a loaded machine; every browse must
  // answer in time within the caps, and once the daemon holds the records a
  // later one resolves some (a client past the daemon's resolver limit never does).
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(world->avahi_settled()) << "round " << round;
    const auto start = std::chrono::steady_clock::now();
    auto r = discover_services(*rt_, ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
    EXPECT_LT(took, std::chrono::seconds(3));
    counts.push_back(static_cast<std::size_t>(flooded(*r)));
    EXPECT_LE(counts.back(), 256u) << "round " << round;
    if (round > 0 && counts.back() > 0) break;
  }
  EXPECT_GT(counts.back(), 0u) << "records per round: " << testing::PrintToString(counts);
  ASSERT_TRUE(world->set_static_services({}));
  // The flood's goodbyes, before the next case browses.
  EXPECT_TRUE(test::eventually(
      [&] {
        if (!world->avahi_settled()) return false;
        auto r = discover_services(*rt_, ctx);
        return r && flooded(*r) == 0;
      },
      std::chrono::seconds(30)));
}

// A Unix socket that takes connections and never says a word: a system bus
// that does not answer.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = v;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
  }
  ~SilentBus() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string previous_;
};

// The bus and the daemon that do not answer: a silent bus, the bus daemon
// stopped, avahi-daemon stopped. Each is resumed when the case ends.
struct Stuck {
  std::string what;
  std::function<std::shared_ptr<void>(const std::filesystem::path&)> make;
};

const std::vector<Stuck>& stuck_cases() {
  static const std::vector<Stuck> cases{
      {"a silent bus", [](const std::filesystem::path& dir) { return std::make_shared<SilentBus>(dir / "silent-bus"); }},
      {"a stopped bus daemon",
       [](const std::filesystem::path&) {
         world->pause_bus(true);
         return std::shared_ptr<void>(nullptr, [](void*) { world->pause_bus(false); });
       }},
      {"a stopped avahi-daemon",
       [](const std::filesystem::path&) {
         world->pause_avahi(true);
         return std::shared_ptr<void>(nullptr, [](void*) { world->pause_avahi(false); });
       }},
  };
  return cases;
}

std::size_t entries(const char* folder) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder, ec), {}));
}

class StuckDiscovery : public DiscoverCommand {};

TEST_F(StuckDiscovery, EndsWithinTheWindowWithTheErrorAndTheNextActionIsNotBusy) {
  for (const auto& stuck : stuck_cases()) {
    SCOPED_TRACE(stuck.what);
    auto held = stuck.make(dir_.path());
    const auto start = std::chrono::steady_clock::now();
    const auto answer = discover();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(answer.ok) << answer.text;
    if (!answer.ok) {
      EXPECT_EQ(answer.value(), AppError::to_json(no_avahi));
    }
    EXPECT_LT(took, std::chrono::seconds(3));
    const auto devices = call("device_action", {{"request", {{"action", "devices"}}}});
    EXPECT_TRUE(devices.ok) << devices.text;
  }
  // Once the bus and the daemon answer again, so does discovery.
  Published p;
  p.add("adb-ZORV0015-IiIiIi", connect_type, 42151);
  const auto answer = discover();
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(p.ours(answer.value()).size(), 1u) << answer.text;
}

TEST_F(StuckDiscovery, TwentyInARowLeaveNoThreadNorDescriptorBehind) {
  const auto round = [&](std::size_t i) {
    const auto& stuck = stuck_cases()[i % stuck_cases().size()];
    auto held = stuck.make(dir_.path());
    const auto answer = discover();
    EXPECT_FALSE(answer.ok) << stuck.what << ": " << answer.text;
  };
  // The first of each kind may start what stays for good (the bus library's
  // own thread, idle pool threads).
  for (std::size_t i = 0; i < stuck_cases().size(); ++i) round(i);
  const auto threads = entries("/proc/self/task");
  const auto descriptors = entries("/proc/self/fd");
  for (std::size_t i = 0; i < 20; ++i) round(i);
  // A thread that has just finished its task may take a moment to end.
  EXPECT_TRUE(test::eventually([&] { return entries("/proc/self/task") <= threads; }, std::chrono::seconds(5)))
      << entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(test::eventually([&] { return entries("/proc/self/fd") <= descriptors; }, std::chrono::seconds(5)))
      << entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
}

TEST(StuckBrowse, AStopEndsItAtOnce) {
  if (!world->ready()) GTEST_SKIP() << world->why_not();
  world->pause_avahi(true);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // A window far longer than the stop.
  auto r = platform::browse_services({connect_type}, std::chrono::seconds(60), stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  world->pause_avahi(false);
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace zorv

int main(int argc, char** argv) {
  zorv::AdbContext ctx;
  testing::InitGoogleTest(&argc, argv);
  int status = 0;
  {
    zorv::test::MdnsNamespace world("mdns");
    zorv::world = &world;
    if (!world.ready() && !world.skipped()) {
      std::fprintf(stderr, "mDNS test network not set up: %s\n", world.why_not().c_str());
      status = 1;
    } else if (world.ready() && !world.enter()) {
      // This program, the adb server and the peers all live in the test
      // network, where the published services' address is.
      std::fprintf(stderr, "cannot enter the mDNS test network\n");
      status = 1;
    } else {
      // The real adb with a server of its own for this program.
      zorv::test::TempDir home;
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(zorv::test::free_loopback_port()).c_str(), 1);
      auto adb = zorv::Runtime::new_(zorv::real_adb(), home / "data", {.adb_timeout = std::chrono::seconds(20)});
      if (auto started = zorv::run_adb(*adb, ctx, {"start-server"}); !started) {
        std::fprintf(stderr, "adb start-server: %s\n", started.error().message.c_str());
        status = 1;
      } else {
        status = RUN_ALL_TESTS();
      }
      (void)zorv::run_adb(*adb, ctx, {"kill-server"});
    }
    zorv::world = nullptr;
  }
  return status;
}
