/*
 * Runs the built program for the window tests in temporary folders on an X server of the test's
 * own, drives its page over WebDriver and reads back its journal and output. A RunDirs comes first
 * and must outlive whatever is started with it: program_env() puts its folders and port into the
 * environment, and its destructor finds leftover processes by that same environment.
 * Session::launch() starts a WebKitWebDriver that starts the program or attaches to a running one,
 * and the Session's page calls then go through webdriver() and http(). Program and run_program()
 * start the program as the test's own child instead, which is what lets them read its exit code.
 */
#include "window/harness.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.hpp"
#include "support/processes.hpp"
#include "window/native_windows.hpp"

extern char** environ;

namespace zorv::window_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Names the folder below XDG_DATA_HOME in which data_dir() and journal() look.
constexpr const char* identifier = "com.zorv.assistant";
// Compared with the whole window title in run_program(), so it has to match the program's text
// exactly.
constexpr const char* refusal_title = "无法启动 ZORV助手";

using Env = std::map<std::string, std::string>;

// Splits at the first equals sign only, so A=b=c becomes A with the value b=c. An entry without an
// equals sign is dropped.
Env current_env() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Builds on the test's own environment. The caller's changes come last, so they can override
// anything set here; a change without a value removes the variable.
Env program_env(const RunDirs& dirs, const std::map<std::string, std::optional<std::string>>& changes) {
  Env env = current_env();
  // A setting inherited from the shell that runs the tests must not decide this: the variable is
  // present only if the caller's changes add it.
  env.erase("ANALYTICS_OFF");
  env["DISPLAY"] = display();
  env["XDG_DATA_HOME"] = dirs.data_home.string();
  // Doubles as the mark of this run: children inherit it, and RunDirs::processes() recognises them
  // by it.
  env["XDG_RUNTIME_DIR"] = dirs.runtime_dir.string();
  env["NO_AT_BRIDGE"] = "1";
  env["ANDROID_ADB_SERVER_PORT"] = std::to_string(dirs.adb_port);
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  return env;
}

// Starts argv[0] (searched on PATH) with `env`, in the folder `cwd` unless
// that is empty; stdout and stderr go to `log`.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& log, const fs::path& cwd = {}) {
  std::vector<std::string> kv;
  for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
  // These arrays point into the strings of args and kv, so both vectors must be complete before
  // the pointers are taken and must stay unchanged until the spawn.
  std::vector<char*> cargv, cenv;
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : kv) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending matters because several drivers can share one driver.log: close_window() may start a
  // second one for the same folders, and the first one's output must stay.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // File actions run in the order they were added, so the log is opened before the change of
  // folder and a relative log path still counts from the test's folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // Reports failure through its return value, not through errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// A file that is missing or cannot be opened reads as empty text, so a run that has written no
// journal yet simply has no entries.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// A zombie counts as ended: it still has a pid and answers signal 0 until its parent reaps it, and
// the parent may be the driver or a Program that has not waited yet.
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const char state = test::process_state(pid);
  return state != 0 && state != 'Z';
}

// libcurl hands over the body in pieces and aborts the transfer if the returned count differs from
// the size it passed.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends one WebDriver request and unwraps the reply: {"value": 5} gives 5, and JSON without a
// value member is returned whole. Transport failures, text that is not JSON and WebDriver errors
// all come back as an error string.
std::expected<json, std::string> http(const std::string& method, const std::string& url, const json& body,
                                      std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  std::string response;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The custom request only changes the method's name; this option is what attaches the body.
  // libcurl does not copy the text, so payload has to live until the transfer is done.
  if (method != "GET" && method != "DELETE") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would affect the whole test process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  auto parsed = json::parse(response, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("not JSON: " + response.substr(0, 200));
  if (parsed.is_object() && parsed.contains("value") && parsed["value"].is_object() &&
      parsed["value"].contains("error")) {
    // Starts with the WebDriver error code, as in "invalid session id: ...".
    // Session::close_window() tests for that prefix, so the order and the separator must stay.
    return std::unexpected(parsed["value"].value("error", std::string()) + ": " +
                           parsed["value"].value("message", std::string()));
  }
  return parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
}

// Each character adds 6 bits, and a byte is written once 8 are waiting; bits is the number waiting
// minus 8. For "TWFu", T (19) and W (22) give 19 * 64 + 22 = 1238 with bits at 4, and 1238 >> 4 is
// 77, "M"; F and u then complete "a" and "n". Characters outside the alphabet, such as line breaks
// and the padding, are skipped.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const auto pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) continue;
    // Never masked: bits that leave at the top were written out long before, and only the lowest
    // ones are read again. The shift of a signed value that overflows is well defined since C++20.
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

struct Xvfb {
  pid_t pid = -1;
  std::string display;
  fs::path log_dir;
};

// Starts the server on the first call and shares it among all runs of this test process. If the
// start throws, the static stays uninitialised and the next call tries again.
Xvfb& xvfb() {
  static Xvfb server = [] {
    Xvfb s;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // The pipe's write end is inherited by Xvfb, which picks a free display itself and writes its
    // number there.
    std::string fd_text = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves, and
    // a client that connects during the reset is refused. A restarting program
    // is often the only client: its old connection goes at the exec, and the
    // new program connects a few milliseconds later. (A desktop's server has
    // its other clients, the window manager at least, and never resets there.)
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1600x1000x24",
                                  "-nolisten", "tcp", "-noreset"};
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Xvfb needs only the write end. The parent closes its own copy of that end after the spawn;
    // otherwise the read below would never see the end of the pipe if Xvfb died without writing.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const int rc = posix_spawnp(&s.pid, "Xvfb", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start Xvfb");
    // Blocks until Xvfb reports its display, so callers do not have to wait for the server. The
    // text "12" and a newline become ":12"; an early end of the pipe leaves the number empty.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display");
    s.display = ":" + number;
    std::atexit([] {
      if (xvfb().pid > 0) {
        ::kill(xvfb().pid, SIGTERM);
        ::waitpid(xvfb().pid, nullptr, 0);
      }
    });
    return s;
  }();
  return server;
}

}  // namespace

fs::path build_dir() { return fs::path(ZORV_BUILD_DIR); }
fs::path program_path() { return build_dir() / "zorv-assistant"; }
const std::string& display() { return xvfb().display; }

RunDirs::RunDirs() {
  // mkdtemp() replaces the X characters in this very string, which is why a writable copy is
  // passed and then used as the root.
  std::string pattern = (fs::temp_directory_path() / "zorv-window-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root = pattern;
  data_home = root / "data";
  runtime_dir = root / "run";
  fs::create_directories(data_home);
  fs::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  adb_port = test::free_loopback_port();
}

// Kills what still runs with these folders before deleting them. The list is read anew in each
// round, so a process that was started in the meantime is caught as well; after 5 seconds the
// folders go regardless.
RunDirs::~RunDirs() {
  const pid_t self = ::getpid();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (auto left = processes(); !left.empty() && Clock::now() < deadline; left = processes()) {
    for (pid_t pid : left) {
      if (pid != self) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With an error code remove_all() reports a failed deletion without throwing, which would end
  // the test program from inside a destructor.
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Goes by the environment, not by parentage, so it also finds processes that have detached from
// the program, such as an adb server. The runtime folder's path is unique to this run.
std::vector<pid_t> RunDirs::processes() const {
  std::vector<pid_t> out;
  for (pid_t pid : test::running_processes()) {
    if (pid != ::getpid() && alive(pid) && test::environment_value(pid, "XDG_RUNTIME_DIR") == runtime_dir.string()) {
      out.push_back(pid);
    }
  }
  return out;
}

fs::path RunDirs::data_dir() const { return data_home / identifier; }

std::vector<json> RunDirs::journal() const {
  std::vector<json> out;
  std::istringstream in(read_text(data_dir() / "diagnostics.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse stays in the list as a discarded value, so there is one entry for
    // each non-empty line.
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

// The driver runs with the same environment and is therefore in dirs.processes() too; comparing
// executables leaves only the program. The path is made canonical first so that symbolic links in
// it do not spoil the comparison.
std::vector<pid_t> program_processes(const RunDirs& dirs) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto program = fs::weakly_canonical(dirs.program, ec);
  for (pid_t pid : dirs.processes()) {
    if (test::executable(pid) == program) out.push_back(pid);
  }
  return out;
}

// Goes through four stages: start the driver, wait until it answers, ask it for a session, wait
// for the page's bridge. Every early return destroys the unfinished Session, whose destructor
// stops whatever had been started by then.
std::expected<std::unique_ptr<Session>, std::string> Session::launch(const RunDirs& dirs,
                                                                     const LaunchOptions& options) {
  std::unique_ptr<Session> s(new Session());
  // Only the address is kept, so the RunDirs must outlive the Session; driver_output() and
  // close_window() use it later.
  s->dirs_ = &dirs;
  s->port_ = test::free_loopback_port();
  const Env env = program_env(dirs, options.env);
  try {
    // The driver gets the environment meant for the program, because the program it starts
    // inherits it.
    s->driver_pid_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(s->port_)}, env, dirs.root / "driver.log");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(s->port_);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // A refused connection is an error like any other here, so the loop simply tries again until the
  // driver listens.
  while (!http("GET", base + "/status", nullptr, std::chrono::milliseconds(500))) {
    if (Clock::now() > deadline) return std::unexpected(std::string("WebKitWebDriver does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  json args = json::array({"--automation"});
  for (const auto& a : options.args) args.push_back(a);
  // When attaching, the program already runs, so the binary and options.args are not used.
  const json browser = options.attach_to ? json{{"targetAddress", *options.attach_to}}
                                         : json{{"binary", dirs.program.string()}, {"args", args}};
  const json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}}}};
  s->launched_ = Clock::now();
  // The driver starts the program while handling this request, so the caller's start timeout
  // applies and not a short one.
  auto created = http("POST", base + "/session", caps, options.start_timeout);
  if (!created) return std::unexpected("new session: " + created.error() + "\n" + read_text(dirs.root / "driver.log"));
  s->session_id_ = created->value("sessionId", std::string());
  if (s->session_id_.empty()) return std::unexpected("new session: no session id");
  (void)s->webdriver("POST", "/timeouts", {{"script", 60000}});
  if (!options.wait_for_page) {
    auto pids = program_processes(dirs);
    // With -1 the Session has no process to watch: alive() is then false and wait_for_exit()
    // returns true at once.
    s->program_pid_ = pids.empty() ? -1 : pids.front();
    return s;
  }

  // Waits for the page's bridge and takes its first answer.
  const auto ready_by = Clock::now() + options.start_timeout;
  // Each round sends a fresh script, as the page may still be loading. A page without the bridge
  // answers ready: false immediately, so the script does not sit in the driver until its timeout.
  for (;;) {
    auto r = s->webdriver(
        "POST", "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "if (!window.__ZORV_IPC__) { done({ready: false}); return; }"
          "window.__ZORV_IPC__.invoke('supports_auto_update', {}).then(v => done({ready: true, value: v}),"
          " e => done({ready: true, error: e}));"},
         {"args", json::array()}});
    if (r && r->is_object() && r->value("ready", false)) break;
    if (Clock::now() > ready_by) return std::unexpected(std::string("the page's bridge never answered"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Counted from the request for the session, so the time the driver itself took to start is not
  // in it.
  s->first_answer_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - s->launched_).count();
  auto pids = program_processes(dirs);
  s->program_pid_ = pids.empty() ? -1 : pids.front();
  return s;
}

// The order matters: the driver has to be alive to take the session's end, and the program gets up
// to 5 seconds to leave before it is killed. After close_window() the id is empty and no request
// is sent.
Session::~Session() {
  if (!session_id_.empty()) {
    (void)http("DELETE", "http://127.0.0.1:" + std::to_string(port_) + "/session/" + session_id_, nullptr,
               std::chrono::milliseconds(10000));
  }
  if (driver_pid_ > 0) {
    ::kill(driver_pid_, SIGTERM);
    ::waitpid(driver_pid_, nullptr, 0);
  }
  if (program_pid_ > 0 && !wait_for_exit(std::chrono::milliseconds(5000))) ::kill(program_pid_, SIGKILL);
}

std::expected<json, std::string> Session::webdriver(const std::string& method, const std::string& path,
                                                    const json& body) {
  if (session_id_.empty()) return std::unexpected(std::string("no session"));
  // The 90 seconds are longer than the 60 second script timeout set in launch(), so a script that
  // hangs under that setting is reported by the driver and not cut off here.
  return http(method, "http://127.0.0.1:" + std::to_string(port_) + "/session/" + session_id_ + path, body,
              std::chrono::milliseconds(90000));
}

// Walks back from the end to the 41st newline. In a log that ends with a newline, the first one
// counted is that last character, so the 41st stands just before the final 40 lines. A shorter log
// is returned whole.
std::string Session::driver_output() const {
  const std::string all = read_text(dirs_->root / "driver.log");
  std::size_t from = all.size();
  for (int lines = 0; from > 0 && lines <= 40; --from) {
    if (all[from - 1] == '\n') ++lines;
  }
  return all.empty() ? std::string() : "\n--- the driver's and the program's last output:\n" + all.substr(from);
}

json Session::execute(const std::string& script, const json& args) {
  auto r = webdriver("POST", "/execute/sync", {{"script", script}, {"args", args}});
  if (!r) throw std::runtime_error("execute: " + r.error() + driver_output());
  return *r;
}

// The driver keeps the script timeout for the session, so the value set here also holds for later
// execute() calls until it is changed again.
json Session::execute_async(const std::string& script, const json& args, std::chrono::milliseconds timeout) {
  (void)webdriver("POST", "/timeouts", {{"script", timeout.count()}});
  auto r = webdriver("POST", "/execute/async", {{"script", script}, {"args", args}});
  if (!r) throw std::runtime_error("execute async: " + r.error() + driver_output());
  return *r;
}

// A rejected promise is not an exception here: it comes back as a Reply with ok false and the
// rejection as its value, so tests can check refusals. Only a failing script or driver throws. An
// undefined result is turned into null so that the value is present in the JSON.
Reply Session::invoke(const std::string& name, const json& args, std::chrono::milliseconds timeout) {
  const json r = execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZORV_IPC__.invoke(arguments[0], arguments[1])"
      ".then(v => done({ok: true, value: v === undefined ? null : v}),"
      " e => done({ok: false, value: e instanceof Error ? String(e) : e}));",
      json::array({name, args}), timeout);
  return Reply{r.value("ok", false), r.contains("value") ? r["value"] : json()};
}

// Puts a hook in front of the page's callback, once per page, and registers a new handler id for
// the event. Payloads for ids known to the hook are stored under the event's name; other ids go on
// to the page's own callback. All of it lives on the window object, so a reload loses it and
// listen() has to be called again.
Reply Session::listen(const std::string& event) {
  const json r = execute_async(
      "const done = arguments[arguments.length - 1];"
      "const event = arguments[0];"
      "const t = window.__zorvTest || (window.__zorvTest = {next: 900000001, events: {}});"
      "if (!t.chained) {"
      "  const previous = window.__ZORV_IPC_CALLBACK__;"
      "  t.handlers = {};"
      "  window.__ZORV_IPC_CALLBACK__ = (id, payload) => {"
      "    if (t.handlers[id] !== undefined) { (t.events[t.handlers[id]] ||= []).push(payload); return true; }"
      "    return previous ? previous(id, payload) : false; };"
      "  t.chained = true; }"
      "const handler = t.next++; t.handlers[handler] = event;"
      "window.__ZORV_IPC__.invoke('event:listen', {event, target: {kind: 'Any'}, handler})"
      ".then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));",
      json::array({event}));
  return Reply{r.value("ok", false), r.contains("value") ? r["value"] : json()};
}

// Reading does not empty the page's list: a second call returns the earlier payloads again,
// followed by newer ones. An event without a payload so far gives an empty list.
std::vector<json> Session::events(const std::string& event) {
  const json r = execute(
      "const t = window.__zorvTest; return t && t.events[arguments[0]] ? t.events[arguments[0]] : [];",
      json::array({event}));
  std::vector<json> out;
  if (r.is_array()) {
    for (const auto& e : r) out.push_back(e);
  }
  return out;
}

// The driver sends the PNG as base64 text. The picture goes to the build folder, where it outlives
// the run, and a later one of the same name replaces it.
fs::path Session::screenshot(const std::string& name) {
  auto r = webdriver("GET", "/screenshot");
  if (!r || !r->is_string()) throw std::runtime_error("screenshot failed");
  const fs::path dir = build_dir() / "window-screenshots";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string png = base64_decode(r->get<std::string>());
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return file;
}

// Returns once the close was accepted or the program has ended, not when a closing program is
// gone; callers follow with wait_for_exit() or Program::wait(). The id is cleared whatever the
// answer, so the destructor does not end the session a second time.
void Session::close_window() {
  const auto closed = webdriver("DELETE", "/window");
  session_id_.clear();
  if (closed) return;
  // WebKitWebDriver drops a session whose page's web process ended ("invalid
  // session id: session deleted because of page crash or hang") and refuses
  // its close: the program runs on and hears no more of that session. Any
  // other error may come after the program took the close (it ended before
  // the driver had asked for the windows left).
  const bool refused = closed.error().starts_with("invalid session id");
  // A refused close never reached the program, so waiting for its end would be pointless and only
  // a program that is already gone counts. After other errors it may be on its way out and gets 10
  // seconds.
  if (refused ? !alive(program_pid_) : wait_for_exit(std::chrono::seconds(10))) return;
  const std::string address = test::environment_value(program_pid_, "WEBKIT_INSPECTOR_SERVER");
  if (!refused || address.empty()) throw std::runtime_error("closing the window: " + closed.error());
  // A new session reaches the program, as a user still can.
  std::cerr << "closing the window: " << closed.error() << " (closing it through a new session)" << std::endl;
  LaunchOptions options;
  options.attach_to = address;
  // The bridge of a page whose web process has ended cannot answer, so waiting for it would only
  // run into the timeout.
  options.wait_for_page = false;
  auto fresh = launch(*dirs_, options);
  if (!fresh) throw std::runtime_error("closing the window through a new session: " + fresh.error());
  // Kept as a member so that the second driver lives as long as this Session.
  replacement_ = std::move(*fresh);
  const auto again = replacement_->webdriver("DELETE", "/window");
  replacement_->session_id_.clear();
  // An error is accepted if the program ends all the same, as with the first attempt.
  if (!again && !wait_for_exit(std::chrono::seconds(10))) {
    throw std::runtime_error("closing the window through a new session: " + again.error());
  }
}

// Watches the pid without reaping it, so it also works for a program that is the driver's child,
// and leaves the exit status to a Program that owns the process.
bool Session::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (alive(program_pid_)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Steps backwards through the window and copies what has the focus, so the last line is read
// first. Inserting at the front restores the order: copies c, b, a end up as a, b, c. It stops at
// three lines or at the first step that copies nothing.
RefusalWindow read_refusal_window(const NativeWindow& window) {
  RefusalWindow seen{window.title, {}};
  // A line is copied within milliseconds: nothing copied in 1.5 s is no line.
  constexpr auto copy_limit = std::chrono::milliseconds(1500);
  while (seen.lines.size() < 3) {
    auto line = copied_by(window, {"shift+Tab", "ctrl+c"}, copy_limit);
    if (!line) break;
    seen.lines.insert(seen.lines.begin(), std::move(*line));
  }
  return seen;
}

// Runs the program to its end or to the timeout, after which it is killed and exit_code keeps its
// initial value. Reading a refusal window happens inside the loop, so that time counts towards
// elapsed, and the deadline is checked only afterwards.
RunResult run_program(const RunDirs& dirs, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{dirs.program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path log = dirs.root / ("run-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(Clock::now().time_since_epoch().count()) + ".log");
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, program_env(dirs, env), log, dirs.working_dir);
  RunResult result;
  const auto deadline = start + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Follows the shell's convention for signals: an end by SIGTERM, number 15, gives 143.
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // A start that cannot go on says so in a message window too: its words
    // are read off it, and it is answered with its OK button, as a person
    // would, once.
    if (!result.refusal_window) {
      for (const auto& window : windows_of(pid)) {
        if (window.title != refusal_title) continue;
        result.refusal_window = read_refusal_window(window);
        static_cast<void>(type_keys(window, {"Return"}));
        break;
      }
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.standard_error = read_text(log);
  return result;
}

// Returns as soon as the process exists, not when its window or page is ready; the caller has to
// wait for a sign of that, such as a journal entry.
std::expected<std::unique_ptr<Program>, std::string> Program::start(
    const RunDirs& dirs, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env) {
  std::unique_ptr<Program> p(new Program());
  std::vector<std::string> argv{dirs.program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  p->log_ = dirs.root / ("program-" + std::to_string(Clock::now().time_since_epoch().count()) + ".log");
  try {
    p->pid_ = spawn(argv, program_env(dirs, env), p->log_, dirs.working_dir);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return p;
}

Program::~Program() {
  // A stored status means the process has been reaped and its pid may belong to another by now, so
  // it must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Looks at the process before the clock, so a timeout of 0 ms still notices a program that has
// ended. The status can be reaped only once; it is stored, and later calls return it again.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 || Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string Program::output() const { return read_text(log_); }

bool has_locale(const std::string& name) {
  // Loads the locale as a separate object, so the question does not change the locale of the test
  // process.
  const locale_t l = ::newlocale(LC_ALL_MASK, name.c_str(), nullptr);
  if (l == nullptr) return false;
  ::freelocale(l);
  return true;
}

// LC_ALL and LC_MESSAGES take precedence over LANG, and LANGUAGE over all of them for
// translations, so values inherited from the test's shell have to be removed.
std::map<std::string, std::optional<std::string>> in_locale(const std::string& name) {
  return {{"LANG", name}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
}

std::optional<std::map<std::string, std::optional<std::string>>> in_chinese_locale() {
  const std::string name = "zh_CN.UTF-8";
  auto env = in_locale(name);
  if (has_locale(name)) return env;
  // Worked out once per test process; a failed build is remembered too and not tried again.
  static const std::optional<fs::path> built = [&]() -> std::optional<fs::path> {
    const fs::path dir = build_dir() / "locales";
    const auto ready = [&] { return fs::exists(dir / name / "LC_CTYPE"); };
    if (ready()) return dir;
    // Built beside its place and renamed into it, so that a test run at the
    // same moment never sees half of it.
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The pid in the name keeps test programs that run side by side from building in the same
    // folder.
    const fs::path building = dir / ("building-" + std::to_string(::getpid()));
    const auto made = test::run_and_wait("localedef", {"--quiet", "-i", "zh_CN", "-f", "UTF-8", building.string()});
    // If another run was quicker, its finished folder is in place and this rename fails. The error
    // is ignored on purpose: the own copy is removed, and ready() finds the other one.
    if (made && fs::exists(building / "LC_CTYPE")) fs::rename(building, dir / name, ec);
    fs::remove_all(building, ec);
    return ready() ? std::optional(dir) : std::nullopt;
  }();
  if (!built) return std::nullopt;
  // Tells glibc to look for locales in this folder, where the built one lies under its own name.
  env["LOCPATH"] = built->string();
  return env;
}

// Covers the environment only; the caller still has to set dirs.program to the build that has the
// simulated adb.
LaunchOptions simulated_phone_options(const std::filesystem::path& state) {
  LaunchOptions options;
  options.env["ZORV_FAKE_ADB_STATE"] = state.string();
  options.env["ANALYTICS_OFF"] = "";
  return options;
}

// The pair goes into the environment for Program::start(), and its second half into
// LaunchOptions::attach_to, so that a Session can reach that program.
std::pair<std::string, std::string> inspector_environment() {
  return {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(test::free_loopback_port())};
}

void write_figure(const std::string& file, const std::string& line) {
  const fs::path dir = build_dir() / "figures";
  fs::create_directories(dir);
  // Each call replaces the file, so after repeated calls with one name it holds the last line,
  // while the test's output shows them all.
  std::ofstream out(dir / (file + ".txt"), std::ios::trunc);
  out << line << "\n";
  std::cout << line << std::endl;
}

}  // namespace zorv::window_test
