/*
 * Runs the analytics sender against an HTTPS peer owned by the test and compares what the peer
 * received with the lines the sender logged. A test starts Analytics on a temporary folder that
 * holds a fixed identifier, tracks entries, and waits for a given number of log lines, which is
 * how it learns that the background sends have ended. The queue is worked through in order with
 * one request in flight, so several tests track a final marker event: once its line is out,
 * whatever was queued before it has been dealt with.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <set>

#include "analytics/analytics.hpp"
#include "analytics_support.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::entry;
using test::HttpsPeer;
using test::PeerRequest;
using test::PeerResponse;

// The same instant is 23:59:59 at UTC+8. Entries at this second and up to a minute before it share
// one date in both zones, so the tests for the daily event stay within one day.
constexpr std::uint64_t before_16 = 1765468799;  // 2025-12-11 15:59:59 UTC

// Reads the first event of the body only. A body without that path makes at() throw, so a
// malformed request cannot pass as an unnamed event.
std::string event_name(const PeerRequest& request) {
  return nlohmann::json::parse(request.body).at("events").at(0).at("name").get<std::string>();
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ANALYTICS_OFF");
    // Braces, capitals and the line end are deliberate: the identifier has to be accepted in this
    // form, and PairEventByteForByte checks that the file keeps it.
    test::write_file(dir / "analytics-id", "{6F1C2A9E-8B3D-4E7A-9C41-D2E5F6A7B8C9}\n");
  }
  // Every sender has ended (and freed its client) before the peers and the
  // process go.
  void TearDown() override { EXPECT_TRUE(lines->wait_for_senders(30s)); }

  // The value of now feeds the sender's clock, which sets the session id; the time of an event
  // comes from its own entry instead.
  std::shared_ptr<Analytics> start(std::int64_t now = 1765432100) {
    auto analytics = Analytics::start(dir.path(), test::config_for(peer, lines, now));
    EXPECT_NE(analytics, nullptr);
    return analytics;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(event_name(r));
    return out;
  }

  test::TempDir dir;
  HttpsPeer peer;
  // Shared with the sender through config_for, and also what TearDown waits on, before the members
  // here are destroyed.
  std::shared_ptr<test::Lines> lines = std::make_shared<test::Lines>();
};

TEST_F(Sender, PairEventByteForByte) {
  auto analytics = start(1765432000);
  // The two times differ so the body shows which is used where: session_id is the start second
  // 1765432000, while timestamp_micros is the entry's second times 1,000,000, giving
  // 1765432100000000.
  analytics->track(entry(1765432100, "pair", "success", "ok", "complete", 1532));
  ASSERT_TRUE(lines->wait_for(1, 10s));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const PeerRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/mp/collect?measurement_id=G-QJ4TW8KP2M&api_secret=Kq7mPzL2vXw9-bNc4RtYhE");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::set<std::string> header_names;
  for (const auto& [name, value] : r.headers) header_names.insert(name);
  // Comparing the whole set also catches additions: a User-Agent header, for example, would fail
  // here.
  EXPECT_EQ(header_names, (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  // The braced upper-case identifier gives the client id of its lower-case form.
  EXPECT_EQ(r.body,
            "{\"client_id\":\"8006321097987149434.11259512428530481353\",\"events\":[{\"name\":\"assistant_pair\","
            "\"params\":{\"app_id\":\"zorv-assistant\",\"app_version\":\"0.1.4\",\"arch\":\"x86_64\","
            "\"duration_ms\":1532,\"engagement_time_msec\":1,\"error_code\":\"ok\",\"operation\":\"pair\","
            "\"os\":\"linux\",\"result\":\"success\",\"session_id\":1765432000,\"stage\":\"complete\"}}],"
            "\"timestamp_micros\":1765432100000000}");
  EXPECT_EQ(lines->texts(), std::vector<std::string>{"analytics event=\"assistant_pair\" status=200"});
  EXPECT_EQ(test::read_file(dir / "analytics-id"), "{6F1C2A9E-8B3D-4E7A-9C41-D2E5F6A7B8C9}\n");
}

TEST_F(Sender, SessionIdIsTheStartSecondOfEachRun) {
  // Each pass drops its handle while the event may still be on its way; the event must be
  // delivered all the same. Both entries carry the same time, so differing session ids can only
  // come from the clock.
  for (std::int64_t now : {1765432000, 1765432007}) {
    auto analytics = start(now);
    analytics->track(entry(1765432100, "app_start"));
  }
  ASSERT_TRUE(lines->wait_for(2, 10s));
  // Sets, because the two runs have separate senders and their requests may arrive in either
  // order.
  std::set<std::uint64_t> sessions;
  std::set<std::string> clients;
  for (const auto& r : peer.requests()) {
    const auto body = nlohmann::json::parse(r.body);
    sessions.insert(body.at("events").at(0).at("params").at("session_id").get<std::uint64_t>());
    clients.insert(body.at("client_id").get<std::string>());
  }
  EXPECT_EQ(sessions, (std::set<std::uint64_t>{1765432000, 1765432007}));
  // Both runs read the same identifier file, so they report one client.
  EXPECT_EQ(clients.size(), 1u);
}

// The daily-active event answered with `status`; every other event with 200.
struct DailyCase {
  int status;
  // True when the first attempt does not count as delivered, so that a second app_active on the
  // same day sends the daily event once more. Among the cases, 200 and 204 count as delivered, 302
  // and 500 do not.
  bool queued_again;
};
// Test names show the case, not the struct's bytes (padding included).
[[maybe_unused]] void PrintTo(const DailyCase& c, std::ostream* os) {
  *os << "status " << c.status << (c.queued_again ? ", queued again" : "");
}

class DailyOutcome : public Sender, public ::testing::WithParamInterface<DailyCase> {};

TEST_P(DailyOutcome, FailedDailyEventIsQueuedAgainThatDay) {
  const DailyCase c = GetParam();
  peer.set_handler([&](const PeerRequest& r) {
    PeerResponse reply = PeerResponse::ok("{}", event_name(r) == "assistant_daily_active" ? c.status : 200);
    // The redirect leads back to this same peer, so a client that followed it would show up as an
    // extra name in the recorded requests.
    if (c.status == 302) reply.headers = {{"Location", peer.origin() + "/mp/collect"}};
    return reply;
  });
  auto analytics = start();
  analytics->track(entry(before_16 - 60, "app_active"));
  analytics->track(entry(before_16 - 59, "help_open"));  // once its line is out, the first attempt has ended
  ASSERT_TRUE(lines->wait_for(2, 10s));
  analytics->track(entry(before_16, "app_active"));
  // Marks the end: a daily event queued again goes out before this one, so its line cannot be
  // missed by waiting for too few.
  analytics->track(entry(before_16, "mode_usb"));
  // With 500 the lines are daily, help, daily, mode, which makes 4; with 200 the second daily
  // event is left out and 3 remain.
  ASSERT_TRUE(lines->wait_for(c.queued_again ? 4 : 3, 10s));

  // An HTTP error is still an answer, so it is logged with its status; send_failed is for attempts
  // that got none.
  const std::string daily_line = "analytics event=\"assistant_daily_active\" status=" + std::to_string(c.status);
  std::vector<std::string> expected_lines = {daily_line, "analytics event=\"assistant_help_open\" status=200"};
  std::vector<std::string> expected_names = {"assistant_daily_active", "assistant_help_open"};
  if (c.queued_again) {
    expected_lines.push_back(daily_line);
    expected_names.push_back("assistant_daily_active");
  }
  expected_lines.push_back("analytics event=\"assistant_mode_usb\" status=200");
  expected_names.push_back("assistant_mode_usb");
  EXPECT_EQ(lines->texts(), expected_lines);
  EXPECT_EQ(names(), expected_names);  // a redirect is never followed
}

INSTANTIATE_TEST_SUITE_P(Statuses, DailyOutcome,
                         ::testing::Values(DailyCase{200, false}, DailyCase{204, false}, DailyCase{302, true},
                                           DailyCase{500, true}),
                         [](const auto& case_info) { return std::to_string(case_info.param.status); });

TEST_F(Sender, SilentEndpointFailsAfterFiveSecondsAndTheNextEventWaits) {
  // Applies to one request only; the ones after it get the peer's default reply, hence the 200 for
  // the next event.
  peer.push(PeerResponse::never());
  auto analytics = start();
  // Taken before the event is tracked, so the measured span covers the whole timeout. The check
  // below leaves 100 ms of slack under five seconds.
  const auto started = std::chrono::steady_clock::now();
  analytics->track(entry(before_16, "app_active"));
  analytics->track(entry(before_16, "app_start"));
  ASSERT_TRUE(lines->wait_for(2, 20s));

  const auto texts = lines->texts();
  EXPECT_EQ(texts[0], "analytics event=\"assistant_daily_active\" send_failed");
  EXPECT_EQ(texts[1], "analytics event=\"assistant_app_start\" status=200");
  const auto failed_at = lines->lines[0].second;
  EXPECT_GE(failed_at - started, 4900ms);
  // The unanswered request is recorded on the peer's thread; nothing orders
  // that before the sender giving up on it.
  const auto requests = test::wait_for_reports([&] { return peer.requests(); }, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].received, failed_at);  // one request in flight at a time

  // The failed daily event released its mark: the same day queues it again.
  analytics->track(entry(before_16, "app_active"));
  ASSERT_TRUE(lines->wait_for(3, 10s));
  EXPECT_EQ(lines->texts()[2], "analytics event=\"assistant_daily_active\" status=200");
}

TEST_F(Sender, WhileOneRequestHangsSixtyFourWaitAndTheNextIsDropped) {
  PeerResponse held = PeerResponse::ok();
  held.hold = true;
  peer.set_default(held);
  auto analytics = start();
  analytics->track(entry(before_16, "discover"));
  // Without this wait the first event might still sit in the queue and take one of the 64 places,
  // and a devices event would be dropped in place of help_open.
  ASSERT_EQ(test::wait_for_reports([&] { return peer.requests(); }, 1).size(), 1u);  // the sender now waits on this one
  for (int i = 0; i < 64; ++i) analytics->track(entry(before_16, "devices"));
  analytics->track(entry(before_16, "help_open"));  // no room
  peer.release();
  // Sixty-five requests one after another: a loaded machine with the
  // sanitizers takes more than half a minute over them.
  ASSERT_TRUE(lines->wait_for(65, 120s));
  // Events go out in order: had the dropped one been kept, it would come
  // before this one.
  analytics->track(entry(before_16, "mode_usb"));
  ASSERT_TRUE(lines->wait_for(66, 10s));
  const auto sent = names();
  // One discover, 64 devices and one mode_usb add up to 66, which leaves no place for help_open.
  EXPECT_EQ(sent.size(), 66u);
  EXPECT_EQ(sent.front(), "assistant_discover");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "assistant_devices"), 64);
  EXPECT_EQ(sent.back(), "assistant_mode_usb");
}

TEST_F(Sender, UntrustedPeerIsASendFailure) {
  test::TempDir other_dir;
  // This peer's certificate comes from an authority created just for this test. The fixture's
  // start() is not used because it points at the other peer.
  HttpsPeer untrusted(test::TestCa::create(other_dir / "ca"));
  AnalyticsConfig config = test::config_for(untrusted, lines);
  auto analytics = Analytics::start(dir.path(), config);
  ASSERT_NE(analytics, nullptr);
  analytics->track(entry(before_16, "pair"));
  ASSERT_TRUE(lines->wait_for(1, 10s));
  EXPECT_EQ(lines->texts()[0], "analytics event=\"assistant_pair\" send_failed");
  // The connection is given up before the request is sent, so the peer sees neither the address
  // parameters nor the body.
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace zorv
