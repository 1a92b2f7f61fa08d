// Calls that wait on the outside world each answer within their own limit,
// counted from when the page made them, however many are in flight: a
// feedback service that never answers holds up no other call, and device
// calls queued behind a hung adb answer at their limit as a running one does.
// Only upper bounds are checked: each call's limit plus a generous margin.
#include <thread>

#include "app/command_fixture.hpp"
#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "support/test_ca.hpp"

namespace zorv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto margin = 1s;

json feedback_args() {
  return {{"request",
           {{"request_key", "3f2b8c1e-7a4d-4b9e-9c21-5d6e7f8a9b0c"},
            {"description", "the phone does not answer"},
            {"contact", ""},
            {"logs", json::array()}}}};
}

class SilentFeedbackService : public CommandTest {
 protected:
  SilentFeedbackService() {
    peer_.set_default(PeerResponse::never());
    feedback::FeedbackConfig config;
    config.dsn = "https://0123456789abcdef0123456789abcdef@127.0.0.1/6";
    config.extra_ca_bundle = TestCa::shared().ca_cert.string();
    config.endpoint_port = peer_.port();
    config.timeout = limit;
    context_->states.manage<feedback::FeedbackConfig>(std::make_shared<feedback::FeedbackConfig>(config));
  }

  static constexpr std::chrono::milliseconds limit{2000};
  HttpsPeer peer_;
};

TEST_F(SilentFeedbackService, HoldsUpNoOtherCallAndEachReportAnswersByItsLimit) {
  constexpr int reports = 12;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> sent;
  for (int i = 0; i < reports; ++i) {
    const auto made = Clock::now();
    sent.emplace_back(*start("submit_feedback", feedback_args()), made);
  }
  // The reports are in flight, each waiting on the service.
  ASSERT_GE(test::wait_for_reports([&] { return peer_.requests(); }, 8, 10s).size(), 8u);

  // Calls that do not wait on the network answer at once meanwhile: a brand
  // link (its task runs on a worker; an unknown target is refused there), the
  // locale and the update lock.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"open_brand_link", {{"target", "no_such_target"}}}, {"system_locale", json::object()},
           {"lock_for_update", json::object()}}) {
    const auto made = Clock::now();
    const auto id = start(name, args);
    ASSERT_TRUE(id.has_value());
    const auto answer = context_->wait(*id, 30s);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_LE(answer->at - made, margin) << name << " waited for the feedback calls";
  }
  EXPECT_EQ(call("unlock_after_update").text, "null");

  for (const auto& [id, made] : sent) {
    const auto answer = context_->wait(id, 60s);
    ASSERT_TRUE(answer.has_value()) << "report " << id;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value(), "提交未确认，内容已保留。请检查网络后重试（会复用原提交编号）");
    EXPECT_LE(answer->at - made, limit + margin) << "report " << id << " answered past its limit";
  }
}

// A hundred status polls against an adb that never answers: the lane runs 32
// adb children at a time, and every poll answers adb_timeout by its limit. The
// polls are made over the first part of the limit, so that some start on a
// thread set free late in theirs (and must be cut short) while others are
// still waiting when their limit passes.
TEST(DeviceLane, PollsQueuedBehindAHungAdbAnswerByTheirLimit) {
  // An adb that never answers and keeps no state that a kill could tear.
  TempDir dir;
  const auto adb = dir / "adb";
  write_file(adb, "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(adb, std::filesystem::perms::owner_all);
  constexpr std::chrono::milliseconds limit{2000};
  auto context = std::make_shared<RecordingContext>();
  context->states.manage<Runtime>(Runtime::new_(adb, dir / "data", {.adb_timeout = limit}));

  constexpr int polls = 100;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> sent;
  for (std::uint64_t id = 1; id <= polls; ++id) {
    const auto made = Clock::now();
    ASSERT_TRUE(dispatch_command(
        shell::Call(context, "device_action", {{"request", {{"action", "connection_status"}}}}, "main", id)));
    sent.emplace_back(id, made);
    std::this_thread::sleep_for(12ms);
  }
  for (const auto& [id, made] : sent) {
    const auto answer = context->wait(id, 60s);
    ASSERT_TRUE(answer.has_value()) << "poll " << id;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value(), json::parse(R"({"code":"adb_timeout","message":"操作超时，请检查手机、网络和端口后重试",)"
                                           R"("retryable":true,"stage":"devices"})"))
        << "poll " << id;
    EXPECT_LE(answer->at - made, limit + margin) << "poll " << id << " answered past its limit";
  }
}

}  // namespace
}  // namespace zorv::test
