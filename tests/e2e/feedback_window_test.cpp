// Feedback from the page's dialog in the real window: the report with the
// diagnostics attached reaches the local crash-report service as one
// envelope, a refused first attempt is retried with the same report number,
// and the dialog shows the number the service confirmed.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_support.hpp"

namespace zorv::e2e {
namespace {

using window_test::RunDirs;
using window_test::Session;

TEST(FeedbackWindow, DiagnosticsReachTheServiceAndTheDialogShowsTheConfirmedNumber) {
  const auto port = feedback_port();
  if (!port) GTEST_SKIP() << "this build's crash-report endpoint is not on loopback (scripts/test-settings.sh)";
  test::HttpsPeer service(*port);
  bool refused_once = false;
  service.set_handler([&](const test::PeerRequest& request) {
    if (!refused_once) {
      refused_once = true;
      return test::PeerResponse::ok("{}", 429);
    }
    return receipt_for(request);
  });

  RunDirs dirs;
  window_test::LaunchOptions options;
  options.env["ANALYTICS_OFF"] = std::string("1");
  options.env["LANGUAGE"] = "zh_CN";
  options.env["LANG"] = "C.UTF-8";
  options.env["LC_ALL"] = std::nullopt;
  auto launched = Session::launch(dirs, options);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  Page page(**launched);
  page.wait_for(tid("stepper"));

  // A few entries for the journal: the user picks a method and reads the help.
  page.click(tid("mode-wireless"));
  page.click(tid("help-button"));
  page.wait_dialog("modal", true);
  page.click(tid("modal-close"));
  page.wait_dialog("modal", false);
  ASSERT_TRUE(eventually([&] { return dirs.journal().size() >= 3; }, 10s));

  page.click(tid("feedback-open"));
  page.wait_dialog("feedback-dialog", true);
  page.type(tid("feedback-description"), "  Pairing works, connecting fails  ");
  page.wait_text(tid("feedback-count"), "35 / 3000");
  page.type(tid("feedback-contact"), "tester@example.com");
  page.click(tid("feedback-attach"));
  page.wait_enabled(tid("feedback-submit"));  // the journal has been read
  const auto journal_at_tick = dirs.journal();
  page.click(tid("feedback-submit"));

  // The service refuses the first attempt; the text stays and so does the key.
  page.wait_text(tid("feedback-error"), "提交过于频繁，请稍后重试");
  EXPECT_EQ(page.text("#feedback-title"), "反馈问题");
  page.screenshot("feedback-refused", "zh");
  page.click(tid("feedback-submit"));
  page.wait_for(tid("feedback-receipt"), 30s);
  page.screenshot("feedback-receipt", "zh");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body) << "the retry is the same report";
  const auto& request = requests[1];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/6/envelope/");
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");

  auto envelope = parse_envelope(request.body);
  ASSERT_TRUE(envelope.has_value()) << envelope.error() << "\n" << request.body;
  const std::string event_id = envelope->header.value("event_id", "");
  EXPECT_TRUE(std::regex_match(event_id, std::regex("[0-9a-f]{32}"))) << event_id;
  EXPECT_EQ(envelope->header.value("dsn", ""), "https://0123456789abcdef0123456789abcdef@127.0.0.1/6");

  const auto* report = envelope->item("feedback");
  ASSERT_NE(report, nullptr);
  const json event = json::parse(report->second);
  EXPECT_EQ(event["contexts"]["feedback"]["message"], "Pairing works, connecting fails");
  EXPECT_EQ(event["extra"]["contact"], "tester@example.com");
  EXPECT_EQ(event["event_id"], event_id);

  // The attachment holds the journal as it was when the box was ticked.
  const auto* attachment = envelope->item("attachment");
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->first.value("filename", ""), "diagnostics.json");
  EXPECT_EQ(attachment->first.value("content_type", ""), "application/json");
  const json logs = json::parse(attachment->second);
  ASSERT_TRUE(logs.is_array());
  ASSERT_GE(logs.size(), 3u);
  ASSERT_LE(logs.size(), journal_at_tick.size());
  for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i], journal_at_tick[i]) << "entry " << i;
  const auto ops = operations(journal_at_tick);
  EXPECT_EQ(ops.front(), "app_start");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "mode_wireless"), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "help_open"), ops.end());

  // The dialog shows the number the service confirmed, also after reopening.
  EXPECT_EQ(page.text("#feedback-title"), "反馈已提交");
  EXPECT_EQ(page.text(tid("feedback-receipt")), "我们已收到你的反馈，编号 #" + event_id + "。");
  page.click(tid("feedback-done"));
  page.wait_dialog("feedback-dialog", false);
  page.choose_language("en");
  page.click(tid("feedback-open"));
  page.wait_dialog("feedback-dialog", true);
  EXPECT_NE(page.text(tid("feedback-receipt")).get<std::string>().find("#" + event_id), std::string::npos);
  page.screenshot("feedback-receipt", "en");
  EXPECT_EQ(service.requests().size(), 2u);

  // A pasted half of an emoji: the report goes with U+FFFD in its place (a
  // typed backslash text and a whole emoji stay as they are), and the dialog
  // shows the outcome as for any other report.
  page.click(tid("feedback-again"));
  page.wait_for(tid("feedback-description"));
  page.session().execute(
      "const t = document.querySelector(arguments[0]);"
      "t.value = 'hello \\udc00 world \\\\ud800 \\ud83d\\ude00';"
      "t.dispatchEvent(new Event('input', {bubbles: true}));",
      json::array({tid("feedback-description")}));
  page.click(tid("feedback-submit"));
  page.wait_for(tid("feedback-receipt"), 30s);
  ASSERT_EQ(service.requests().size(), 3u);
  auto pasted = parse_envelope(service.requests()[2].body);
  ASSERT_TRUE(pasted.has_value()) << pasted.error();
  const auto* pasted_report = pasted->item("feedback");
  ASSERT_NE(pasted_report, nullptr);
  EXPECT_EQ(json::parse(pasted_report->second)["contexts"]["feedback"]["message"],
            "hello \xEF\xBF\xBD world \\ud800 \xF0\x9F\x98\x80");
  EXPECT_NE(page.text(tid("feedback-receipt")).get<std::string>().find("#" + pasted->header.value("event_id", "")),
            std::string::npos);
}

}  // namespace
}  // namespace zorv::e2e
