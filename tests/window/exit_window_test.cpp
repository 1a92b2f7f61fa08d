// The ways out of the program, run as a child of the test so that its exit
// status is seen: a signal, closing the window, a restart and then closing.
// Usage reporting is on and its peer answers, so the usage sender is at work
// (the app_exit event is queued at that very moment); running adb calls hang.
#include <signal.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <map>
#include <sstream>
#include <thread>

#include "build_settings.hpp"
#include "support/https_peer.hpp"
#include "window/harness.hpp"
#include "support/processes.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  while (!f()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t count(const RunDirs& dirs, const std::string& operation) {
  std::size_t n = 0;
  for (const auto& e : dirs.journal()) n += e.value("operation", "") == operation;
  return n;
}

std::string last_operation(const RunDirs& dirs) {
  const auto journal = dirs.journal();
  return journal.empty() ? std::string() : journal.back().value("operation", "");
}

// True while a process of the group runs (zombies aside).
// The adb server that the program's real adb started, found by the run's port.
std::vector<pid_t> adb_servers(const RunDirs& dirs) {
  std::vector<pid_t> out;
  for (pid_t pid : dirs.processes()) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "adb") {
      out.push_back(pid);
    }
  }
  return out;
}

// The descriptors of process `pid` that hold an established TCP connection
// to loopback port `port`, each with whether it is close-on-exec.
std::vector<bool> connections_to(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, std::string> sockets;  // inode -> descriptor
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (target.starts_with("socket:[")) sockets[target.substr(8, target.size() - 9)] = fd.path().filename();
  }
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream tcp(proc + "/net/tcp");
  std::vector<bool> out;
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto it = sockets.find(inode);
    if (rem != remote || state != "01" || it == sockets.end()) continue;
    // fdinfo's flags are octal; O_CLOEXEC is 02000000.
    std::ifstream info(proc + "/fdinfo/" + it->second);
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    out.push_back((std::stoul(flags, nullptr, 8) & 02000000u) != 0);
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
    if (!eventually([&] { return count(dirs, "app_start") == 1 && peer_->requests().size() > before; })) {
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
      EXPECT_EQ(connections_to(program->pid(), peer_->port()).size(), 1u)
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
        ASSERT_TRUE(eventually([&] { return count(dirs, "app_start") == 2; })) << program->output();
        EXPECT_FALSE(program->wait(0ms).has_value()) << "the restart ended the process";
        before_restart = std::move(session);  // kept: ending it would end the program too
        session = attach(dirs, inspector);
      }
      // The page's connection watch lists devices through the real adb,
      // whose server then runs on the run's own port.
      ASSERT_TRUE(eventually([&] { return !adb_servers(dirs).empty(); })) << how;
      for (pid_t server : adb_servers(dirs)) {
        std::ifstream in("/proc/" + std::to_string(server) + "/environ");
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(env.find("ANDROID_ADB_SERVER_PORT=" + std::to_string(dirs.adb_port) + '\0'), std::string::npos);
      }
      session->close_window();
      expect_clean_end(*program, dirs, how);
      server_port = std::to_string(dirs.adb_port);
      session.reset();
      before_restart.reset();
      // The folders go: whatever still runs with them, the adb server among them, goes too.
    }
    // Nothing with that server port is left anywhere.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "environ");
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ifstream stat_in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      EXPECT_TRUE(zombie || env.find("ANDROID_ADB_SERVER_PORT=" + server_port + '\0') == std::string::npos)
          << "process " << name << " is left behind";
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
  ASSERT_TRUE(peer_->wait_for_requests(before + 1, 20s));
  (void)session->execute("window.__ZORV_IPC__.invoke('device_action', {request: {action: 'devices'}}); return null;");
  // Both list devices: the page's poll first, then the action.
  ASSERT_TRUE(eventually([&] { return calls().size() >= 2; })) << "the device action did not reach adb";
  // The sender's connection is open, and the program's own.
  EXPECT_EQ(connections_to(program->pid(), peer_->port()), std::vector<bool>{true})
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
