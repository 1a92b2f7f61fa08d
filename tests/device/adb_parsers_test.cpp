/*
 * Checks the functions that turn adb's printed output into values, and the rules for values that
 * go back to the phone. Whole listings are tested first, then single lines with the odd spellings
 * that fix where a rule begins and ends. Lines that do not fit are dropped without failing the
 * rest of the listing, while the validators answer with an error that the tests compare in full.
 */
#include "device/adb_parsers.hpp"
#include "device/validation_error.hpp"

#include <gtest/gtest.h>

namespace zorv {

// gtest finds this overload through the argument's namespace, so it stands in zorv, outside the
// unnamed namespace. A failed comparison then shows the fields.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.serial << ", " << d.model << ", " << d.status << ", " << d.transport << "}";
}
void PrintTo(const MdnsService& s, std::ostream* os) { *os << "{" << s.name << ", " << s.address << ", " << s.kind << "}"; }

namespace {

// `adb devices -l` as adb prints it on standard output, with phones in each
// state the program lists, by USB, by address, by TLS service and emulated.
constexpr std::string_view device_listing =
    "List of devices attached\n"
    "R5CT10ABC              device usb:1-1 product:a52qnsxx model:SM_A525F device:a52q transport_id:3\n"
    "192.168.1.20:5555      device product:a52qnsxx model:SM_A525F device:a52q transport_id:4\n"
    "adb-R5CT10ABC-AbCdEf._adb-tls-connect._tcp device product:a52qnsxx model:SM_A525F device:a52q transport_id:5\n"
    "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 device:emu64xa transport_id:1\n"
    "0123456789ABCDEF       unauthorized usb:1-2 transport_id:6\n"
    "0123456789ABCDEF       no permissions (user alice is not in the plugdev group); see "
    "[http://developer.android.com/tools/device.html] usb:1-2 transport_id:7\n"
    "9A281FFBA005NE         offline usb:2-1 transport_id:8\n";

TEST(ParseDevices, RealListing) {
  // Underscores in the model become spaces, and a line without a model gets the general name. The
  // two words "no permissions" become the single status no_permissions. The repeated serial
  // 0123456789ABCDEF stays as two entries, since duplicates are not merged.
  const std::vector<Device> expected{
      {"R5CT10ABC", "SM A525F", "device", "usb"},
      {"192.168.1.20:5555", "SM A525F", "device", "wireless"},
      {"adb-R5CT10ABC-AbCdEf._adb-tls-connect._tcp", "SM A525F", "device", "wireless"},
      {"emulator-5554", "sdk gphone64 x86 64", "device", "emulator"},
      {"0123456789ABCDEF", "Android 设备", "unauthorized", "usb"},
      {"0123456789ABCDEF", "Android 设备", "no_permissions", "usb"},
      {"9A281FFBA005NE", "Android 设备", "offline", "usb"},
  };
  EXPECT_EQ(parse_devices(device_listing), expected);
  EXPECT_TRUE(parse_devices("").empty());
  EXPECT_TRUE(parse_devices("List of devices attached").empty());
}

// What the captured listing does not show, composed around it: the server's
// start notices ahead of it, CR LF line ends, a blank line, and phones in
// recovery and sideload, which are not listed.
TEST(ParseDevices, ListingEdgesAroundTheCapturedOne) {
  std::string composed = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
  std::string_view rest = device_listing;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // At the last piece without a newline nl is npos; substr then takes all that remains, and the
    // next statement empties rest so that the loop ends.
    composed += std::string(rest.substr(0, nl)) + "\r\n";
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // The sideload line has no line end, so the last line of the output is tested without one.
  composed += "\nR5CT10XYZ              recovery usb:1-3 transport_id:9\nR5CT10XYZ              sideload";
  EXPECT_EQ(parse_devices(composed), parse_devices(device_listing));
  // The count keeps the comparison above from passing with two empty lists.
  EXPECT_EQ(parse_devices(composed).size(), 7u);
}

TEST(ParseDevices, LineEdgeCases) {
  struct Case {
    std::string line;
    std::optional<Device> expected;
  };
  const std::vector<Case> cases{
      {"emulator device", Device{"emulator", "Android 设备", "device", "usb"}},
      {"emulator- device", Device{"emulator-", "Android 设备", "device", "emulator"}},
      {"emulator-1 device", Device{"emulator-1", "Android 设备", "device", "emulator"}},
      {"[fe80::1%4]:5555 device", Device{"[fe80::1%4]:5555", "Android 设备", "device", "wireless"}},
      {"192.168.1.20:0 offline", Device{"192.168.1.20:0", "Android 设备", "offline", "wireless"}},
      {"192.168.1.20 device", Device{"192.168.1.20", "Android 设备", "device", "usb"}},
      {"x._adb-tls-connect._tcp device", Device{"x._adb-tls-connect._tcp", "Android 设备", "device", "wireless"}},
      {"S device model:A model:B", Device{"S", "A", "device", "usb"}},
      {"S device model:", Device{"S", "", "device", "usb"}},
      {"model:X device", Device{"model:X", "X", "device", "usb"}},
      {"S\u3000device\u00a0model:M_1", Device{"S", "M 1", "device", "usb"}},
      {"S", std::nullopt},
      {"S Device", std::nullopt},
      {"S bootloader", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_line(c.line), c.expected) << c.line;
}

TEST(ParseServices, ListingAndLines) {
  constexpr std::string_view listing =
      "List of discovered mdns services\n"
      "adb-R5CT10ABC-AbCdEf\t_adb-tls-connect._tcp\t192.168.1.20:41235\n"
      "adb-R5CT10ABC-AbCdEf\t_adb-tls-pairing._tcp\t192.168.1.20:37215\n"
      "adb-R5CT10ABC-AbCdEf\t_adb-tls-pairing._tcp\t192.168.1.20:0\n"
      "adb-R5CT10ABC-AbCdEf\t_adb-tls-connect._tcp\tphone.local:41235\n"
      "weird\t_adb-tls-pairing_adb-tls-connect\t[FE80::0001%0]:5555 extra words\n"
      "other\t_http._tcp\t192.168.1.9:80\n";
  // Three of the six service lines remain. Port 0, the host name phone.local and the _http service
  // are dropped. The weird line names both kinds and counts as pairing; its address is rewritten
  // from [FE80::0001%0] to [fe80::1], and the words after it are ignored.
  const std::vector<MdnsService> all{
      {"adb-R5CT10ABC-AbCdEf", "192.168.1.20:41235", "connect"},
      {"adb-R5CT10ABC-AbCdEf", "192.168.1.20:37215", "pairing"},
      {"weird", "[fe80::1]:5555", "pairing"},
  };
  EXPECT_EQ(parse_services(listing), all);
  EXPECT_EQ(connect_services(parse_services(listing)), std::vector<MdnsService>{all[0]});
  // A service line without an address gives nothing.
  EXPECT_EQ(parse_service_line("a _adb-tls-connect._tcp"), std::nullopt);
}

TEST(PairingGuid, CutsTheGuidOut) {
  struct Case {
    std::string output;
    std::optional<std::string> guid;
  };
  // The guid starts after the first "[guid=". If a closing bracket follows, it runs up to that
  // bracket, even across a second marker; if none does, it ends at the next marker or at the end
  // of the text, hence "one " with its blank. Blanks are kept, but an empty guid counts as none.
  const std::vector<Case> cases{
      {"Successfully paired to 1.2.3.4:5 [guid=adb-X-1]", "adb-X-1"},
      {"Successfully paired to 1.2.3.4:5 [guid=adb-X-1", "adb-X-1"},
      {"a [guid=one [guid=two]", "one [guid=two"},
      {"a [guid=one [guid=two", "one "},
      {"a [guid= x ] tail", " x "},
      {"a [guid=]", std::nullopt},
      {"Successfully paired to 1.2.3.4:5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_guid(c.output), c.guid) << c.output;
}

TEST(InspectionRules, FrameworkLimitFromTheProbe) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<std::uint32_t> limit;
  };
  const std::string header = "ACTIVITY MANAGER SETTINGS (dumpsys activity settings) activity_manager_constants:\n";
  // The name must open the line, apart from blanks, and match in case, so xmax_phantom_processes
  // does not count. An empty value is passed over and the next line read, which gives 64;
  // otherwise the first value wins. 4294967296 is one more than 32 unsigned bits hold, so it gives
  // no limit instead of wrapping to 0.
  for (const Row& r : {
           Row{"indented", header + "  max_cached_processes=32\n  max_phantom_processes=32\n", 32u},
           Row{"blanks_around_value", "  max_phantom_processes=  32  ", 32u},
           Row{"empty_then_number", "max_phantom_processes=\nmax_phantom_processes=64", 64u},
           Row{"letters", "max_phantom_processes=abc", std::nullopt},
           Row{"capitals", "MAX_PHANTOM_PROCESSES=32", std::nullopt},
           Row{"plus_sign", "max_phantom_processes=+5", 5u},
           Row{"first_wins", "max_phantom_processes=1\nmax_phantom_processes=2", 1u},
           Row{"crlf", "x\r\n\tmax_phantom_processes=7\r\n", 7u},
           Row{"other_prefix", "xmax_phantom_processes=7", std::nullopt},
           Row{"too_big", "max_phantom_processes=4294967296", std::nullopt},
           Row{"empty", "", std::nullopt},
       }) {
    EXPECT_EQ(find_framework_limit(r.output), r.limit) << r.name;
  }
}

TEST(Checklist, PackageLines) {
  // The prefix package: must stand at the very start of some line, in lower case; one leading
  // blank is enough to refuse it.
  EXPECT_TRUE(lists_package("package:/data/app/~~Ab3x==/com.zorv.plus-Xy9z==/base.apk"));
  EXPECT_TRUE(lists_package("note\r\npackage:/x.apk\r\n"));
  EXPECT_FALSE(lists_package(" package:/x.apk"));
  EXPECT_FALSE(lists_package(""));
  EXPECT_FALSE(lists_package("Package:/x.apk"));
}

TEST(ValidateSerial, AllowedBytesAndLength) {
  // 256 bytes is the longest serial accepted; 257 is refused below.
  EXPECT_TRUE(validate_serial(std::string(256, 'a')).has_value());
  EXPECT_TRUE(validate_serial("adb-R5CT-Ab._adb-tls-connect._tcp").has_value());
  EXPECT_TRUE(validate_serial("[fe80::1%4]:5555").has_value());
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(257, 'a'), "R5 CT", "设备", "a;b", "a/b", "a\nb"}) {
    EXPECT_EQ(validate_serial(bad).error(), validation_error("设备标识无效，请重新选择设备")) << bad;
  }
}

TEST(ValidateConfigValue, Table) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  // A limit must fit a signed 32-bit number and not be negative: 2147483647 passes and 2147483648
  // does not, though an unsigned type would hold it. A plus sign and leading zeros are allowed,
  // blanks are not. The word null passes for any key here, even for other, which accepts nothing
  // else in this table.
  const std::vector<Case> cases{
      {"limit", "2147483647", true}, {"limit", "2147483648", false}, {"limit", "4294967295", false},
      {"limit", "+32", true},        {"limit", "-1", false},         {"limit", "", false},
      {"limit", "+", false},         {"limit", "-", false},          {"limit", " 32", false},
      {"limit", "3.2", false},       {"limit", "0", true},           {"limit", "00032", true},
      {"limit", "null", true},       {"monitor", "true", true},      {"monitor", "false", true},
      {"monitor", "False", false},   {"monitor", "null", true},      {"monitor", "", false},
      {"other", "null", true},       {"other", "", false},           {"other", "true", false},
  };
  for (const auto& c : cases) {
    auto r = validate_config_value(c.key, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.key << "=" << c.value;
    if (!r) {
      EXPECT_EQ(r.error(), validation_error("系统返回了未知配置，已停止修改"));
      // The code is checked separately because this refusal has to reach the caller as a state
      // conflict.
      EXPECT_EQ(r.error().code, "state_conflict");
    }
  }
}

TEST(DeviceJson, KeysComeOutInByteOrder) {
  // The keys come out sorted, not in the order of the struct, where the serial stands first.
  EXPECT_EQ(to_json(std::vector<Device>{{"S", "M", "device", "usb"}}).dump(),
            R"([{"model":"M","serial":"S","status":"device","transport":"usb"}])");
  EXPECT_EQ(to_json(MdnsService{"n", "1.2.3.4:5", "connect"}).dump(),
            R"({"address":"1.2.3.4:5","kind":"connect","name":"n"})");
  EXPECT_EQ(to_json(std::vector<MdnsService>{}).dump(), "[]");
}

}  // namespace
}  // namespace zorv
