/*
 * Pins the exact bytes that build_envelope makes from a feedback request, a DSN and an event id.
 * An envelope is a run of lines: a header, then for each item a line stating its byte length and a
 * line with its payload. The tests compare these with text written out in full, so a changed key
 * order, escape or length shows up. push_envelope_item, which appends one such item to a buffer,
 * is also tested by itself.
 */
#include "feedback/envelope.hpp"

#include <gtest/gtest.h>

namespace zorv::feedback {
namespace {

constexpr const char* dsn = "https://0123456789abcdef0123456789abcdef@feedback.zorv.example/6";
constexpr const char* event_id = "3f2b8c1e7a4d4b9e9c215d6e7f8a9b0c";

// Each line is cut at its line feed, and start moves just past it. For "a\nb\n" start goes 0, 2, 4
// and ends at the size; for "a\nb" it stops at 2 of 3 and the check after the loop fails. The
// split relies on payloads holding no raw line feed, which holds for JSON written on one line.
std::vector<std::string> lines_of(const std::string& envelope) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = envelope.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(envelope.substr(start, nl - start));
  }
  EXPECT_EQ(start, envelope.size()) << "bytes after the last line feed";
  return out;
}

TEST(Envelope, WithoutLogsThreeLinesByteForByte) {
  // The description ends in an ideographic space, which is trimmed as white space, while the 0x7f
  // before it stays and goes out unescaped. The contact of two spaces becomes an empty string.
  const FeedbackRequest request{"3F2B8C1E-7A4D-4B9E-9C21-5D6E7F8A9B0C",
                                " \n 第一行\n\"引号\" \\ / tab\there\x01\x1f\x7f\u3000", "  ", {}};
  auto envelope = build_envelope(request, dsn, event_id);
  ASSERT_TRUE(envelope.has_value()) << envelope.error();

  const std::string payload =
      "{\"contexts\":{\"feedback\":{\"message\":\"第一行\\n\\\"引号\\\" \\\\ / tab\\there\\u0001\\u001f\x7f\","
      "\"source\":\"custom\"}},\"environment\":\"production\",\"event_id\":\"3f2b8c1e7a4d4b9e9c215d6e7f8a9b0c\","
      "\"extra\":{\"contact\":\"\"},\"level\":\"info\",\"platform\":\"other\",\"release\":\"zorv-assistant@0.1.4\","
      "\"tags\":{\"os\":\"linux\",\"source\":\"zorv-assistant\"},\"type\":\"feedback\"}";
  EXPECT_EQ(payload.size(), 336u);  // bytes: the Chinese characters count three each
  EXPECT_EQ(*envelope,
            "{\"dsn\":\"https://0123456789abcdef0123456789abcdef@feedback.zorv.example/6\","
            "\"event_id\":\"3f2b8c1e7a4d4b9e9c215d6e7f8a9b0c\"}\n"
            "{\"length\":336,\"type\":\"feedback\"}\n" +
                payload + "\n");
  EXPECT_EQ(lines_of(*envelope).size(), 3u);
  EXPECT_EQ(envelope->find('\r'), std::string::npos);
  EXPECT_EQ(build_envelope(request, dsn, event_id), envelope);  // the same request, the same bytes
}

TEST(Envelope, WithLogsFiveLinesAndRecordsInTheirOwnOrder) {
  // The later time stands first on purpose: sorting the records by time would swap them and fail
  // the comparison below.
  const FeedbackRequest request{"3f2b8c1e-7a4d-4b9e-9c21-5d6e7f8a9b0c", "连接失败了五次", " me@example.com ",
                                {Record{1765432100, "pair", "error", "busy", "validation", 1532},
                                 Record{1765432000, "app_start", "success", "ok", "complete", 0}}};
  auto envelope = build_envelope(request, dsn, event_id);
  ASSERT_TRUE(envelope.has_value()) << envelope.error();
  const auto lines = lines_of(*envelope);
  ASSERT_EQ(lines.size(), 5u);
  // Record keys keep their field order here, unlike the sorted keys of the event and of the item
  // headers.
  const std::string attachment =
      "[{\"time\":1765432100,\"operation\":\"pair\",\"result\":\"error\",\"code\":\"busy\",\"stage\":\"validation\","
      "\"duration_ms\":1532},{\"time\":1765432000,\"operation\":\"app_start\",\"result\":\"success\",\"code\":\"ok\","
      "\"stage\":\"complete\",\"duration_ms\":0}]";
  EXPECT_EQ(lines[4], attachment);
  EXPECT_EQ(lines[3], "{\"attachment_type\":\"event.attachment\",\"content_type\":\"application/json\","
                      "\"filename\":\"diagnostics.json\",\"length\":" +
                          std::to_string(attachment.size()) + ",\"type\":\"attachment\"}");
  EXPECT_EQ(lines[1], "{\"length\":" + std::to_string(lines[2].size()) + ",\"type\":\"feedback\"}");
  const auto event = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(event.at("extra").at("contact"), "me@example.com");
  EXPECT_EQ(event.at("contexts").at("feedback").at("message"), "连接失败了五次");
  EXPECT_EQ(event.at("event_id"), nlohmann::json::parse(lines[0]).at("event_id"));
}

TEST(Envelope, PushItemPlacesLengthAmongSortedKeys) {
  std::string buffer = "head\n";
  // The length counts payload bytes: two for the accented letter and one for its line feed, so 3.
  // The item then gets its own closing line feed, hence two at the end.
  ASSERT_TRUE(push_envelope_item(buffer, nlohmann::json{{"z", 1}, {"a", "x"}}, "é\n").has_value());
  EXPECT_EQ(buffer, "head\n{\"a\":\"x\",\"length\":3,\"z\":1}\né\n\n");
  // The byte 0xff is not valid UTF-8, so the header cannot be written as JSON and the call returns
  // an error.
  EXPECT_EQ(push_envelope_item(buffer, nlohmann::json{{"bad", "\xff"}}, "p"), std::unexpected(std::string(content_message)));
}

}  // namespace
}  // namespace zorv::feedback
