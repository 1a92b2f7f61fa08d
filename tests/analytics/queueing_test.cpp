/*
 * Checks how usage records become queued events and how the once-a-day event is marked. The tests
 * feed records through track, directly or by way of the journal, and then drain the queue that the
 * fixture shares with it. No sender takes events away, so the queue shows what was accepted. The
 * daily mark is watched alongside: it may be set only when its event got into the queue, and a
 * failed delivery clears it only for that event's own day.
 */
#include <gtest/gtest.h>

#include <limits>

#include "analytics/analytics.hpp"
#include "analytics_support.hpp"
#include "diagnostics/journal.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::entry;

// 2025-12-11 15:59:59 UTC, the last second of UTC+8 day 20433.
constexpr std::uint64_t before_16 = 1765468799;

class Queueing : public ::testing::Test {
 protected:
  // Empties the queue, so a later call in the same test sees only what was queued since.
  std::vector<UsageEvent> drain() {
    std::vector<UsageEvent> out;
    while (auto e = queue->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> drained_names() {
    std::vector<std::string> out;
    for (const auto& e : drain()) out.push_back(e.at("name").get<std::string>());
    return out;
  }

  // The queue and the mark must be declared before analytics, because members are initialised in
  // this order and analytics is built from both.
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::shared_ptr<DailyActive> daily = std::make_shared<DailyActive>();
  Analytics analytics{queue, daily};
};

TEST_F(Queueing, EventCopiesTheEntry) {
  analytics.track(entry(1765432100, "pair", "error", "busy", "validation", 1532));
  // Leaves the result, code and stage to the defaults of entry. The time 0 has to come through as
  // 0 and not be taken for a missing time.
  analytics.track(entry(0, "app_start"));
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"name", "assistant_pair"},
                                       {"operation", "pair"},
                                       {"result", "error"},
                                       {"code", "busy"},
                                       {"stage", "validation"},
                                       {"duration_ms", 1532},
                                       {"timestamp_micros", 1765432100000000ull}}));
  EXPECT_EQ(events[1].at("name"), "assistant_app_start");
  EXPECT_EQ(events[1].at("code"), "ok");
  EXPECT_EQ(events[1].at("stage"), "complete");
  EXPECT_EQ(events[1].at("timestamp_micros"), 0u);
}

TEST_F(Queueing, TimestampSaturatesAndDayNumbers) {
  // Seconds times 1000000 would be about a thousand times too big for 64 bits here, so the result
  // is held at the maximum.
  EXPECT_EQ(build_event(entry(std::numeric_limits<std::uint64_t>::max() / 1000, "pair"), "x").at("timestamp_micros"),
            std::numeric_limits<std::uint64_t>::max());
  // The largest number of seconds that still fits: one more would give 18446744073710000000, above
  // the maximum of 18446744073709551615.
  EXPECT_EQ(build_event(entry(18446744073709, "pair"), "x").at("timestamp_micros"), 18446744073709000000ull);
  EXPECT_EQ(utc8_day(0), 0u);
  // With 8 hours added, 1765468799 + 28800 = 1765497599, one second short of 20434 * 86400 =
  // 1765497600.
  EXPECT_EQ(utc8_day(before_16), 20433u);
  EXPECT_EQ(utc8_day(before_16 + 1), 20434u);
}

TEST_F(Queueing, UnknownEntriesQueueNothing) {
  analytics.track(entry(1, "inspect_setup"));
  analytics.track(entry(1, "pair", "error", "timeout", "pair"));
  // The text differs from an accepted daily entry only in the capital C, so stages match by exact
  // case. A refused entry must not set the mark either.
  analytics.track(entry(1, "app_active", "success", "ok", "Complete"));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(daily->day.has_value());
}

TEST_F(Queueing, DailyActiveOncePerUtc8Day) {
  analytics.track(entry(before_16 - 3600, "app_active"));
  analytics.track(entry(before_16, "app_active"));      // same day: nothing
  analytics.track(entry(before_16 + 1, "app_active"));  // 16:00:00 UTC: the next day
  analytics.track(entry(before_16 + 2, "app_active"));
  analytics.track(entry(before_16, "app_active"));  // an earlier day again replaces the mark
  const auto events = drain();
  // Queued are the first, third and fifth entries. The mark holds a single day and not a history,
  // so going back to day 20433 counts as a change and queues again.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.at("name"), "assistant_daily_active");
    EXPECT_EQ(e.at("operation"), "app_active");
  }
  EXPECT_EQ(events[1].at("timestamp_micros"), (before_16 + 1) * 1000000);
  EXPECT_EQ(daily->day, 20433u);
}

TEST_F(Queueing, FullQueueDropsAndTheDailyEventComesBack) {
  // Fills the queue to its capacity of 64.
  for (int i = 0; i < 64; ++i) analytics.track(entry(before_16, "devices"));
  analytics.track(entry(before_16, "help_open"));   // the 65th: dropped
  analytics.track(entry(before_16, "app_active"));  // dropped, the mark stays empty
  EXPECT_FALSE(daily->day.has_value());
  ASSERT_TRUE(queue->try_receive().has_value());  // room for one
  analytics.track(entry(before_16, "app_active"));
  const auto names = drained_names();
  // 63 of the "devices" events are left after one was taken out, and the daily event fills the
  // free place.
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names.back(), "assistant_daily_active");
  EXPECT_EQ(std::count(names.begin(), names.end(), "assistant_help_open"), 0);
  EXPECT_EQ(daily->day, 20433u);
}

TEST_F(Queueing, FailedDailyEventReleasesOnlyItsOwnDay) {
  analytics.track(entry(before_16, "app_active"));
  const auto daily_event = drain().at(0);

  release_daily_mark(*daily, daily_event, true);  // delivered: kept
  EXPECT_EQ(daily->day, 20433u);
  // Same day and a failed delivery, but not the daily event, so the mark stays.
  release_daily_mark(*daily, build_event(entry(before_16, "pair"), "assistant_pair"), false);
  EXPECT_EQ(daily->day, 20433u);
  UsageEvent odd = daily_event;
  // A negative time belongs to no day, so even a failed daily event carrying it must leave the
  // mark alone.
  odd["timestamp_micros"] = -5;
  release_daily_mark(*daily, odd, false);
  EXPECT_EQ(daily->day, 20433u);

  analytics.track(entry(before_16 + 1, "app_active"));  // the mark moves to the next day
  release_daily_mark(*daily, daily_event, false);       // an old day's failure leaves it
  EXPECT_EQ(daily->day, 20434u);
  // The drained event is the one for day 20434, which matches the mark, so its failure clears it
  // and the day can be tried again.
  release_daily_mark(*daily, drain().at(0), false);
  EXPECT_FALSE(daily->day.has_value());
  analytics.track(entry(before_16 + 2, "app_active"));  // queued again that same day
  EXPECT_EQ(drained_names(), std::vector<std::string>{"assistant_daily_active"});
}

TEST_F(Queueing, ClosedQueueRefusesEvents) {
  queue->detach_receiver();
  analytics.track(entry(before_16, "app_active"));
  analytics.track(entry(before_16, "pair"));
  EXPECT_TRUE(drain().empty());
  // Had the mark been set although the queue refused the event, the day would count as reported
  // with nothing queued.
  EXPECT_FALSE(daily->day.has_value());
}

TEST_F(Queueing, JournalHandsAcceptedEntriesOver) {
  test::TempDir dir;
  auto journal = Journal::open(dir.path());
  // Built over the fixture's own queue, so drain sees what the journal passes on.
  auto shared = std::make_shared<Analytics>(queue, daily);
  journal->set_usage_reporter(shared);
  journal->record("pair", "error", AppError::new_("busy", "validation", "设备忙", false), 1532);
  // The journal takes this entry, but its operation is not one that is reported, so only the first
  // record becomes an event.
  journal->record("inspect_setup", "success", std::nullopt, 0);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("name"), "assistant_pair");
  EXPECT_EQ(events[0].at("code"), "busy");
  EXPECT_EQ(events[0].at("duration_ms"), 1532u);
}

}  // namespace
}  // namespace zorv
