// A signal at any instant of a start or of a restart ends the program the
// clean way: exit code 0, and an app_exit after every app_start. The sweep
// sends SIGTERM, SIGINT and SIGHUP in turn at points from the program's first
// own steps to past the first bridge answer; what it checks is each run's
// exit status and journal, never how long anything took. (Before main runs,
// while the loader maps the libraries, no program can take a signal: a start
// is swept from the moment its main has begun; a restart keeps them held
// across the loading of the new program.)
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using namespace std::chrono_literals;

constexpr int signals[] = {SIGTERM, SIGINT, SIGHUP};

std::string how(const std::string& when, int sig) { return std::string(::sigabbrev_np(sig)) + " " + when; }

// Exit code 0; the journal holds as many app_exit entries as app_start
// entries, each app_start followed by its app_exit.
void expect_clean_end(Program& program, const RunDirs& dirs, const std::string& what) {
  const auto code = program.wait(20s);
  ASSERT_TRUE(code.has_value()) << what << ": the program did not end";
  EXPECT_EQ(*code, 0) << what << " (128 + the signal: it ended the process by itself)\n" << program.output();
  std::string order;
  for (const auto& e : dirs.journal()) {
    const auto op = e.value("operation", "");
    if (op == "app_start") order += "S";
    if (op == "app_exit") order += "E";
  }
  EXPECT_TRUE(order.empty() || order == "SE" || order == "SESE") << what << ": start and exit entries " << order;
}

// Waits until process `pid` catches SIGTERM, SIGINT and SIGHUP, as /proc
// tells: main has begun, since taking them over is its first step. (A blocked
// mask is no sign of it: the web engine's libraries start a thread while they
// load, and creating a thread holds every signal for that moment.)
bool signals_taken(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto mask = [](const std::string& line) { return std::stoull(line.substr(line.find(':') + 1), nullptr, 16); };
  constexpr unsigned long long three = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    unsigned long long taken = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) taken |= mask(line);
    }
    if ((taken & three) == three) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

TEST(SignalSweep, ASignalAtAnyPointOfAStartEndsItCleanly) {
  const std::map<std::string, std::optional<std::string>> env{{"ANALYTICS_OFF", ""}};
  const std::vector<std::chrono::milliseconds> points{0ms, 1ms, 3ms, 10ms, 25ms, 50ms, 100ms,
                                                      200ms, 350ms, 550ms, 800ms, 1200ms};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int sig = signals[i % 3];
    const auto what = how("at " + std::to_string(points[i].count()) + " ms of a start", sig);
    RunDirs dirs;
    auto program = Program::start(dirs, {}, env);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(signals_taken((*program)->pid())) << what << "\n" << (*program)->output();
    std::this_thread::sleep_for(points[i]);
    ASSERT_EQ(::kill((*program)->pid(), sig), 0) << what;
    expect_clean_end(**program, dirs, what);
  }
}

TEST(SignalSweep, ASignalAtAnyPointOfARestartEndsItCleanly) {
  // The last point is past the first bridge answer of the restarted program.
  const std::vector<std::optional<std::chrono::milliseconds>> points{0ms, 5ms, 20ms, 60ms, 150ms, 300ms,
                                                                     500ms, 800ms, std::nullopt};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int sig = signals[i % 3];
    const auto what = how(points[i] ? "at " + std::to_string(points[i]->count()) + " ms of a restart"
                                    : std::string("after the restarted program's first answer"),
                          sig);
    RunDirs dirs;
    const auto [name, inspector] = inspector_environment();
    auto program = Program::start(dirs, {"--automation"}, {{"ANALYTICS_OFF", ""}, {name, inspector}});
    ASSERT_TRUE(program) << program.error();
    LaunchOptions options;
    options.attach_to = inspector;
    auto session = Session::launch(dirs, options);
    ASSERT_TRUE(session) << what << ": " << session.error();
    try {
      (void)(*session)->execute("window.__ZORV_IPC__.invoke('process:restart', {}); return null;");
    } catch (const std::exception&) {
      // The page may go before the script returns.
    }
    std::unique_ptr<Session> after;
    if (points[i]) {
      std::this_thread::sleep_for(*points[i]);
    } else {
      auto attached = Session::launch(dirs, options);
      ASSERT_TRUE(attached) << what << ": " << attached.error();
      after = std::move(*attached);
    }
    ASSERT_EQ(::kill((*program)->pid(), sig), 0) << what;
    expect_clean_end(**program, dirs, what);
  }
}

}  // namespace
}  // namespace zorv::window_test

