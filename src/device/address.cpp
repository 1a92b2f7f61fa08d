/*
 * Reads IPv4 and bracketed IPv6 socket addresses and writes them back in one normal form.
 * parse_socket_address tries IPv4, then starts again with a fresh Reader for the bracketed form,
 * and either must use up the whole text. Parsing checks only the grammar and number ranges;
 * checked_address afterwards refuses what cannot be connected to, and parse_address joins the two
 * steps. Failed reads put the Reader's position back, which lets one alternative be tried after
 * another.
 */
#include "device/address.hpp"
#include "device/validation_error.hpp"

#include <charconv>

namespace zorv {

namespace {

// A cursor over the address text; every read_* either succeeds or leaves the
// position where it was.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }

  bool read_char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits of `radix`; max_digits 0 means unbounded (checked against `max`).
  std::optional<std::uint64_t> read_number(int radix, std::size_t max_digits, bool allow_zero_prefix,
                                           std::uint64_t max) {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    const bool leading_zero = pos_ < s_.size() && s_[pos_] == '0';
    while (pos_ < s_.size()) {
      int d = digit(s_[pos_], radix);
      if (d < 0) break;
      ++pos_;
      ++digits;
      // `max` is at most 0xFFFFFFFF here and is checked after each digit, so this cannot overflow
      // 64 bits even when the digit count is unbounded.
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
      // One digit too many fails the whole read instead of ending it: "1921" is no octet, not 192
      // with a 1 left over.
      if ((max_digits != 0 && digits > max_digits) || value > max) {
        pos_ = start;
        return std::nullopt;
      }
    }
    // Without allow_zero_prefix "0" passes and "01" does not.
    if (digits == 0 || (!allow_zero_prefix && leading_zero && digits > 1)) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !read_char('.')) {
        pos_ = start;
        return std::nullopt;
      }
      auto part = read_number(10, 3, false, 255);
      if (!part) {
        pos_ = start;
        return std::nullopt;
      }
      out[i] = static_cast<std::uint8_t>(*part);
    }
    return out;
  }

  // Reads the groups before "::" into the front of the result and those after it into the back.
  // For "fe80::1:2" the head has one group and the tail two, which land at indexes 6 and 7 with
  // zeros between.
  std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
    std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_v4] = read_groups(head.data(), 8);
    if (head_size == 8) return head;
    // An IPv4 part must end the address, so nothing may follow it when it leaves the head short of
    // eight groups.
    if (head_v4 || !read_char(':') || !read_char(':')) {
      pos_ = start;
      return std::nullopt;
    }
    std::array<std::uint16_t, 7> tail{};
    // "::" stands for at least one group, hence the extra 1; after seven head groups the limit is
    // 0 and the tail stays empty.
    auto [tail_size, tail_v4] = read_groups(tail.data(), 8 - (head_size + 1));
    (void)tail_v4;
    for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
    return head;
  }

 private:
  static int digit(char c, int radix) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Letters are valued whatever the radix, and this test drops them for decimal: 'a' is 10,
    // which is not below 10.
    return d < radix ? d : -1;
  }

  // Groups separated by ":", an embedded IPv4 address allowed where two
  // groups are left. Returns how many groups were read and whether the last
  // two came from an IPv4 address.
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        std::size_t at = pos_;
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return {i + 2, true};
          }
        }
        pos_ = at;
      }
      std::size_t at = pos_;
      if (i > 0 && !read_char(':')) return {i, false};
      auto group = read_number(16, 4, true, 0xFFFF);
      if (!group) {
        // Gives back the colon too, so that read_ipv6 still finds both colons of "::".
        pos_ = at;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  // A view only: the text must outlive the Reader.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  {
    Reader r(text);
    if (auto v4 = r.read_ipv4(); v4 && r.read_char(':')) {
      // Leading zeros and port 0 pass here; checked_address refuses the 0 later.
      if (auto port = r.read_number(10, 0, true, 0xFFFF); port && r.done()) {
        SocketAddress a;
        for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = (*v4)[i];
        a.port = static_cast<std::uint16_t>(*port);
        return a;
      }
    }
  }
  Reader r(text);
  if (!r.read_char('[')) return std::nullopt;
  auto v6 = r.read_ipv6();
  if (!v6) return std::nullopt;
  SocketAddress a;
  a.v6 = true;
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>((*v6)[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>((*v6)[i] & 0xFF);
  }
  if (r.read_char('%')) {
    // Only a numeric zone is read, so "%3" passes and "%wlan0" fails. "%0" equals no zone, as
    // to_string leaves a zero out.
    auto zone = r.read_number(10, 0, true, 0xFFFFFFFFull);
    if (!zone) return std::nullopt;
    a.zone = static_cast<std::uint32_t>(*zone);
  }
  if (!r.read_char(']') || !r.read_char(':')) return std::nullopt;
  auto port = r.read_number(10, 0, true, 0xFFFF);
  if (!port || !r.done()) return std::nullopt;
  a.port = static_cast<std::uint16_t>(*port);
  return a;
}

// Covers all of 127.x.x.x, but in IPv6 form just ::1; zone and port play no part.
bool SocketAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string SocketAddress::to_string() const {
  auto dotted = [](const std::uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  };
  if (!v6) return dotted(bytes.data()) + ":" + std::to_string(port);

  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  std::string host;
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    host = "::ffff:" + dotted(bytes.data() + 12);
  } else {
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // Strictly longer, so the first of equal runs stays.
      if (j - i > best_len) best_start = i, best_len = j - i;
      i = j;
    }
    // A single zero group is written as "0"; start 8 is an index the loop below never reaches.
    if (best_len < 2) best_start = 8, best_len = 0;
    auto hex = [](std::uint16_t g) {
      char buf[8];
      auto res = std::to_chars(buf, buf + sizeof buf, g, 16);
      return std::string(buf, res.ptr);
    };
    for (std::size_t i = 0; i < 8; ++i) {
      if (i == best_start) {
        host += "::";
        // One less than the run, because the loop's own ++i takes the last step.
        i += best_len - 1;
        continue;
      }
      // No separator right after "::", which already ends in a colon.
      if (!host.empty() && host.back() != ':') host += ':';
      host += hex(groups[i]);
    }
  }
  std::string out = "[" + host;
  if (zone != 0) out += "%" + std::to_string(zone);
  out += "]:" + std::to_string(port);
  return out;
}

// `port` is taken as given, even 0, until checked_address sees it.
std::optional<SocketAddress> parse_ipv4_address(std::string_view text, std::uint16_t port) {
  Reader r(text);
  auto v4 = r.read_ipv4();
  if (!v4 || !r.done()) return std::nullopt;
  SocketAddress a;
  for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = (*v4)[i];
  a.port = port;
  return a;
}

Result<std::string> parse_address(std::string_view text) {
  auto a = parse_socket_address(text);
  if (!a) return fail(validation_error("请输入有效的 IP:端口；IPv6 使用 [地址]:端口"));
  return checked_address(*a);
}

Result<std::string> checked_address(const SocketAddress& address) {
  bool rejected = address.port == 0;
  if (!address.v6) {
    const bool unspecified = address.bytes[0] == 0 && address.bytes[1] == 0 && address.bytes[2] == 0 && address.bytes[3] == 0;
    // First bytes 224 to 239 are multicast, as is 0xFF in IPv6 below; 223.x.x.x and 240.x.x.x
    // pass.
    rejected = rejected || unspecified || (address.bytes[0] >= 224 && address.bytes[0] <= 239);
  } else {
    bool all_zero = true;
    for (auto b : address.bytes) all_zero = all_zero && b == 0;
    rejected = rejected || all_zero || address.bytes[0] == 0xFF;
  }
  if (rejected) return fail(validation_error("连接地址或端口无效"));
  return address.to_string();
}

}  // namespace zorv
