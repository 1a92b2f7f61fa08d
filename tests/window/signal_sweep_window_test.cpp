// A signal at any instant of a start or of a restart ends the program the
// clean way: exit code 0, and an app_exit after every app_start. The sweep
// sends SIGTERM, SIGINT and SIGHUP in turn at points from the program's first
// own steps to past the first bridge answer; what it checks is each run's
// exit status and journal, never how long anything took. (While the loader
// maps the libraries, before the program's pre-initialiser runs, no program
// can take a signal: a start is swept from the moment the program catches
// them; a restart keeps them held across the loading of the new program.)
// A start stuck before its loop is ended by a second signal.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
// tells: its pre-initialiser has run, since taking them over is all it does.
// (A blocked mask is no sign of it: the web engine's libraries start a thread
// while they load, and creating a thread holds every signal for that moment.)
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

// A bus that stalls: a Unix socket whose connections the kernel takes and
// nobody ever answers.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
  }
  ~SilentBus() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::string address() const { return "unix:path=" + path_.string(); }
  // Waits until a client has connected (a connection waits to be taken).
  bool connected(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether `sig` waits in process `pid`'s shared pending set.
bool pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return ((std::stoull(line.substr(line.find(':') + 1), nullptr, 16) >> (sig - 1)) & 1) != 0;
    }
  }
  return false;
}

// The signal lines of a process and the state of each of its threads.
std::string process_state(pid_t pid) {
  std::string out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:") || line.starts_with("Sig") || line.starts_with("ShdPnd:")) out += line + "\n";
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream tstatus(task.path() / "status");
    std::string name, state, blocked;
    for (std::string line; std::getline(tstatus, line);) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with("State:")) state = line.substr(7);
      if (line.starts_with("SigBlk:")) blocked = line.substr(8);
    }
    out += task.path().filename().string() + " " + name + " " + state + " blocked " + blocked + "\n";
  }
  return out;
}

TEST(StalledStart, ASecondSignalEndsAStartThatNeverReachesItsLoop) {
  // The system bus takes the connection and never answers: the web engine's
  // start-up waits for it on the main thread, and the event loop never runs.
  RunDirs dirs;
  SilentBus bus(dirs.root / "system_bus_socket");
  auto program = Program::start(dirs, {}, {{"ANALYTICS_OFF", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(program) << program.error();
  const pid_t pid = (*program)->pid();
  ASSERT_TRUE(signals_taken(pid)) << (*program)->output();
  ASSERT_TRUE(bus.connected(20s)) << "the program never asked the bus\n" << (*program)->output();
  // The first is noted for a loop that does not run; the second is sent
  // once the first has been taken (two at once would be one).
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pending(pid, SIGTERM) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(pending(pid, SIGTERM)) << "the first signal was never taken";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // It ends at once (the figure tells how soon); the bound only leaves room
  // for a loaded machine.
  const auto code = (*program)->wait(10s);
  ASSERT_TRUE(code.has_value()) << "a second SIGTERM did not end the start that waits on the bus\n"
                                << process_state(pid);
  EXPECT_EQ(*code, 0) << (*program)->output();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  write_figure("window_stalled_start_second_signal",
               "window: second SIGTERM to the end of a start stuck on the bus " + std::to_string(ms.count()) + " ms");
}

}  // namespace
}  // namespace zorv::window_test

