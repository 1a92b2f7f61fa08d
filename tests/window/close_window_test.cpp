// Closing the window ends the program, whatever moment the close comes at
// and whatever became of the page: as soon as a session has the window (the
// page still loading, the window perhaps not shown yet), once the page has
// answered, during and after a reload, with calls of the page in flight,
// while a script of the session waits in the page, and after the page's web
// process has ended. The program runs as the test's child, so that its exit
// status is seen; each run ends with 0 and app_exit as the journal's last
// entry.
//
// The moments and the delays are drawn at random. ZORV_CLOSE_ROUNDS sets the
// number of runs (default 12), ZORV_CLOSE_SEED the seed; every failure names
// the seed and the round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/polling.hpp"
#include "support/processes.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

enum class Moment {
  on_session,
  on_first_answer,
  in_reload,
  in_reload_to_start_page,
  after_reload,
  calls_in_flight,
  script_waiting,
  after_delay,
};

struct MomentName {
  Moment moment;
  const char* name;
};
constexpr std::array<MomentName, 8> moments{{
    {Moment::on_session, "as soon as the session has the window"},
    {Moment::on_first_answer, "once the page has answered"},
    {Moment::in_reload, "while the page reloads"},
    {Moment::in_reload_to_start_page, "while a reload brings the start page back"},
    {Moment::after_reload, "after a reload"},
    {Moment::calls_in_flight, "with calls of the page in flight"},
    {Moment::script_waiting, "while a script of the session waits in the page"},
    {Moment::after_delay, "a while after the page has answered"},
}};

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// True once something accepts connections at "127.0.0.1:<port>".
bool listens(const std::string& address) {
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

std::size_t count(const RunDirs& dirs, const std::string& operation) {
  std::size_t n = 0;
  for (const auto& e : dirs.journal()) n += e.value("operation", "") == operation;
  return n;
}

std::vector<pid_t> web_processes(const RunDirs& dirs) {
  std::vector<pid_t> out;
  for (pid_t pid : dirs.processes()) {
    if (test::executable(pid).filename() == "WebKitWebProcess") out.push_back(pid);
  }
  return out;
}

// Waits until the page's bridge answers a call.
bool bridge_answers(Session& session) {
  return eventually(
      [&] {
        auto r = session.webdriver(
            "POST", "/execute/async",
            {{"script",
              "const done = arguments[arguments.length - 1];"
              "if (!window.__ZORV_IPC__) { done(false); return; }"
              "window.__ZORV_IPC__.invoke('supports_auto_update', {}).then(() => done(true), () => done(true));"},
             {"args", json::array()}});
        return r && r->is_boolean() && r->get<bool>();
      },
      30s);
}

void run_script(Session& session, const std::string& script) {
  // The page may go before the script's answer comes.
  (void)session.webdriver("POST", "/execute/sync", {{"script", script}, {"args", json::array()}});
}

// The program started with the inspector address that sessions attach to.
struct Started {
  std::unique_ptr<Program> program;
  std::string inspector;
};

std::expected<Started, std::string> start(const RunDirs& dirs, bool early) {
  const auto [name, inspector] = inspector_environment();
  auto program = Program::start(dirs, {"--automation"}, {{name, inspector}});
  if (!program) return std::unexpected("cannot start: " + program.error());
  // Early: as soon as the inspector listens, before or while the window is
  // made; late: once the setup has written app_start.
  const bool up = early ? eventually([&] { return listens(inspector); }, 30s)
                        : eventually([&] { return count(dirs, "app_start") == 1; }, 30s);
  if (!up) return std::unexpected("the program did not start: " + (*program)->output());
  return Started{std::move(*program), inspector};
}

std::unique_ptr<Session> attach(const RunDirs& dirs, const std::string& inspector, bool wait_for_page = true) {
  LaunchOptions options;
  options.attach_to = inspector;
  options.wait_for_page = wait_for_page;
  auto session = Session::launch(dirs, options);
  if (!session) throw std::runtime_error("cannot attach: " + session.error());
  return std::move(*session);
}

// Empty when the program ended with 0 and app_exit last, else what it did.
std::string how_it_ended(Program& program, const RunDirs& dirs) {
  std::string failure;
  const auto code = program.wait(20s);
  if (!code) {
    failure = "the program did not end";
  } else if (*code != 0) {
    failure = "exit code " + std::to_string(*code);
  }
  const auto journal = dirs.journal();
  const std::string last = journal.empty() ? std::string("nothing") : journal.back().value("operation", "");
  if (last != "app_exit") failure += (failure.empty() ? "" : "; ") + std::string("last journal entry: ") + last;
  if (!failure.empty()) failure += "\n" + program.output();
  return failure;
}

// One run: starts the program, attaches, brings the page to `moment` and
// closes the window.
std::string close_at(Moment moment, bool early, std::mt19937& random) {
  RunDirs dirs;
  auto started = start(dirs, early);
  if (!started) return started.error();
  auto session = attach(dirs, started->inspector, moment != Moment::on_session);
  Session& s = *session;
  const auto pause = [&](int most_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most_ms)(random)));
  };

  std::thread waiting;
  switch (moment) {
    case Moment::on_session:
    case Moment::on_first_answer: break;
    case Moment::in_reload:
      run_script(s, "location.reload(); return null;");
      pause(150);
      break;
    case Moment::in_reload_to_start_page:
      // An own address that is no page, reloaded: the window loads its start
      // page once the refusal is decided.
      run_script(s, "history.pushState({}, '', '/no/such/page'); location.reload(); return null;");
      pause(150);
      break;
    case Moment::after_reload:
      run_script(s, "location.reload(); return null;");
      if (!bridge_answers(s)) return "the page did not come back after the reload";
      break;
    case Moment::calls_in_flight:
      run_script(s,
                 "const ipc = window.__ZORV_IPC__;"
                 "ipc.invoke('device_action', {request: {action: 'devices'}});"
                 "ipc.invoke('diagnostics_entries', {});"
                 "ipc.invoke('system_locale', {});"
                 "ipc.invoke('report_ui_event', {event: 'help_open'});"
                 "ipc.invoke('supports_auto_update', {});"
                 "return null;");
      pause(50);
      break;
    case Moment::script_waiting:
      // The close goes out while the session's script is still running.
      waiting = std::thread([&s] {
        (void)s.webdriver("POST", "/execute/async",
                          {{"script",
                            "const done = arguments[arguments.length - 1];"
                            "window.__ZORV_IPC__.invoke('diagnostics_entries', {})"
                            ".finally(() => setTimeout(() => done(null), 2000));"},
                           {"args", json::array()}});
      });
      pause(200);
      break;
    case Moment::after_delay: pause(1500); break;
  }
  const auto closed = s.webdriver("DELETE", "/window");
  if (waiting.joinable()) waiting.join();
  const std::string failure = how_it_ended(*started->program, dirs);
  return failure.empty() ? failure : "close: " + (closed ? closed->dump() : closed.error()) + ": " + failure;
}

TEST(CloseWindow, EveryCloseEndsTheProgramWithCodeZeroAndAppExitLast) {
  const std::size_t rounds = env_number("ZORV_CLOSE_ROUNDS", 12);
  const auto seed = static_cast<std::uint32_t>(env_number("ZORV_CLOSE_SEED", std::random_device{}()));
  std::mt19937 random(seed);
  std::size_t failed = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Every moment comes in turn, first with an early attach, then a late one.
    const auto& moment = moments[round % moments.size()];
    const bool early = (round / moments.size()) % 2 == 0;
    std::string failure;
    try {
      failure = close_at(moment.moment, early, random);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      ++failed;
      ADD_FAILURE() << "seed " << seed << ", round " << round << ": closed " << moment.name << " ("
                    << (early ? "early" : "late") << " attach): " << failure;
    }
  }
  write_figure("window_close_rounds", "window: " + std::to_string(rounds) + " closes at random moments, " +
                                          std::to_string(failed) + " did not end with 0 and app_exit");
}

// The page's web process ends (it crashed, or the system ended it): the
// window loads its page again, and a close still ends the program, also one
// through the session that lost the page, which WebKitWebDriver has dropped
// by then.
TEST(CloseWindow, AfterThePageLostItsWebProcess) {
  for (const bool through_lost_session : {true, false}) {
    SCOPED_TRACE(through_lost_session ? "closed through the session that lost the page"
                                      : "closed through a new session once the page is back");
    RunDirs dirs;
    auto started = start(dirs, false);
    ASSERT_TRUE(started) << started.error();
    auto session = attach(dirs, started->inspector);
    const auto before = web_processes(dirs);
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // WebKit ends the automation session with the page's process, and
    // WebKitWebDriver drops its session once it sees that; only then does
    // the program take a new one.
    ASSERT_TRUE(eventually(
        [&] {
          const auto r = session->webdriver("GET", "/url");
          return !r && r.error().starts_with("invalid session id");
        },
        20s));

    if (through_lost_session) {
      session->close_window();
    } else {
      // The page is back: a new session's first call is answered.
      attach(dirs, started->inspector)->close_window();
    }
    const std::string failure = how_it_ended(*started->program, dirs);
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

}  // namespace
}  // namespace zorv::window_test
