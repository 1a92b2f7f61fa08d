/*
 * Checks how a feedback request is read and judged, and how the service's receipt is read back.
 * Reading and judging are separate steps: from_json looks at the shape and types of the argument,
 * while is_valid looks at the key, the text lengths and the log records of a request already
 * built. The tables drive one change at a time against a good request, so a failing row points at
 * one rule. Rejections of the argument are taken through submit_feedback, which shows the full
 * message a caller gets.
 */
#include "feedback/request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "feedback/submit.hpp"

namespace zorv::feedback {
namespace {

// A version 4 UUID with hyphens. Counting from 0, byte 14 is the version digit and byte 19 the
// variant digit, the two places where the table below expects particular values.
constexpr const char* good_key = "3f2b8c1e-7a4d-4b9e-8c21-5d6e7f8a9b0c";

// The count n is of pieces, not bytes: 3000 times a three-byte Chinese character gives 9000 bytes,
// which lets the tests tell a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A record whose words is_valid accepts together; changing a single one of them, as the stage is
// changed below, makes the request invalid.
Record known() { return Record{1765432100, "pair", "error", "busy", "validation", 1532}; }

FeedbackRequest base() { return FeedbackRequest{good_key, "手机连不上电脑", "", {}}; }

// One row: change edits a good request in place, and valid is the verdict expected afterwards.
struct ValidityCase {
  const char* what;
  std::function<void(FeedbackRequest&)> change;
  bool valid;
};

TEST(FeedbackRequest, IsValidTable) {
  // The rows sit on both sides of each limit. A description needs 5 to 3000 characters after
  // trimming: "  \nabcd\n  " trims to 4 and fails, while 3000 letters with white space around them
  // pass. A contact may have 120 characters and a request 100 logs. Hex digits of the key may be
  // upper case, yet at byte 19 an upper-case A is refused where a lower-case b is accepted.
  const std::vector<ValidityCase> cases = {
      {"the base request", [](FeedbackRequest&) {}, true},
      // request_key
      {"upper-case hex, byte 19 is 9", [](auto& r) { r.request_key = "3F2B8C1E-7A4D-4B9E-9C21-5D6E7F8A9B0C"; }, true},
      {"byte 19 upper-case A", [](auto& r) { r.request_key = "3f2b8c1e-7a4d-4b9e-Ac21-5d6e7f8a9b0c"; }, false},
      {"byte 19 lower-case b", [](auto& r) { r.request_key = "3f2b8c1e-7a4d-4b9e-bc21-5d6e7f8a9b0c"; }, true},
      {"byte 19 is c", [](auto& r) { r.request_key = "3f2b8c1e-7a4d-4b9e-cc21-5d6e7f8a9b0c"; }, false},
      {"version 1", [](auto& r) { r.request_key = "3f2b8c1e-7a4d-1b9e-8c21-5d6e7f8a9b0c"; }, false},
      {"32 digits", [](auto& r) { r.request_key = "3f2b8c1e7a4d4b9e8c215d6e7f8a9b0c"; }, false},
      {"braces", [](auto& r) { r.request_key = "{3f2b8c1e-7a4d-4b9e-8c21-5d6e7f8a9b0c}"; }, false},
      {"urn prefix", [](auto& r) { r.request_key = "urn:uuid:3f2b8c1e-7a4d-4b9e-8c21-5d6e7f8a9b0c"; }, false},
      {"a g", [](auto& r) { r.request_key = "3f2b8c1e-7a4d-4b9e-8c21-5d6e7f8a9b0g"; }, false},
      {"hyphen misplaced", [](auto& r) { r.request_key = "3f2b8c1e7-a4d-4b9e-8c21-5d6e7f8a9b0c"; }, false},
      // description
      {"4 letters among spaces and line feeds", [](auto& r) { r.description = "  \nabcd\n  "; }, false},
      {"5 letters", [](auto& r) { r.description = "abcde"; }, true},
      {"3000 letters", [](auto& r) { r.description = repeat("a", 3000); }, true},
      {"3001 letters", [](auto& r) { r.description = repeat("a", 3001); }, false},
      {"3000 letters with white space around",
       [](auto& r) { r.description = "\u3000\t " + repeat("a", 3000) + "\u2028\u00a0"; }, true},
      {"3000 Chinese characters (9000 bytes)", [](auto& r) { r.description = repeat("中", 3000); }, true},
      {"3001 Chinese characters", [](auto& r) { r.description = repeat("中", 3001); }, false},
      {"five ideographic spaces", [](auto& r) { r.description = repeat("\u3000", 5); }, false},
      {"zero-width space is not white space", [](auto& r) { r.description = repeat("\u200b", 5); }, true},
      {"5 emoji (outside the BMP)", [](auto& r) { r.description = repeat("😀", 5); }, true},
      // contact
      {"contact of 120", [](auto& r) { r.contact = repeat("x", 120); }, true},
      {"contact of 121", [](auto& r) { r.contact = repeat("x", 121); }, false},
      {"contact of 119 and a space", [](auto& r) { r.contact = repeat("x", 119) + " "; }, true},
      {"contact of 120 Chinese characters", [](auto& r) { r.contact = repeat("邮", 120); }, true},
      // logs
      {"100 known logs", [](auto& r) { r.logs.assign(100, known()); }, true},
      {"101 known logs", [](auto& r) { r.logs.assign(101, known()); }, false},
      {"one unknown stage",
       [](auto& r) {
         // The bad record is the middle one of three, so a check that looked at just the first or
         // the last would miss it.
         r.logs.assign(3, known());
         r.logs[1].stage = "inspect";
       },
       false},
  };
  for (const ValidityCase& c : cases) {
    // A fresh request for each row, so that one row's change does not carry over into the next.
    FeedbackRequest request = base();
    c.change(request);
    EXPECT_EQ(request.is_valid(), c.valid) << c.what;
  }
}

// One row: args is the complete argument object of the command, with the request inside it, and
// rejection is the exact message expected.
struct ArgsCase {
  const char* what;
  nlohmann::json args;
  std::string rejection;
};

TEST(FeedbackRequest, ArgumentRejections) {
  // The empty list is spelled json::array() because a bare {} does not make a JSON array in this
  // library.
  const nlohmann::json good = {{"request_key", good_key}, {"description", "abcde"}, {"contact", ""}, {"logs", nlohmann::json::array()}};
  // Works on a copy of the good request and either overwrites a key or adds one, as "attachments"
  // does to make a fifth.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json r = good;
    r[key] = std::move(value);
    return nlohmann::json{{"request", r}};
  };
  auto without = [&](const char* key) {
    nlohmann::json r = good;
    r.erase(key);
    return nlohmann::json{{"request", r}};
  };
  const std::string prefix = "invalid args `request` for command `submit_feedback`: ";
  // A key that is there but null is a type error, not a missing field. In the row with three
  // elements the braces hold plain strings rather than key and value pairs, so the library builds
  // an array, and it is refused for its length.
  const std::vector<ArgsCase> cases = {
      {"no request", nlohmann::json::object(), "command submit_feedback missing required key request"},
      {"no contact", without("contact"), prefix + "missing field `contact`"},
      {"fifth key", with("attachments", true),
       prefix + "unknown field `attachments`, expected one of `request_key`, `description`, `contact`, `logs`"},
      {"null contact", with("contact", nullptr), prefix + "invalid type for field `contact`: expected a string"},
      {"logs not a list", with("logs", "none"), prefix + "invalid type for field `logs`: expected a sequence"},
      {"a log with a fraction", with("logs", nlohmann::json::array({{{"time", 1.5}, {"operation", "pair"}, {"result", "success"}, {"code", "ok"}, {"stage", "complete"}, {"duration_ms", 0}}})),
       prefix + "invalid type for field `time`: expected u64"},
      {"three elements", nlohmann::json{{"request", {good_key, "abcde", ""}}},
       prefix + "invalid length 3, expected struct FeedbackRequest with 4 elements"},
      {"a string", nlohmann::json{{"request", "abcde"}}, prefix + "invalid type: expected struct FeedbackRequest"},
  };
  for (const ArgsCase& c : cases) {
    // The config is never reached: reading the argument comes first.
    auto reply = submit_feedback(c.args, FeedbackConfig{});
    ASSERT_FALSE(reply.has_value()) << c.what;
    EXPECT_EQ(reply.error(), c.rejection) << c.what;
  }
}

TEST(FeedbackRequest, ArrayFormInFieldOrder) {
  // Both the request and the log record may come as arrays, their values then taken by position.
  const nlohmann::json log = nlohmann::json::parse(R"([1765432100, "pair", "success", "ok", "complete", 12])");
  auto read = FeedbackRequest::from_json(nlohmann::json::array({good_key, " hi there ", "qq", nlohmann::json::array({log})}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->request_key, good_key);
  // Reading keeps the spaces around the text; trimming is not part of from_json.
  EXPECT_EQ(read->description, " hi there ");
  EXPECT_EQ(read->contact, "qq");
  ASSERT_EQ(read->logs.size(), 1u);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(read->logs[0], (Record{1765432100, "pair", "success", "ok", "complete", 12}));
  EXPECT_FALSE(FeedbackRequest::from_json(nlohmann::json::array({good_key, "", "", {}, 1})).has_value());
}

TEST(Receipt, ReadFromTheReplyBody) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  // A body gives a receipt when it is one JSON value, an object with a string id or an array of
  // just that string. White space around it and further keys do no harm, but text after it, a
  // second id or an id of another type does. An id inside a nested object is not taken for the
  // receipt's own.
  const std::vector<Case> cases = {
      {R"({"id":"abc","received":{"at":[1,2]}})", "abc"},
      {" \r\n{\"id\":\"abc\"}\n\t", "abc"},
      {R"(["abc"])", "abc"},
      {R"({})", std::nullopt},
      {R"({"id":"abc"}x)", std::nullopt},
      {R"({"id":"abc"}{})", std::nullopt},
      {R"({"id":"abc","id":"abc"})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"other":{"id":"x"},"id":"abc"})", "abc"},
      {R"(["abc","def"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("abc")", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto receipt = Receipt::from_body(c.body);
    // Stops the test when the two disagree, so the receipt read below is there whenever an id is
    // expected.
    ASSERT_EQ(receipt.has_value(), c.id.has_value()) << c.body;
    if (c.id) {
      EXPECT_EQ(receipt->id, *c.id) << c.body;
    }
  }
  EXPECT_EQ(Receipt{"abc"}.to_json().dump(), R"({"id":"abc"})");
}

TEST(Receipt, EventIdOfTheRequestKey) {
  // The hyphens go and the letters become lower case, which turns 36 characters into 32.
  EXPECT_EQ(event_id_of("3F2B8C1E-7A4D-4B9E-9C21-5D6E7F8A9B0C"), "3f2b8c1e7a4d4b9e9c215d6e7f8a9b0c");
}

}  // namespace
}  // namespace zorv::feedback
