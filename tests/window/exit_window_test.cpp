// The ways out of the program, run as a child of the test so that its exit
// status is seen: a signal, closing the window, a restart and then closing.
// Usage reporting is on and its peer answers, so the usage sender is at work
// (the app_exit event is queued at that very moment); running adb calls hang.
#include <signal.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <map>
#include <thread>

#include "build_settings.hpp"
#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::eventually;

std::size_t count(const RunDirs& dirs, const std::string& operation) {
  std::size_t n = 0;
  for (const auto& e : dirs.journal()) n += e.value("operation", "") == operation;
  return n;
}

std::string last_operation(const RunDirs& dirs) {
  const auto journal = dirs.journal();
  return journal.empty() ? std::string() : journal.back().value("operation", "");
}

// The adb server that the program's real adb started, found by the run's port.
std::vector<pid_t> adb_servers(const RunDirs& dirs) {
  std::vector<pid_t> out;
  for (pid_t pid : dirs.processes()) {
    if (test::executable(pid).filename() == "adb") out.push_back(pid);
  }
  return out;
}

class Exit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::smatch m;
    const std::string host = build::analytics_host;
    if (!std::regex_match(host, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) {
      GTEST_SKIP() << "this build's analytics host is not on loopback (scripts/test-settings.sh)";
    }
    peer_ = std::make_unique<test::HttpsPeer>(static_cast<std::uint16_t>(std::stoi(m[1])));
    peer_->set_default(test::PeerResponse::ok("", 204));
  }

  // Starts the program with usage reporting on and waits until its sender
  // has delivered the app_start event.
  std::unique_ptr<Program> start(const RunDirs& dirs, std::vector<std::string> args = {},
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    const auto before = peer_->requests().size();
    auto program = Program::start(dirs, args, env);
    if (!program) throw std::runtime_error(program.error());
    if (!eventually([&] { return count(dirs, "app_start") == 1 && peer_->requests().size() > before; }, 20s)) {
      throw std::runtime_error("the program did not start: " + (*program)->output());
    }
    return std::move(*program);
  }

  // Attaches a WebDriver session to a program started with --automation and
  // the inspector address.
  std::unique_ptr<Session> attach(const RunDirs& dirs, const std::string& inspector) {
    LaunchOptions options;
    options.attach_to = inspector;
    auto session = Session::launch(dirs, options);
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }

  void expect_clean_end(Program& program, const RunDirs& dirs, const std::string& how) {
    const auto code = program.wait(10s);
    ASSERT_TRUE(code.has_value()) << how << ": the program did not end";
    EXPECT_EQ(*code, 0) << how << "\n" << program.output();
    EXPECT_EQ(last_operation(dirs), "app_exit") << how;
  }

  std::unique_ptr<test::HttpsPeer> peer_;
};

TEST_F(Exit, EveryWayOutEndsWithCodeZeroWhileTheSenderIsSending) {
  const std::vector<int> signals{SIGTERM, SIGTERM, SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const int sig = signals[i];
    const std::string how = std::string("signal ") + ::sigabbrev_np(sig);
    // In the last run the peer holds the app_start event's request: the
    // signal comes while the sender waits for its answer.
    const bool held = i + 1 == signals.size();
    if (held) {
      auto response = test::PeerResponse::ok("", 204);
      response.hold = true;
      peer_->push(response);
    }
    RunDirs dirs;
    auto program = start(dirs);
    if (held) {
      EXPECT_EQ(test::loopback_connections(program->pid(), peer_->port()).size(), 1u)
          << how << ": no usage request was open at the signal";
    }
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(program->pid(), sig), 0);
    expect_clean_end(*program, dirs, how);
    if (held) peer_->release();
    write_figure("window_exit_by_signal",
                 "window: signal to process end " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()) +
                     " ms (usage sender at work)");
  }

  for (int round = 0; round < 3; ++round) {
    const std::string how = "closing the window, round " + std::to_string(round + 1);
    std::string server_port;
    {
      RunDirs dirs;  // the build's program, with Debian's adb beside it
      const auto [name, inspector] = inspector_environment();
      auto program = start(dirs, {"--automation"}, {{name, inspector}});
      auto session = attach(dirs, inspector);
      std::unique_ptr<Session> before_restart;
      if (round == 2) {
        // A restart first: the same process starts again; then it closes.
        try {
          (void)session->execute("window.__ZORV_IPC__.invoke('process:restart', {}); return null;");
        } catch (const std::exception&) {
          // The page may go before the script returns.
        }
        ASSERT_TRUE(eventually([&] { return count(dirs, "app_start") == 2; }, 20s)) << program->output();
        EXPECT_FALSE(program->wait(0ms).has_value()) << "the restart ended the process";
        before_restart = std::move(session);  // kept: ending it would end the program too
        session = attach(dirs, inspector);
      }
      // The page's connection watch lists devices through the real adb,
      // whose server then runs on the run's own port.
      ASSERT_TRUE(eventually([&] { return !adb_servers(dirs).empty(); }, 20s)) << how;
      for (pid_t server : adb_servers(dirs)) {
        EXPECT_EQ(test::environment_value(server, "ANDROID_ADB_SERVER_PORT"), std::to_string(dirs.adb_port));
      }
      session->close_window();
      expect_clean_end(*program, dirs, how);
      server_port = std::to_string(dirs.adb_port);
      session.reset();
      before_restart.reset();
      // The folders go: whatever still runs with them, the adb server among them, goes too.
    }
    // Nothing with that server port is left anywhere.
    for (pid_t pid : test::running_processes()) {
      const bool zombie = test::process_state(pid) == 'Z';
      EXPECT_TRUE(zombie || test::environment_value(pid, "ANDROID_ADB_SERVER_PORT") != server_port)
          << "process " << pid << " is left behind";
    }
  }
}

TEST_F(Exit, ClosingTheWindowLeavesNoAdbChildAndChildrenGetOnlyTheirPipes) {
  RunDirs dirs;
  dirs.program = build_dir() / "sample-phone" / "zorv-assistant";
  if (!std::filesystem::exists(dirs.program)) GTEST_SKIP() << "no " << dirs.program;
  const auto state = dirs.root / "phone.json";
  {
    std::ifstream in(std::filesystem::path(ZORV_SOURCE_DIR) / "tests/fakeadb/sample-phone.json");
    json phones = json::parse(in);
    phones["faults"] = json::array({{{"when", {"devices"}}, {"hang", true}}});
    std::ofstream(state) << phones.dump(2);
  }
  const auto calls = [&] {
    std::vector<json> out;
    std::ifstream in(state.string() + ".log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  };

  const auto [name, inspector] = inspector_environment();
  auto program = start(dirs, {"--automation"}, {{name, inspector}, {"ZORV_FAKE_ADB_STATE", state.string()}});
  auto session = attach(dirs, inspector);
  // The sender's next request stays unanswered (its connection open) while
  // the page starts a device action; the page's own poll hangs beside it.
  auto held = test::PeerResponse::ok("", 204);
  held.hold = true;
  peer_->push(held);
  const auto before = peer_->requests().size();
  (void)session->invoke("report_ui_event", {{"event", "help_open"}});
  ASSERT_EQ(test::wait_for_reports([&] { return peer_->requests(); }, before + 1, 20s).size(), before + 1);
  (void)session->execute("window.__ZORV_IPC__.invoke('device_action', {request: {action: 'devices'}}); return null;");
  // Both list devices: the page's poll first, then the action.
  ASSERT_TRUE(eventually([&] { return calls().size() >= 2; }, 20s)) << "the device action did not reach adb";
  // The sender's connection is open, and the program's own.
  EXPECT_EQ(test::loopback_connections(program->pid(), peer_->port()), std::vector<bool>{true})
      << "one close-on-exec connection of the sender";

  const auto seen = calls();
  ASSERT_GE(seen.size(), 2u);  // the page's poll and the action, both hanging
  for (const auto& call : seen) {
    EXPECT_EQ(call["fds"], json::array({0, 1, 2})) << call.dump();
    EXPECT_TRUE(test::process_group_alive(call["pgid"].get<pid_t>())) << "the call did not hang: " << call.dump();
  }

  session->close_window();
  expect_clean_end(*program, dirs, "closing the window during hanging adb calls");
  for (const auto& call : seen) {
    EXPECT_FALSE(test::process_group_alive(call["pgid"].get<pid_t>())) << "left running: " << call.dump();
  }
  EXPECT_EQ(count(dirs, "devices"), 0u);  // the abandoned action wrote nothing
  peer_->release();
}

}  // namespace
}  // namespace zorv::window_test
