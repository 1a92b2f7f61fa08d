/*
 * Checks parse_address with two tables: texts it accepts, with the one normal form it returns for
 * them, and texts it rejects, with the exact error. Different spellings of an address must end in
 * the same string.
 */
#include "device/address.hpp"
#include "device/validation_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(ParseAddress, AcceptedFormsAndTheirNormalForm) {
  struct Case {
    std::string text;
    std::string normal;
  };
  const std::vector<Case> cases{
      {"192.168.1.2:5555", "192.168.1.2:5555"},
      {"192.168.1.2:05555", "192.168.1.2:5555"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"255.255.255.255:1", "255.255.255.255:1"},
      {"[FE80::0001%0]:5555", "[fe80::1]:5555"},
      {"[fe80::1%4]:5555", "[fe80::1%4]:5555"},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
      {"[::ffff:192.168.1.2]:5555", "[::ffff:192.168.1.2]:5555"},
      {"[0:0:0:0:0:ffff:c0a8:0102]:5555", "[::ffff:192.168.1.2]:5555"},
      {"[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:80", "[2001:db8::1]:80"},
      {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},
      {"[::1]:5555", "[::1]:5555"},
      {"[1::]:5555", "[1::]:5555"},
      {"[::2:3:4:5:6:7:8]:1", "[0:2:3:4:5:6:7:8]:1"},
      {"[64:ff9b::1.2.3.4]:1", "[64:ff9b::102:304]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_address(c.text), c.normal) << c.text;
}

TEST(ParseAddress, Rejections) {
  // Both errors share the code invalid_input, so only comparing the whole error tells text that
  // cannot be read from a readable address that cannot be used.
  const auto unparsable = validation_error("请输入有效的 IP:端口；IPv6 使用 [地址]:端口");
  const auto invalid = validation_error("连接地址或端口无效");
  EXPECT_EQ(unparsable.code, "invalid_input");
  EXPECT_EQ(invalid.code, "invalid_input");
  struct Case {
    std::string text;
    AppError error;
  };
  const std::vector<Case> cases{
      {"192.168.001.2:5555", unparsable},
      {"1.2.3.4", unparsable},
      {"phone.local:5555", unparsable},
      {"[fe80::1%eth0]:5555", unparsable},
      {"fe80::1:5555", unparsable},
      {"[fe80::1%]:5555", unparsable},
      {"[fe80::1%4294967296]:5555", unparsable},
      {"1.2.3.4:65536", unparsable},
      {"1.2.3.256:1", unparsable},
      {" 1.2.3.4:5555", unparsable},
      {"1.2.3.4:5555 ", unparsable},
      {"[1:2:3:4:5:6:7:8:9]:1", unparsable},
      {"[1::2::3]:1", unparsable},
      {"[12345::1]:1", unparsable},
      {"[1.2.3.4::]:1", unparsable},
      {"", unparsable},
      {"224.0.0.1:5555", invalid},
      {"239.255.255.255:5555", invalid},
      {"0.0.0.0:5555", invalid},
      {"[ff02::1]:5555", invalid},
      {"[::]:5555", invalid},
      {"1.2.3.4:0", invalid},
  };
  for (const auto& c : cases) {
    auto r = parse_address(c.text);
    ASSERT_FALSE(r.has_value()) << c.text << " gave " << *r;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_TRUE(parse_address("223.255.255.255:5555").has_value());
  EXPECT_TRUE(parse_address("240.0.0.1:5555").has_value());
}

}  // namespace
}  // namespace zorv
