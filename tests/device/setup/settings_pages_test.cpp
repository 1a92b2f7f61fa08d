// Opening the phone's settings screens on the simulated phone.
#include "device/setup/settings_pages.hpp"

#include <gtest/gtest.h>

#include "device/inspection.hpp"
#include "support/fake_phone.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;

using namespace test::sample;

using Opener = Result<void> (*)(const Runtime&, AdbContext&, const Inspection&);

struct Page {
  const char* name;
  Opener open;
  std::vector<std::string> command;
};

const std::vector<Page> pages = {
    {"app", open_app_settings,
     {"-s", serial, "shell", "am", "start", "--activity-clear-top", "-a",
      "android.settings.APPLICATION_DETAILS_SETTINGS", "-d", "package:com.zorv.plus"}},
    {"developer", open_developer_settings,
     {"-s", serial, "shell", "am", "start", "--activity-clear-top", "-a",
      "android.settings.APPLICATION_DEVELOPMENT_SETTINGS"}},
};

bool sent_am(const test::FakePhone& phone) {
  for (const auto& c : phone.calls()) {
    if (c.args.size() > 3 && c.args[3] == "am") return true;
  }
  return false;
}

// Runs `check` for each page on a fresh simulated phone, with its inspection
// as the page would send it.
template <class Check>
void on_each_page(Check check) {
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    test::FakePhone phone;
    auto rt = phone.runtime();
    AdbContext ctx;
    auto expected = inspect_device(*rt, ctx, serial);
    ASSERT_TRUE(expected.has_value());
    check(page, phone, *rt, ctx, *expected);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SettingsPages, StartTheExactActivityOnTheConfirmedPhone) {
  on_each_page([](const Page& page, test::FakePhone& phone, const Runtime& rt, AdbContext& ctx, const Inspection& expected) {
    phone.clear_calls();
    auto got = page.open(rt, ctx, expected);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto calls = phone.calls();
    ASSERT_EQ(calls.size(), 10u);  // inspection, pm path, am start
    EXPECT_EQ(calls.back().args, page.command);
    EXPECT_EQ(phone.state()["phones"][0]["activity_starts"].size(), 1u);
  });
}

TEST(SettingsPages, AnotherPhoneOrAMissingAppStartsNothing) {
  on_each_page([](const Page& page, test::FakePhone& phone, const Runtime& rt, AdbContext& ctx, const Inspection& expected) {
    Inspection other = expected;
    other.identity = "9A281FFBA005NE";
    auto got = page.open(rt, ctx, other);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), validation_error("手机或系统已变化，请重新检测"));

    json s = phone.state();
    s["phones"][0]["packages"] = json::object();
    phone.set_state(s);
    got = page.open(rt, ctx, expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), validation_error("未安装 ZORV+，已停止操作"));
    EXPECT_FALSE(sent_am(phone));
  });
}

// What `am start` prints on a phone that is there is not examined; an empty
// output, which a phone gone during the command leaves, opens the page only
// once the device list still shows the phone online.
TEST(SettingsPages, WhatAmPrintsIsNotExaminedAndNothingIsConfirmed) {
  struct Case {
    const char* out;
    bool confirmed;
  };
  for (const Case c : {Case{"Warning: Activity not started, intent has been delivered", false}, Case{"", true}}) {
    SCOPED_TRACE(c.out);
    json s = test::sample_state();
    s["faults"] = json::array({{{"when", {"am"}}, {"stdout", c.out}, {"exit_code", 0}}});
    test::FakePhone phone(s);
    auto rt = phone.runtime();
    AdbContext ctx;
    auto expected = inspect_device(*rt, ctx, serial);
    ASSERT_TRUE(expected.has_value());
    phone.clear_calls();
    auto opened = open_developer_settings(*rt, ctx, *expected);
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    const auto calls = phone.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args == (std::vector<std::string>{"devices", "-l"}), c.confirmed);
  }
}

}  // namespace
}  // namespace zorv
