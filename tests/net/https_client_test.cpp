/*
 * Drives the HTTPS client against a TLS peer on loopback and checks both what goes over the wire
 * and how each outcome comes back: a reply, or an error with a kind and, once a head has arrived,
 * that head. A typical case queues replies on the peer, sends through a client that trusts the
 * shared test authority, then reads back the requests the peer recorded. Queued replies are used
 * in the order pushed, so the order of the sends must match. The closing case exercises URL
 * parsing and query encoding without a peer.
 */
#include "net/https_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "net/url.hpp"
#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"

namespace zorv::net {
namespace {

using namespace std::chrono_literals;
using test::HttpsPeer;
using test::PeerResponse;
using test::TestCa;

HttpsClient trusting_client() {
  auto client = HttpsClient::make(ClientOptions{TestCa::shared().ca_cert.string()});
  EXPECT_TRUE(client.has_value());
  return *client;
}

// The path is joined to the origin as it stands, so it must begin with a slash and may carry a
// query. The method keeps its default; a case that posts sets it afterwards.
Request get(const HttpsPeer& peer, std::string path = "/x", std::chrono::milliseconds timeout = 5s) {
  Request r;
  r.url = peer.origin() + path;
  r.timeout = timeout;
  return r;
}

TEST(HttpsClient, SendsOnlyTheGivenHeadersAndReadsTheReply) {
  HttpsPeer peer;
  PeerResponse reply = PeerResponse::ok("hello", 201);
  // The same header twice, in different case: lookup must ignore case, first must give the earlier
  // value and all must keep both.
  reply.headers = {{"X-Sentry-Rate-Limits", "60:feedback"}, {"x-sentry-rate-limits", "second"}};
  peer.push(reply);

  Request request = get(peer, "/api/6/envelope/?a=1");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}};
  request.body = "line\n";
  auto response = trusting_client().send(request);

  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_TRUE(response->body_read);
  EXPECT_EQ(response->headers.first("X-SENTRY-RATE-LIMITS"), "60:feedback");
  EXPECT_EQ(response->headers.all("x-sentry-rate-limits").size(), 2u);
  EXPECT_FALSE(response->headers.first("Retry-After").has_value());

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/6/envelope/?a=1");
  EXPECT_EQ(seen[0].body, "line\n");
  // Comparing the whole set of names makes a header that curl adds unasked, such as User-Agent,
  // fail the case.
  std::set<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.insert(name);
  // Host and Accept are curl's own; Content-Length belongs to the body.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(seen[0].header("accept"), "*/*");
}

// Left to itself, curl labels a POST body as form data and may announce a large one with Expect,
// then wait for the peer's go-ahead. The client has to suppress both, and the 2 MiB body must
// still arrive in full.
TEST(HttpsClient, PostWithoutContentTypeGetsNone) {
  HttpsPeer peer;
  Request request = get(peer);
  request.method = "POST";
  request.body = std::string(2 << 20, 'a');  // large enough for curl to want Expect
  auto response = trusting_client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Content-Type").has_value());
  EXPECT_FALSE(seen[0].header("Expect").has_value());
  EXPECT_FALSE(seen[0].header("User-Agent").has_value());
  EXPECT_EQ(seen[0].body.size(), request.body.size());
}

TEST(HttpsClient, RedirectIsAnOrdinaryReply) {
  HttpsPeer peer;
  PeerResponse moved = PeerResponse::ok("", 302);
  // The target is on the same peer, so a followed redirect would show up in its recorded requests.
  moved.headers = {{"Location", peer.origin() + "/elsewhere"}};
  peer.push(moved);
  auto response = trusting_client().send(get(peer));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.first("location"), peer.origin() + "/elsewhere");
  // A followed redirect would have been asked for, and recorded, before send
  // returned with its reply.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpsClient, RefusesPeersItCannotVerify) {
  test::TempDir dir;
  const TestCa other = TestCa::create(dir / "other");
  {
    HttpsPeer peer(other);  // issued by an authority nobody trusts
    auto response = trusting_client().send(get(peer));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::tls);
    // Verification fails during the handshake, before the request is written, so the peer learns
    // neither path nor headers.
    EXPECT_TRUE(peer.requests().empty());
  }
  {
    const auto [cert, key] = TestCa::shared().issue("wrong-name-" + std::to_string(::getpid()), {"DNS:example.invalid"});
    HttpsPeer peer(cert, key);  // trusted authority, but not issued for 127.0.0.1
    std::filesystem::remove(cert);
    std::filesystem::remove(key);
    auto response = trusting_client().send(get(peer));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::tls);
  }
  {
    HttpsPeer peer;  // trusted only through the extra bundle
    auto client = HttpsClient::make(ClientOptions{""});
    ASSERT_TRUE(client.has_value());
    auto response = client->send(get(peer));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::tls);
  }
}

TEST(HttpsClient, RefusesInvalidRequests) {
  const HttpsClient client = trusting_client();
  struct Case {
    const char* what;
    Request request;
  };
  std::vector<Case> cases;
  // The fields are filled by position: method, URL, headers, body, time-out. The expected kind is
  // invalid_request and not connect, so each refusal has to come from checking the request itself.
  cases.push_back({"plain http", {"GET", "http://127.0.0.1:9/", {}, "", 1s}});
  cases.push_back({"no scheme", {"GET", "127.0.0.1:9/", {}, "", 1s}});
  // To curl a time-out of zero means no limit, so passing it on would leave the call unbounded.
  cases.push_back({"zero time-out", {"GET", "https://127.0.0.1:9/", {}, "", 0ms}});
  // Written out unchecked, this value would end its own line and add a second header, X-B.
  cases.push_back({"header with a line break", {"GET", "https://127.0.0.1:9/", {{"X-A", "1\r\nX-B: 2"}}, "", 1s}});
  cases.push_back({"method with a space", {"GE T", "https://127.0.0.1:9/", {}, "", 1s}});
  for (const Case& c : cases) {
    auto response = client.send(c.request);
    ASSERT_FALSE(response.has_value()) << c.what;
    EXPECT_EQ(response.error().kind, ErrorKind::invalid_request) << c.what;
  }
}

TEST(HttpsClient, ConnectionRefused) {
  std::uint16_t port = 0;
  {
    // The peer serves only to obtain a port number; it is destroyed at the end of the block, so
    // nothing listens there when the request is made.
    HttpsPeer peer;
    port = peer.port();
  }
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  r.timeout = 2s;
  auto response = trusting_client().send(r);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::connect);
  EXPECT_FALSE(response.error().head_received);
}

TEST(HttpsClient, TotalTimeOutBeforeAndAfterTheHead) {
  HttpsPeer peer;
  peer.push(PeerResponse::never());
  PeerResponse stall = PeerResponse::ok("never sent in full", 200);
  stall.mode = PeerResponse::Mode::head_only;
  peer.push(stall);
  const HttpsClient client = trusting_client();

  const auto start = std::chrono::steady_clock::now();
  auto silent = client.send(get(peer, "/a", 700ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, ErrorKind::timeout);
  EXPECT_FALSE(silent.error().head_received);
  // The lower bound shows that the call waited for its limit and did not fail early; it sits 50 ms
  // under the 700 ms limit as slack.
  EXPECT_GE(waited, 650ms);

  auto stalled = client.send(get(peer, "/b", 700ms));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, ErrorKind::timeout);
  // The limit covers the body too: the head came in time, yet the call still ends as a time-out
  // and hands over the status it had seen.
  ASSERT_TRUE(stalled.error().head_received);
  EXPECT_EQ(stalled.error().head->status, 200);
}

TEST(HttpsClient, StreamsTheBodyWithAndWithoutLength) {
  HttpsPeer peer;
  PeerResponse streamed;
  streamed.content_length = false;
  streamed.chunks = {"abc", "defg", "h"};
  streamed.chunk_delay = 50ms;
  peer.push(streamed);
  peer.push(PeerResponse::ok("0123456789"));
  const HttpsClient client = trusting_client();

  // The expectations follow the order of the pushed replies: first the one without a length, whose
  // chunks join to "abcdefgh", then the one announcing 10 bytes.
  for (const auto& [expected_length, expected_body] :
       std::vector<std::pair<std::optional<std::uint64_t>, std::string>>{{std::nullopt, "abcdefgh"}, {10, "0123456789"}}) {
    int heads = 0;
    // Neither reply announces 99, so the missing length of the first one must really have been
    // stored by on_head.
    std::optional<std::uint64_t> announced = 99;
    std::string body;
    StreamHandlers handlers;
    handlers.on_head = [&](const ResponseHead& head) {
      ++heads;
      announced = head.content_length;
      EXPECT_EQ(head.status, 200);
      return StreamHandlers::Next::read_body;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
      EXPECT_EQ(heads, 1);
      // Pieces are joined before comparing, because they need not be split where the peer split
      // them.
      body += chunk;
      return true;
    };
    auto response = client.stream(get(peer), handlers);
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(announced, expected_length);
    EXPECT_EQ(body, expected_body);
    EXPECT_TRUE(response->body.empty());
  }
}

TEST(HttpsClient, StreamingCallerStopsAtTheHeadOrAborts) {
  HttpsPeer peer;
  PeerResponse slow = PeerResponse::ok("never read");
  slow.mode = PeerResponse::Mode::head_only;  // a body that would stall
  peer.push(slow);
  peer.push(PeerResponse::ok("0123456789"));
  const HttpsClient client = trusting_client();

  StreamHandlers stop;
  stop.on_head = [](const ResponseHead&) { return StreamHandlers::Next::stop; };
  // The rest of this body never comes, so success shows that stopping at the head does not wait
  // for it. Stopping counts as a reply with body_read false, whereas refusing a chunk below is an
  // error of kind aborted.
  auto head_only = client.stream(get(peer, "/a", 3s), stop);
  ASSERT_TRUE(head_only.has_value()) << head_only.error().detail;
  EXPECT_EQ(head_only->status, 200);
  EXPECT_FALSE(head_only->body_read);

  StreamHandlers abort;
  abort.on_chunk = [](std::string_view) { return false; };
  auto aborted = client.stream(get(peer, "/b"), abort);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, ErrorKind::aborted);
  EXPECT_TRUE(aborted.error().head_received);
}

TEST(Url, PartsAndFormEncodedQuery) {
  auto url = Url::parse("https://analytics.zorv.example/mp/collect");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->append_query("measurement_id", "G-QJ4TW8KP2M"));
  ASSERT_TRUE(url->append_query("api_secret", "a b&c=d/é"));
  // The first pair is joined with a question mark, the next with an ampersand. In the value a
  // space becomes +, the reserved characters become lower-case hex escapes, and é becomes its two
  // UTF-8 bytes, %c3%a9.
  EXPECT_EQ(url->text(), "https://analytics.zorv.example/mp/collect?measurement_id=G-QJ4TW8KP2M&api_secret=a+b%26c%3dd%2f%c3%a9");

  auto dsn = Url::parse("https://0123456789abcdef0123456789abcdef@feedback.example:8443/6");
  ASSERT_TRUE(dsn.has_value());
  // The part before the @ is kept in the text but does not belong to the host.
  EXPECT_EQ(dsn->host(), "feedback.example");
  EXPECT_EQ(dsn->port(), "8443");
  EXPECT_EQ(dsn->text(), "https://0123456789abcdef0123456789abcdef@feedback.example:8443/6");

  for (const char* bad : {"", "not a url", "/relative/path", "https://"}) {
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  }
  EXPECT_FALSE(Url::parse(std::string_view("https://a\0b/", 12)).has_value());
}

}  // namespace
}  // namespace zorv::net
