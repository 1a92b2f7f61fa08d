// The program in its real window: start and close, the window and its menu,
// the second launch, the bridge's refusals, the policy, restart, and a
// configuration that fails.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/polling.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads the journal afresh on each call, so a test can poll it until an entry turns up. Entries
// keep their journal order, and one without an "operation" reads as "" instead of throwing.
std::vector<json> entries_of(const RunDirs& dirs, const std::string& operation) {
  std::vector<json> out;
  for (const auto& e : dirs.journal()) {
    if (e.value("operation", "") == operation) out.push_back(e);
  }
  return out;
}

// The defaults are chosen to fail: a missing text field reads as "" and a missing duration_ms as
// 99, so an entry that lacks a field is not taken for one with a duration of 0.
void expect_plain_success(const json& entry) {
  EXPECT_EQ(entry.value("result", ""), "success");
  EXPECT_EQ(entry.value("code", ""), "ok");
  EXPECT_EQ(entry.value("stage", ""), "complete");
  EXPECT_EQ(entry.value("duration_ms", 99), 0);
}

using test::eventually;

// Throws instead of asserting, because gtest's ASSERT macros cannot be used in a function that
// returns a value. GoogleTest reports the exception as the test's failure, with the launch error
// as its text.
std::unique_ptr<Session> start(const RunDirs& dirs, const LaunchOptions& options = {}) {
  auto s = Session::launch(dirs, options);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// The parameter says whether ANALYTICS_OFF is put in the program's environment; the journal is
// expected to be the same both ways.
class StartAndClose : public ::testing::TestWithParam<bool> {};

TEST_P(StartAndClose, WritesOneStartAndOneExit) {
  RunDirs dirs;  // the data folder itself does not exist yet
  ASSERT_FALSE(std::filesystem::exists(dirs.data_dir()));
  LaunchOptions options;
  if (GetParam()) options.env["ANALYTICS_OFF"] = "";
  auto session = start(dirs, options);
  write_figure(GetParam() ? "window_startup_analytics_off" : "window_startup",
               "window: launch to first bridge answer " +
                                     std::to_string(static_cast<long>(session->launch_to_first_answer_ms())) +
                                     " ms" + (GetParam() ? " (ANALYTICS_OFF)" : ""));
  session->screenshot(GetParam() ? "start-analytics-off" : "start");
  // The bridge can answer before the start entry is in the journal, so the entry is waited for
  // before the window is closed.
  ASSERT_TRUE(eventually([&] { return entries_of(dirs, "app_start").size() == 1; }, 10s));

  session->close_window();
  // The exit entry is looked for only once the process has ended, when nothing more can be written
  // by it.
  ASSERT_TRUE(session->wait_for_exit());
  const auto starts = entries_of(dirs, "app_start");
  const auto exits = entries_of(dirs, "app_exit");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(exits.size(), 1u);
  expect_plain_success(starts[0]);
  expect_plain_success(exits[0]);
  // Other entries may lie between the two, but none before the start or after the exit.
  EXPECT_EQ(dirs.journal().front().value("operation", ""), "app_start");
  EXPECT_EQ(dirs.journal().back().value("operation", ""), "app_exit");
}

// The last argument names the runs, so they show up as
// Analytics/StartAndClose.WritesOneStartAndOneExit/Default and /AnalyticsOff instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Analytics, StartAndClose, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "AnalyticsOff" : "Default"; });

TEST(Window, SizeTitleAndMenuWithTheUpdateItem) {
  RunDirs dirs;
  auto session = start(dirs);
  EXPECT_EQ(session->invoke("window:inner_size").value, (json{{"width", 1120}, {"height", 800}}));
  EXPECT_EQ(session->invoke("window:title").value, "ZORV助手");
  EXPECT_EQ(session->invoke("automation:window_limits").value, (json{{"min_width", 800}, {"min_height", 680}}));

  const auto menu = session->invoke("automation:menu");
  ASSERT_TRUE(menu.ok) << menu.value;
  ASSERT_TRUE(menu.value.is_array() && !menu.value.empty());
  // Position matters here: the help menu has to be the last menu, and the update item the last one
  // in it.
  const json help = menu.value.back();
  EXPECT_EQ(help.value("text", ""), "帮助");
  ASSERT_TRUE(help.contains("items") && !help["items"].empty());
  EXPECT_EQ(help["items"].back().value("text", ""), "检查更新");

  // Listening comes before the menu item is activated; an event sent earlier would have no
  // listener to record it.
  ASSERT_TRUE(session->listen("check-updates").ok);
  ASSERT_EQ(session->invoke("automation:activate_menu", {{"path", {"帮助", "检查更新"}}}).value, true);
  ASSERT_TRUE(eventually([&] { return !session->events("check-updates").empty(); }, 10s));
  const auto events = session->events("check-updates");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("event", ""), "check-updates");
  EXPECT_TRUE(events[0].contains("payload") && events[0]["payload"].is_null());

  // Another item sends nothing.
  ASSERT_EQ(session->invoke("automation:activate_menu", {{"path", {"Edit", "Select All"}}}).value, true);
  // An event that must not come cannot be waited for. The pause and the bridge call after it give
  // a stray one time to arrive, and the count must still be the 1 from the update item.
  std::this_thread::sleep_for(500ms);
  (void)session->invoke("supports_auto_update");
  EXPECT_EQ(session->events("check-updates").size(), 1u);
}

TEST(Window, SecondLaunchHandsOverAndExits) {
  RunDirs dirs;
  auto session = start(dirs);
  ASSERT_TRUE(eventually([&] { return entries_of(dirs, "app_start").size() == 1; }, 10s));
  // Taken only after app_start is in, or the first launch's own entry could be counted among the
  // new ones below.
  const auto before = dirs.journal().size();
  // Once without arguments and once with some, one of them holding a space.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--x", "y z"}}) {
    const auto run = run_program(dirs, args);
    ASSERT_TRUE(run.exit_code.has_value()) << "the second launch did not end";
    EXPECT_EQ(*run.exit_code, 0) << run.standard_error;
    EXPECT_LT(run.elapsed, 10s);
  }
  EXPECT_EQ(program_processes(dirs).size(), 1u);
  // The window still answers, and the launches wrote nothing.
  EXPECT_TRUE(session->invoke("supports_auto_update").ok);
  // The page may report activity when the window comes to the front; nothing
  // else may be new.
  std::vector<json> other;
  // One copy for the whole loop, so the size and the entries belong to the same reading even if
  // the program writes meanwhile.
  const auto journal = dirs.journal();
  for (size_t i = before; i < journal.size(); ++i) {
    if (journal[i].value("operation", "") != "app_active") other.push_back(journal[i]);
  }
  EXPECT_TRUE(other.empty()) << json(other);
  EXPECT_EQ(entries_of(dirs, "app_start").size(), 1u);
}

TEST(Window, BridgeRefusals) {
  RunDirs dirs;
  auto session = start(dirs);
  struct Case {
    std::string name;
    std::string rejection;
  };
  // A name without a colon is refused as "not found", one with a colon as "not allowed by ACL".
  // Names are matched by case: supports_auto_update is answered in other tests,
  // Supports_auto_update is not.
  const std::vector<Case> cases{
      {"x", "Command x not found"},
      {"Supports_auto_update", "Command Supports_auto_update not found"},
      {"process:exit", "Command process:exit not allowed by ACL"},
      {"window:close", "Command window:close not allowed by ACL"},
      {"window:set_title", "Command window:set_title not allowed by ACL"},
      {"window:set_size", "Command window:set_size not allowed by ACL"},
      {"nothing:here", "Command nothing:here not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // The title gives window:set_title something to set, should it ever be let through.
    const auto r = session->invoke(c.name, {{"title", "x"}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, c.rejection) << c.name;
  }
  // Shows that the refused window:close left the window up, and that the bridge still answers
  // after a row of refusals.
  EXPECT_EQ(session->invoke("window:is_visible").value, true);
  EXPECT_EQ(session->invoke("app:version").value, "0.1.4");
  // The reply's value is the id that event:unlisten needs to take this listener off again.
  const auto listened = session->invoke("event:listen", {{"event", "check-updates"}, {"handler", 5}});
  ASSERT_TRUE(listened.ok);
  EXPECT_TRUE(session->invoke("event:unlisten", {{"event", "check-updates"}, {"eventId", listened.value}}).ok);
}

// (The bridge cannot be wrapped from the page, so that no answer goes to a
// message without the key is seen in the native tests of the bridge.)
TEST(Window, MessageWithWrongKeyIsNotRun) {
  RunDirs dirs;
  auto session = start(dirs);
  // Both messages go straight to the native handler, past the page's own invoke: one with a wrong
  // key, one with none. The ordinary call posted after them, and 300 ms more, leave time for them
  // to be handled; had either run, help_open would be in the journal.
  const json r = session->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const ipc = window.__ZORV_IPC__;
    window.webkit.messageHandlers.zorv.postMessage(JSON.stringify(
        {key: 'not-the-key', id: 777777, cmd: 'report_ui_event', args: {event: 'help_open'}}));
    window.webkit.messageHandlers.zorv.postMessage(JSON.stringify(
        {id: 777778, cmd: 'report_ui_event', args: {event: 'help_open'}}));
    ipc.invoke('supports_auto_update', {}).then(() => setTimeout(() => done(true), 300));
  )JS");
  EXPECT_EQ(r, true);
  EXPECT_TRUE(entries_of(dirs, "help_open").empty());
}

TEST(Window, PolicyBlocksOutsideFetchesAndKeepsInlineStyles) {
  // A listener the page must never reach.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
  // the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket by itself, so a page that got through
  // would show in the poll below although nothing here calls accept.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/probe";

  RunDirs dirs;
  auto session = start(dirs);
  // The computed colour tells whether the inline style was applied. The script waits 200 ms after
  // the fetch has settled, so that a violation event arriving late is still in the list.
  const json r = session->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
    const div = document.createElement('div');
    div.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(div);
    const color = getComputedStyle(div).color;
    fetch(arguments[0]).then(() => 'fetched', e => 'blocked')
      .then(outcome => setTimeout(() => done({outcome, color, violations}), 200));
  )JS",
                                        json::array({url}));
  // A fetch can be rejected for other reasons too, so the violation and the quiet listener are
  // checked as well.
  EXPECT_EQ(r.value("outcome", ""), "blocked");
  EXPECT_EQ(r.value("color", ""), "rgb(1, 2, 3)");
  ASSERT_TRUE(r.contains("violations") && !r["violations"].empty()) << r;
  // rfind from position 0 gives 0 only if the text begins with "connect-src"; whatever follows the
  // directive's name is accepted.
  EXPECT_EQ(r["violations"][0].get<std::string>().rfind("connect-src", 0), 0u);
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 when its 200 ms run out with no connection pending; a connection would make it
  // 1.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the page reached an outside address";
  ::close(fd);
}

TEST(Window, RestartWritesExitBeforeTheNewStart) {
  RunDirs dirs;
  auto session = start(dirs);
  // The first start has to be in the journal before the restart, so that a count of 2 can only
  // mean the new process.
  ASSERT_TRUE(eventually([&] { return entries_of(dirs, "app_start").size() == 1; }, 10s));
  try {
    // The session may lose its page before the script returns.
    (void)session->execute("window.__ZORV_IPC__.invoke('process:restart', {}); return null;");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(eventually([&] { return entries_of(dirs, "app_start").size() == 2; }, 20s));
  std::vector<std::string> order;
  for (const auto& e : dirs.journal()) {
    const auto op = e.value("operation", "");
    if (op == "app_start" || op == "app_exit") order.push_back(op);
  }
  // The exit between the two starts shows that the old process had written its last entry before
  // the new one wrote its first.
  EXPECT_EQ(order, (std::vector<std::string>{"app_start", "app_exit", "app_start"}));
  // The old process may still be ending when the new start is written, so the count is polled
  // until one is left.
  EXPECT_TRUE(eventually([&] { return program_processes(dirs).size() == 1; }, 10s));
}

TEST(Window, ConfigurationFailureEndsWith101BeforeAnyWindow) {
  RunDirs dirs;
  // The locale is fixed because the window's heading follows it: English here, while the title
  // stays Chinese.
  const auto run = run_program(dirs, {"--test-fail-configuration"}, in_locale("C.UTF-8"));
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 101);
  EXPECT_EQ(run.standard_error, "building the generated configuration failed during its creation\n");
  // A start from the desktop's menu shows no standard error: the window says it.
  ASSERT_TRUE(run.refusal_window.has_value());
  EXPECT_EQ(run.refusal_window->title, "无法启动 ZORV助手");
  EXPECT_EQ(run.refusal_window->lines,
            (std::vector<std::string>{"Cannot start ZORV Assistant",
                                      "building the generated configuration failed during its creation"}));
  // The start failed before the data folder was made, so nothing of it is left behind.
  EXPECT_FALSE(std::filesystem::exists(dirs.data_dir()));
}

}  // namespace
}  // namespace zorv::window_test
