/*
 * Runs submit_feedback against a local HTTPS peer and checks both what is sent and how each kind
 * of reply is reported. A test queues replies on the peer, submits, and then compares the result
 * or the rejection text; the requests the peer recorded show what went over the wire. A submission
 * succeeds when a successful reply carries the event id derived from the request key and no rate
 * limit for feedback. The two tests of silent or stalled replies each wait out the real
 * twenty-second limit.
 */
#include "feedback/submit.hpp"

#include <gtest/gtest.h>

#include <set>

#include "feedback/envelope.hpp"
#include "support/https_peer.hpp"

namespace zorv::feedback {
namespace {

using namespace std::chrono_literals;
using test::HttpsPeer;
using test::PeerResponse;

constexpr const char* key_upper = "3F2B8C1E-7A4D-4B9E-9C21-5D6E7F8A9B0C";
// This is key_upper in lower case without its hyphens, the id a reply must carry to count as a
// confirmation.
constexpr const char* event_id = "3f2b8c1e7a4d4b9e9c215d6e7f8a9b0c";
// The port here is not the peer's, and the line feed at the end is deliberate: the tests expect
// the port to give way to endpoint_port and the line feed to be dropped.
constexpr const char* dsn = "https://0123456789abcdef0123456789abcdef@127.0.0.1:1/6\n";

// The rejection tells how far the exchange got: no usable answer at all, a rate limit, another
// refusing status, a successful status with an unreadable body, or a receipt for a different id.
// The texts are compared exactly.
const std::string not_confirmed = "提交未确认，内容已保留。请检查网络后重试（会复用原提交编号）";
const std::string too_frequent = "提交过于频繁，请稍后重试";
const std::string unavailable = "反馈服务暂时无法接收，内容已保留，请稍后重试";
const std::string unreadable = "接收结果无法确认，内容已保留，请重试";
const std::string mismatch = "反馈编号不匹配，内容已保留，请重试";

// The spaces around the description and the log in array form make a submission pass through
// trimming and reading by position as well.
nlohmann::json args(std::string key = key_upper) {
  return nlohmann::json{{"request",
                         {{"request_key", key},
                          {"description", "  无法连接手机  "},
                          {"contact", ""},
                          {"logs", nlohmann::json::parse(R"([[1765432100,"pair","error","busy","validation",1532]])")}}}};
}

// The additional key shows that a receipt may hold more than its id.
PeerResponse receipt(std::string id, int status = 200) {
  return PeerResponse::ok(nlohmann::json{{"id", id}, {"extra", 1}}.dump(), status);
}

// Values of x-sentry-rate-limits and whether they hold back feedback. Those
// marked are also sent through the peer as the header of a confirming reply.
struct RateLimitCase {
  const char* value;
  bool limited;
  bool also_as_header = false;
};
// Items are separated by commas, and an item's fields by colons: seconds first, then categories
// joined by semicolons. Without categories the limit covers feedback too, so in "abc,
// 60::organization" the first item is passed over as no number and the second limits. The seconds
// must come out above zero: "1e999" overflows and still limits, while "1e-999" vanishes to zero
// and does not. Category names are matched with their case.
const std::vector<RateLimitCase> rate_limit_cases = {
    {"60:feedback;attachment:organization", true, true},
    {"60:error;transaction", false, true},
    {"60", true, true},
    {"0:feedback", false, true},
    {"-5:feedback", false},
    {"abc, 60::organization", true, true},
    {"60 :feedback", false, true},
    {"nan:feedback", false, true},
    {"NaN", false},
    {"inf:feedback", true, true},
    {"+Infinity", true},
    {"-inf", false},
    {"60:Feedback", false, true},
    {"", false},
    {",,", false},
    {"1e3:feedback", true},
    {"1e999:feedback", true},
    {"1e-999:feedback", false},
    {".5", true},
    {"5.", true},
    {".", false},
    {"1e", false},
    {"0x10", false},
    {"60:error; feedback", false},  // items are not trimmed
    {"60:error;;feedback:key:reason", true},
    {"\u3000 60:feedback", true},
    {"60:error, 1:feedback", true},
};

// GoogleTest builds a new fixture for each test, so each starts with its own peer, with no replies
// queued and no requests recorded by an earlier test.
class Submit : public ::testing::Test {
 protected:
  FeedbackConfig config() const {
    FeedbackConfig c;
    c.dsn = dsn;
    // The peer's certificate is accepted through this test authority; without it the connection is
    // refused, as a later test shows.
    c.extra_ca_bundle = test::TestCa::shared().ca_cert.string();
    // Sends the requests to the port the peer listens on, in place of the one in the DSN.
    c.endpoint_port = peer.port();
    return c;
  }
  Submission submit() { return submit_feedback(args(), config()); }

  HttpsPeer peer;
};

TEST_F(Submit, ConfirmedReceiptAndTheRequestSent) {
  // One reply is queued for each of the two submissions below.
  peer.push(receipt(event_id));
  peer.push(receipt(event_id));
  auto first = submit();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->dump(), R"({"id":"3f2b8c1e7a4d4b9e9c215d6e7f8a9b0c"})");
  ASSERT_TRUE(submit().has_value());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/6/envelope/");  // no query, the DSN's port and path play no part
  EXPECT_EQ(r.header("Content-Type"), "application/x-sentry-envelope");
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  // Comparing the whole set makes any further header fail the test, including one that the HTTP
  // library might add by itself.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  // The envelope carries the DSN without its line end and the lower-case event id.
  auto read = FeedbackRequest::from_json(args().at("request"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(r.body, build_envelope(*read, "https://0123456789abcdef0123456789abcdef@127.0.0.1:1/6", event_id).value());
  EXPECT_EQ(requests[1].body, r.body);  // a retry sends the same bytes
}

TEST_F(Submit, RepliesThatAreNotAConfirmation) {
  struct Case {
    const char* what;
    PeerResponse reply;
    std::string rejection;
  };
  // Both redirects carry a receipt that would confirm, so the status alone must cause the refusal.
  // The second points back at the peer's own path, where following it would show up as one more
  // recorded request.
  PeerResponse moved = receipt(event_id, 301);
  moved.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
  PeerResponse found = receipt(event_id, 302);
  found.headers = {{"Location", "/api/6/envelope/"}};
  // The status is judged before the body: 429 and 500 are refused although their receipts match.
  // The id is compared with its case, so the right id in upper case is still a mismatch.
  const std::vector<Case> cases = {
      {"429", receipt(event_id, 429), too_frequent},
      {"301", moved, unavailable},
      {"302", found, unavailable},
      {"500", receipt(event_id, 500), unavailable},
      {"503", receipt(event_id, 503), unavailable},
      {"another id", receipt("0123456789abcdef0123456789abcdef"), mismatch},
      {"the id in upper case", receipt("3F2B8C1E7A4D4B9E9C215D6E7F8A9B0C"), mismatch},
      {"not JSON", PeerResponse::ok("<html>ok</html>"), unreadable},
      {"no id", PeerResponse::ok(R"({"status":"ok"})"), unreadable},
      {"204 and nothing", PeerResponse::ok("", 204), unreadable},
      // A confirming receipt with a further key nested 30,000 deep (60 kB).
      {"nested too deep", PeerResponse::ok(std::string(R"({"id":")") + event_id + R"(","x":)" +
                                           std::string(30000, '[') + std::string(30000, ']') + "}"),
       unreadable},
      {"a hang-up", [] {
         PeerResponse r;
         r.mode = PeerResponse::Mode::hang_up;
         return r;
       }(), not_confirmed},
  };
  for (const Case& c : cases) {
    // One reply is queued and one submission made per row, which keeps each reply paired with its
    // case.
    peer.push(c.reply);
    auto reply = submit();
    ASSERT_FALSE(reply.has_value()) << c.what;
    EXPECT_EQ(reply.error(), c.rejection) << c.what;
  }
  EXPECT_EQ(peer.requests().size(), cases.size());  // no redirect was followed
}

TEST_F(Submit, AReceiptBodyIsReadUpTo64KiB) {
  // A confirming receipt padded with a further key to the given size.
  auto padded = [](std::size_t size) {
    const std::string head = std::string(R"({"id":")") + event_id + R"(","pad":")";
    // The 2 is for the closing quote and brace. The head is 48 bytes long, so a size of 65536
    // takes 65486 letters of padding.
    return PeerResponse::ok(head + std::string(size - head.size() - 2, 'x') + "\"}");
  };
  peer.push(padded(65536));
  auto whole = submit();
  EXPECT_TRUE(whole.has_value()) << whole.error();
  // One byte over the limit is enough for a receipt that would otherwise confirm to be refused as
  // unreadable.
  peer.push(padded(65537));
  auto longer = submit();
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), unreadable);
}

TEST_F(Submit, RateLimitHeaderOfASuccessfulReply) {
  // The grammar's cases marked for the road, and what reading the header adds.
  std::vector<RateLimitCase> cases;
  for (const RateLimitCase& c : rate_limit_cases) {
    if (c.also_as_header) cases.push_back(c);
  }
  cases.push_back({"60:feedback\xc3\xa9", false});  // a byte above 126: the header is ignored
  cases.push_back({"\t60:feedback ", true});          // tab and space are allowed bytes
  for (const RateLimitCase& c : cases) {
    // The body would confirm the submission, so a refusal here can come only from the header.
    PeerResponse reply = receipt(event_id);
    reply.headers = {{"X-Sentry-Rate-Limits", c.value}};
    peer.push(reply);
    auto result = submit();
    if (c.limited) {
      ASSERT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(result.error(), too_frequent) << c.value;
    } else {
      EXPECT_TRUE(result.has_value()) << c.value;
    }
  }
}

TEST_F(Submit, SilentEndpointIsNotConfirmedAfterTwentySeconds) {
  peer.push(PeerResponse::never());
  const auto start = std::chrono::steady_clock::now();
  auto reply = submit();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), not_confirmed);
  // The bound lies 100 ms below twenty seconds to leave some room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19900ms);
}

TEST_F(Submit, StalledBodyIsUnreadableAfterTwentySecondsInAll) {
  PeerResponse stall = receipt(event_id);
  // The peer sends the status and headers but holds back the body. As a successful status has
  // arrived, the failure is reported as unreadable and not as unconfirmed.
  stall.mode = PeerResponse::Mode::head_only;
  peer.push(stall);
  const auto start = std::chrono::steady_clock::now();
  auto reply = submit();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), unreadable);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 19900ms);
  // Rules out a second full wait of twenty seconds for the body on top of the first.
  EXPECT_LT(waited, 40s);
}

TEST_F(Submit, UntrustedEndpointAndBadConfiguration) {
  FeedbackConfig untrusting = config();
  // Without the test authority the peer's certificate has no trusted issuer. The TLS handshake
  // fails before any HTTP is sent, which is why the peer must have recorded nothing.
  untrusting.extra_ca_bundle.clear();
  auto reply = submit_feedback(args(), untrusting);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), not_confirmed);
  EXPECT_TRUE(peer.requests().empty());

  // The rest of the configuration stays good, so the DSN alone causes the refusal. The last value
  // lacks its scheme, and the second has nothing left once its line feed is dropped.
  for (const char* bad : {"", "\n", "not a url", "0123456789abcdef0123456789abcdef@127.0.0.1/6"}) {
    FeedbackConfig c = config();
    c.dsn = bad;
    auto r = submit_feedback(args(), c);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "反馈服务配置无效") << bad;
  }
  // An invalid request is refused before anything else.
  auto invalid = submit_feedback(args("not-a-key"), FeedbackConfig{});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "反馈内容或日志格式不正确");
}

TEST(RateLimit, ValueGrammar) {
  // Calls the parser directly, so it also covers the rows not marked for sending, such as the
  // empty value.
  for (const RateLimitCase& c : rate_limit_cases) EXPECT_EQ(is_rate_limited(c.value), c.limited) << c.value;
}

}  // namespace
}  // namespace zorv::feedback
