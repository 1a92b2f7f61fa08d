/*
 * Checks how an update server's reply is judged and how the address to ask is built, by direct
 * calls with no server involved. A parsed reply has three outcomes: an error for anything
 * malformed, an empty optional when there is nothing newer, and an offer otherwise. Many cases
 * start from one good offer and change a single thing, so a failure points at that change. Replies
 * are compared against the installed version 0.1.4.
 */
#include "shell/updater/check_reply.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "minisign_tool.hpp"
#include "shell/updater/endpoint.hpp"

namespace zorv::updater {
namespace {

// A well-formed signature file (its values need not match any release here).
const std::string signature_file =
    "untrusted comment: signature from minisign secret key\n"
    "RURWtrp/m5wqkpWCUyPqxRC+8GdHPy1f5LtWpsCQMb0wdVTJjNAWR9B9RmJsaAb6jdZz+PXNDa/kNqRc1BitTrnY8+3Me23BWQ8=\n"
    "trusted comment: timestamp:1\tfile:f\tversion:0.1.5\n"
    "7SwRrbuFHLG0BKXwkvqGXGP4I8JG3T8y0PMdq4w5xUzXxAYixg69FJA35wX4SYyXMrRmLcr2NlhnHY0a+t9YCQ==\n";
// The offer carries the whole multi-line signature file as Base64 inside one JSON string.
const std::string signature_base64 = test::base64(signature_file);

nlohmann::json offer(std::string_view version) {
  return {{"version", version},
          {"notes", "修复了一些问题"},
          {"pub_date", "2026-12-01T08:00:00Z"},
          {"url", "https://updates.zorv.example/files/zorv-assistant-0.1.5"},
          {"signature", signature_base64}};
}

const Version current = *Version::parse("0.1.4");

TEST(CheckReply, NewerVersionIsAnUpdateWithEveryField) {
  auto body = offer("0.1.5");
  // A key the parser doesn't know must neither fail the reply nor vanish: it has to show up in
  // raw.
  body["extra"] = {1, 2};
  const auto reply = parse_check_reply(200, body.dump(), current);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(reply->has_value());
  const auto& o = **reply;
  EXPECT_EQ(o.version, "0.1.5");
  EXPECT_EQ(o.notes, "修复了一些问题");
  EXPECT_EQ(o.pub_date, "2026-12-01T08:00:00Z");
  EXPECT_EQ(o.url, "https://updates.zorv.example/files/zorv-assistant-0.1.5");
  EXPECT_EQ(o.signature.trusted_comment, "timestamp:1\tfile:f\tversion:0.1.5");
  EXPECT_EQ(o.raw, body);
}

TEST(CheckReply, NoUpdateFor204AndForOlderOrEqualVersions) {
  struct Case {
    long status;
    std::string body;
  };
  // Semantic version order decides: build metadata is ignored, so 0.1.4+rebuilt equals 0.1.4, and
  // a pre-release such as 0.1.4-rc.1 comes before its release. With 204 the body doesn't matter.
  const std::vector<Case> cases = {
      {204, ""},
      {204, "ignored"},
      {200, offer("0.1.4").dump()},
      {200, offer("0.1.4+rebuilt").dump()},
      {200, offer("0.1.3").dump()},
      {200, offer("0.1.4-rc.1").dump()},
      {200, offer("0.0.99").dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = parse_check_reply(c.status, c.body, current);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    // No update is a success with an empty optional, not an error.
    EXPECT_FALSE(reply->has_value());
  }
}

TEST(CheckReply, NotesAndDateMayBeMissingOrNull) {
  // A pre-release can still be newer: 0.2.0-beta.1 beats 0.1.4 on the minor number.
  auto body = offer("0.2.0-beta.1");
  body.erase("notes");
  body["pub_date"] = nullptr;
  const auto reply = parse_check_reply(200, body.dump(), current);
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ((*reply)->notes, std::nullopt);
  EXPECT_EQ((*reply)->pub_date, std::nullopt);
}

TEST(CheckReply, AnythingMalformedIsAnError) {
  const auto with = [](const char* key, nlohmann::json value) {
    auto body = offer("0.1.5");
    body[key] = std::move(value);
    return body.dump();
  };
  const auto without = [](const char* key) {
    auto body = offer("0.1.5");
    body.erase(key);
    return body.dump();
  };
  struct Case {
    long status;
    std::string body;
  };
  // A good offer doesn't rescue the wrong status: 201 and 500 fail with one. The rows with status
  // 200 fail on their body, from trailing text after the JSON to a wrong type, a missing host or
  // month 13.
  const std::vector<Case> cases = {
      {500, offer("0.1.5").dump()},
      {404, ""},
      {302, ""},
      {201, offer("0.1.5").dump()},
      {200, ""},
      {200, "not json"},
      {200, "[]"},
      {200, "\"0.1.5\""},
      {200, offer("0.1.5").dump() + "x"},
      {200, without("version")},
      {200, without("url")},
      {200, without("signature")},
      {200, with("version", "v0.1.5")},
      {200, with("version", 15)},
      {200, with("url", "http://updates.zorv.example/zorv-assistant")},
      {200, with("url", "ftp://updates.zorv.example/zorv-assistant")},
      {200, with("url", "https://")},
      {200, with("url", "https:///path")},
      {200, with("url", "https://host/a b")},
      {200, with("signature", "not base64")},
      {200, with("signature", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK")},  // one line only
      {200, with("signature", signature_file)},                     // not Base64
      {200, with("notes", 5)},
      {200, with("pub_date", "1 December 2026")},
      {200, with("pub_date", "2026-13-01T08:00:00Z")},
      {200, with("pub_date", 1764576000)},
      // A repeated key would let two readers see two different offers.
      {200, R"({"version":"0.1.5","version":"9.9.9","url":"https://h/f","signature":")" + signature_base64 + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto reply = parse_check_reply(c.status, c.body, current);
    EXPECT_FALSE(reply.has_value());
  }
}

TEST(CheckReply, AReplyNestedTooDeepIsMalformed) {
  // The offer of a newer version with a further key nested `levels` deep.
  const auto nested = [](std::size_t levels) {
    // Cuts the closing brace off the serialised offer, appends the nested arrays as one more
    // member and closes it again.
    const std::string body = offer("0.1.5").dump();
    return body.substr(0, body.size() - 1) + R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The outer object is a level too: 63 arrays make 64 in total, the deepest that is accepted.
  const auto within = parse_check_reply(200, nested(63), current);
  ASSERT_TRUE(within.has_value()) << within.error().message;
  EXPECT_TRUE(within->has_value());

  // 60000 levels would strain a parser that recurses per level; the answer must be an ordinary
  // error.
  const auto deep = parse_check_reply(200, nested(60000), current);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, "invalid_input");
  EXPECT_EQ(deep.error().message, "更新服务器的答复无效：嵌套超过 64 层");
}

TEST(CheckReply, Rfc3339Dates) {
  // Lower-case t and z, a fraction and second 60 are valid; the offset may be negative.
  for (const char* good : {"2026-12-01T08:00:00Z", "2026-12-01t08:00:00z", "2026-12-01T16:00:00+08:00",
                           "2026-12-01T08:00:00.123Z", "2026-06-30T23:59:60-05:30"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  // Near misses: hour 24, day 32, a point with no digits after it, an offset without its colon, a
  // good date with text behind it.
  for (const char* bad : {"", "2026-12-01", "2026-12-01 08:00:00Z", "2026-12-01T08:00:00", "2026-12-01T24:00:00Z",
                          "2026-12-32T08:00:00Z", "2026-12-01T08:00:00.Z", "2026-12-01T08:00:00+0800",
                          "2026-12-01T08:00:00Zjunk"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

TEST(Endpoint, TemplateIsFilledAndMustBeHttps) {
  const auto url = expand_endpoint(
      "https://updates.zorv.example/api/v1/updates/assistant/{{target}}/{{arch}}/{{current_version}}?channel=official",
      "0.1.4");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "https://updates.zorv.example/api/v1/updates/assistant/linux/x86_64/0.1.4?channel=official");
  // Every occurrence of a placeholder is replaced, and the scheme is matched without regard to
  // case but kept as written.
  EXPECT_EQ(*expand_endpoint("HTTPS://127.0.0.1:8443/{{target}}-{{target}}", "0.1.4"),
            "HTTPS://127.0.0.1:8443/linux-linux");
  for (const char* bad : {"http://updates.zorv.example/{{target}}", "updates.zorv.example/{{target}}", "https://",
                          "file:///tmp/update.json", ""}) {
    EXPECT_FALSE(expand_endpoint(bad, "0.1.4").has_value()) << bad;
  }
}

}  // namespace
}  // namespace zorv::updater
