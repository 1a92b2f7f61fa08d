// Which source discovery takes, and the records it makes of the desktop's
// mDNS findings. The browse itself runs against a real Avahi in tests/mdns.
#include "device/service_discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "device/connection.hpp"
#include "support/fake_phone.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using test::FakePhone;

TEST(AdbHasMdns, ReadsTheCheckLine) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"mdns daemon version [Openscreen discovery 0.0.0]", true},
      {"mdns daemon version [fake]", true},
      {"", false},  // Debian's adb 34: an empty line, trimmed away
      {"ERROR: mdns daemon unavailable", false},
  };
  for (const auto& [line, has] : cases) EXPECT_EQ(adb_has_mdns(line), has) << line;
}

TEST(ServiceRecords, KeepTheServicesAParsedLineWouldGive) {
  const std::vector<platform::FoundService> found{
      {"adb-R5CT10ABC-AbCdEf", "_adb-tls-connect._tcp", "192.168.1.20", 41235},
      {"adb-R5CT10ABC-AbCdEf", "_adb-tls-pairing._tcp", "192.168.1.20", 37215},
      {"adb-ZERO", "_adb-tls-connect._tcp", "192.168.1.21", 0},        // port 0 is refused
      {"adb-MULTI", "_adb-tls-connect._tcp", "224.0.0.251", 5353},     // multicast is refused
      {"printer", "_ipp._tcp", "192.168.1.30", 631},                   // not a debugging service
      {"", "_adb-tls-connect._tcp", "192.168.1.22", 40000},            // no name
      {"Living room phone", "_adb-tls-connect._tcp", "192.168.1.23", 40001},
      // Addresses no phone has: a local adb daemon, the broadcast and reserved blocks.
      {"adb-LOOP", "_adb-tls-connect._tcp", "127.0.0.1", 5555},
      {"adb-LOOP8", "_adb-tls-pairing._tcp", "127.45.6.7", 37000},
      {"adb-BCAST", "_adb-tls-connect._tcp", "255.255.255.255", 5555},
      {"adb-RESERVED", "_adb-tls-connect._tcp", "240.0.0.1", 5555},
      {"adb-THISNET", "_adb-tls-connect._tcp", "0.1.2.3", 5555},
      {"adb-LINKLOCAL", "_adb-tls-connect._tcp", "169.254.10.20", 40002},  // a phone may have one
      // Names that would change how the page reads.
      {"adb-NEW\nLINE", "_adb-tls-connect._tcp", "192.168.1.24", 40003},
      {"adb-TAB\tBED", "_adb-tls-connect._tcp", "192.168.1.24", 40004},
      {"adb-DEL\x7f", "_adb-tls-connect._tcp", "192.168.1.24", 40005},
      {"adb-C1\u0085", "_adb-tls-connect._tcp", "192.168.1.24", 40006},
      {"adb-\u202E1.861.291", "_adb-tls-connect._tcp", "192.168.1.24", 40007},  // right-to-left override
      {"adb-\u2066ISOLATE\u2069", "_adb-tls-connect._tcp", "192.168.1.24", 40008},
      {"adb-\u202AEMBED", "_adb-tls-connect._tcp", "192.168.1.24", 40009},
      {"adb-BROKEN\xC3", "_adb-tls-connect._tcp", "192.168.1.24", 40010},       // no valid UTF-8
      {"\u624b\u673a adb-\u00e9", "_adb-tls-connect._tcp", "192.168.1.25", 40011},  // other letters are fine
  };
  const std::vector<MdnsService> expected{
      {"adb-R5CT10ABC-AbCdEf", "192.168.1.20:41235", "connect"},
      {"adb-R5CT10ABC-AbCdEf", "192.168.1.20:37215", "pairing"},
      {"Living room phone", "192.168.1.23:40001", "connect"},  // the instance name whole
      {"adb-LINKLOCAL", "169.254.10.20:40002", "connect"},
      {"\u624b\u673a adb-\u00e9", "192.168.1.25:40011", "connect"},
  };
  EXPECT_EQ(service_records(found), expected);
  // The same records as adb's own lines of those services give.
  EXPECT_EQ(parse_services("adb-R5CT10ABC-AbCdEf\t_adb-tls-connect._tcp\t192.168.1.20:41235\n"
                           "adb-R5CT10ABC-AbCdEf\t_adb-tls-pairing._tcp\t192.168.1.20:37215\n"
                           "adb-LOCAL\t_adb-tls-connect._tcp\t127.0.0.1:5555\n"
                           "adb-\u202Eevil\t_adb-tls-connect._tcp\t192.168.1.26:5555"),
            std::vector<MdnsService>(expected.begin(), expected.begin() + 2));
}

// Points the desktop's mDNS client at a bus that is not there, for one test.
class NoSystemBus {
 public:
  NoSystemBus() {
    if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = v;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorv-no-bus", 1);
  }
  ~NoSystemBus() {
    if (previous_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

const json listed_service = {
    {"name", "adb-R5CT10ABC-AbCdEf"}, {"type", "_adb-tls-connect._tcp"}, {"address", "192.168.1.20:41235"}};

TEST(DiscoverServices, AnAdbWithMdnsOfItsOwnIsTakenAlone) {
  AdbContext ctx;
  // No desktop service to ask: an empty list from such an adb is still an answer.
  NoSystemBus no_bus;
  const std::vector<std::pair<json, std::vector<MdnsService>>> cases{
      {json::array(), {}},
      {json::array({listed_service}), {{"adb-R5CT10ABC-AbCdEf", "192.168.1.20:41235", "connect"}}},
  };
  for (const auto& [services, expected] : cases) {
    FakePhone phone(json{{"services", services}});
    auto r = discover_services(*phone.runtime(), ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, expected);
    std::vector<std::vector<std::string>> args;
    for (const auto& c : phone.calls()) args.push_back(c.args);
    EXPECT_EQ(args, (std::vector<std::vector<std::string>>{{"mdns", "check"}, {"mdns", "services"}}));
  }
}

TEST(DiscoverServices, WithoutMdnsInAdbNorADesktopServiceItFailsInDiscovery) {
  AdbContext ctx;
  NoSystemBus no_bus;
  // Debian's adb 34 answers the check with an empty line; an adb whose mDNS
  // is down says so, with exit code 0.
  for (const char* check : {"\n", "ERROR: mdns daemon unavailable\n"}) {
    FakePhone phone(json{{"services", json::array({listed_service})}});
    phone.add_fault({{"when", {"mdns", "check"}}, {"stdout", check}});
    auto r = discover_services(*phone.runtime(), ctx);
    ASSERT_FALSE(r.has_value()) << check;
    EXPECT_EQ(r.error(), AppError::new_("unsupported", "discovery",
                                        "未能通过电脑的 mDNS 服务（Avahi）查找手机，请确认它已安装并在运行，或手动输入配对地址",
                                        true))
        << check;
    // adb's own list is not asked for: that adb has none.
    for (const auto& c : phone.calls()) EXPECT_NE(c.args, (std::vector<std::string>{"mdns", "services"}));
  }
}

TEST(DiscoverServices, AFailingCheckIsTheRunnersError) {
  AdbContext ctx;
  FakePhone phone;
  phone.add_fault({{"when", {"mdns", "check"}}, {"stderr", "error: protocol fault"}, {"exit_code", 1}});
  auto r = discover_services(*phone.runtime(), ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "adb_failed");
  EXPECT_EQ(r.error().stage, "discovery");
}

}  // namespace
}  // namespace zorv
