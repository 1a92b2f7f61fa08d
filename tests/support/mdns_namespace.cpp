/*
 * Builds a private mDNS world out of child processes: `ip` makes the namespace, dbus-daemon
 * listens on a socket in a temporary directory, and avahi-daemon runs inside the namespace and
 * joins that bus. The constructor takes these steps in order, and the first failure records its
 * reason and ends the set-up; the destructor then stops whatever was started, clients before the
 * daemons they use. Long-running children write to logs in that directory, and polling those logs
 * shows when a daemon or an announcement is up.
 */
#include "support/mdns_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/polling.hpp"

namespace zorv::test {
namespace {

using namespace std::chrono_literals;

// Starts argv in a process group of its own with standard output and error
// to `log`; the child dies with the test process, should that end first.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  // Built before the fork, because the child of a threaded process may only make async-signal-safe
  // calls until exec, which rules out allocating.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that ends after prctl. If the parent went earlier, the
  // child has a new parent by now and must end itself.
  if (::getppid() != parent) ::_exit(127);
  // dup2 clears close-on-exec on its copies, so the program keeps the three standard streams while
  // these two descriptors close at exec.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  if (null >= 0) ::dup2(null, STDIN_FILENO);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Runs argv to its end; true when it exited 0.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const pid_t pid = spawn(argv, log);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that cannot be executed also gives false, since spawn's child then exits with 127.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the group of `pid` (TERM, then KILL after two seconds) and reaps it.
void stop(pid_t& pid) {
  // Without this check 0 would signal the test's own process group, and -1 would turn into
  // kill(1), which addresses process 1.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int status = 0;
  // waitpid gives 0 only while the child still runs. Its pid, or -1 when exited() has reaped it
  // already, ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The caller's variable is cleared, so a second stop(), as in the destructor after stop_avahi(),
  // does nothing.
  pid = -1;
}

bool log_says(const std::filesystem::path& log, std::string_view text) {
  return read_file(log).find(text) != std::string::npos;
}

// Reaps the child when it has ended, so it answers true only once per child; later calls get an
// error from waitpid and answer false.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string bus_config(const std::filesystem::path& socket) {
  return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)") +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// Loopback only, IPv4 only, nothing published but what the tests publish.
constexpr std::string_view avahi_config = R"([server]
host-name=zorv-mdns-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// A namespace of ours left behind by a test program that was killed.
void remove_stale_namespaces(const std::string& prefix) {
  // With an error code, a missing /run/netns makes the loop empty instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = name.substr(prefix.size());
    // What follows the prefix must be a bare pid. For "zorv-a-", the name "zorv-a-b-412" leaves
    // "b-412" and is kept, as it belongs to another tag.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::exists("/proc/" + pid)) continue;
    run({"ip", "netns", "delete", name}, "/dev/null");
  }
}

}  // namespace

MdnsNamespace::MdnsNamespace(const std::string& tag) {
  // Saved before set_up() replaces the variable; the flag tells an unset variable from an empty
  // one when it is restored.
  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    had_previous_bus_ = true;
    previous_bus_ = previous;
  }
  set_up(tag);
}

void MdnsNamespace::set_up(const std::string& tag) {
  if (::geteuid() != 0) {
    skipped_ = true;
    return fail("needs root for a network namespace of its own");
  }
  // The pid keeps test programs that run at once apart, and lets a later run see whether the owner
  // of a namespace still lives.
  const std::string prefix = "zorv-" + tag + "-";
  remove_stale_namespaces(prefix);
  const auto log = dir_ / "setup.log";
  const std::string name = prefix + std::to_string(::getpid());
  if (!run({"ip", "netns", "add", name}, log)) return fail("ip netns add failed: " + read_file(log));
  // Set only once the namespace exists, so that the destructor does not try to delete one that was
  // never made.
  netns_ = name;
  if (!run({"ip", "-n", name, "link", "set", "lo", "up", "multicast", "on"}, log) ||
      !run({"ip", "-n", name, "route", "add", "224.0.0.0/4", "dev", "lo"}, log) ||
      !run({"ip", "-n", name, "addr", "add", std::string(phone_address) + "/32", "dev", "lo"}, log)) {
    return fail("loopback set-up failed: " + read_file(log));
  }

  const auto socket = dir_ / "system_bus_socket";
  write_file(dir_ / "bus.conf", bus_config(socket));
  bus_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
               dir_ / "bus.log");
  if (!eventually([&] { return std::filesystem::exists(socket); }, 10s)) {
    return fail("dbus-daemon did not start: " + read_file(dir_ / "bus.log"));
  }
  // Exported before Avahi starts, because its daemon, the publishers and dbus-send inherit it. A
  // unix socket with a path is reachable from any network namespace, so clients outside can use it
  // too.
  bus_address_ = "unix:path=" + socket.string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address_.c_str(), 1);

  write_file(dir_ / "avahi.conf", avahi_config);
  // Must exist before the daemon starts, since start_avahi() bind-mounts it.
  std::filesystem::create_directories(dir_ / "services");
  if (!start_avahi()) return fail("avahi-daemon did not start: " + read_file(dir_ / "avahi.log"));
}

// Comes up in three stages: the start-up line in the log, an answer on the bus, then the address
// record of phone_host. The record is published here and not in set_up() because stop_avahi() ends
// it with the other publishers, so a restart has to bring it back.
bool MdnsNamespace::start_avahi() {
  // The daemon's pid file and sockets go to a /run of its own, in the mount
  // namespace that `ip netns exec` makes for it.
  const auto log = dir_ / "avahi.log";
  // The child truncates the log only once it runs: a restart must not read the
  // earlier daemon's "startup complete" in the meantime.
  std::filesystem::remove(log);
  // Its static services come from a folder of the test's own.
  avahi_ = spawn({"ip", "netns", "exec", netns_, "sh", "-c",
                  "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && mount --bind \"$1\" /etc/avahi/services && "
                  "exec avahi-daemon -f \"$0\" --no-drop-root --no-chroot --no-rlimits --no-proc-title",
                  (dir_ / "avahi.conf").string(), (dir_ / "services").string()},
                 log);
  // An early exit ends the wait at once; the second look at the log tells a started daemon from a
  // dead one.
  if (!eventually([&] { return log_says(log, "Server startup complete") || exited(avahi_); }, 15s) ||
      !log_says(log, "Server startup complete")) {
    return false;
  }
  // Its name on the bus comes a little after: clients see "Daemon not running"
  // until the daemon answers there, in its running state (2).
  const auto state = dir_ / "avahi-state.log";
  const bool running = eventually(
      [&] {
        // Each run truncates the state log, so the text searched is from the latest reply.
        return run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                    "org.freedesktop.Avahi.Server.GetState"},
                   state) &&
               log_says(state, "int32 2");
      },
      15s);
  return running && publish_address(phone_host, phone_address) != 0;
}

int MdnsNamespace::publish_address(const std::string& host, const std::string& address) {
  return start_publisher({"avahi-publish", "-a", "-R", host, address}, host);
}

int MdnsNamespace::start_publisher(const std::vector<std::string>& argv, const std::string& what) {
  const int handle = next_handle_++;
  const auto log = dir_ / ("publish-" + std::to_string(handle) + ".log");
  const pid_t pid = spawn(argv, log);
  // Recorded before success is known, so that a publisher that never establishes is still stopped
  // later. Handles start at 1, which leaves 0 to mean failure.
  publishers_[handle] = pid;
  const bool established = eventually([&] { return log_says(log, "Established under name") || exited(pid); }, 10s) &&
                           log_says(log, "Established under name");
  EXPECT_TRUE(established) << "avahi-publish " << what << ": " << read_file(log);
  return established ? handle : 0;
}

bool MdnsNamespace::enter() const {
  const int fd = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Moves only the calling thread. It stays in the namespace after the descriptor is closed.
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

void MdnsNamespace::pause_bus(bool paused) { ::kill(bus_, paused ? SIGSTOP : SIGCONT); }

// `ip netns exec` and the script's `exec` replace the process instead of forking, so avahi_ is the
// daemon's own pid.
void MdnsNamespace::pause_avahi(bool paused) { ::kill(avahi_, paused ? SIGSTOP : SIGCONT); }

bool MdnsNamespace::set_static_services(const std::map<std::string, std::string>& files) {
  const auto log = dir_ / "avahi.log";
  // Only text logged after this point counts, so groups established earlier are not mistaken for
  // the new ones.
  const auto before = read_file(log).size();
  // Empties the folder but keeps it: the daemon sees it through a bind mount, and a new folder of
  // the same name would not appear there.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "services")) std::filesystem::remove(entry);
  for (const auto& [name, xml] : files) write_file(dir_ / "services" / (name + ".service"), xml);
  // The daemon reads its static services again when the folder changes and
  // on a hangup, and logs each group once it is established.
  ::kill(avahi_, SIGHUP);
  const auto fresh = [&] { return read_file(log).substr(before); };
  const bool read = eventually(
      [&] {
        const auto text = fresh();
        if (files.empty()) return text.find("Got SIGHUP") != std::string::npos;
        std::size_t established = 0;
        for (auto at = text.find(") successfully established"); at != std::string::npos;
             at = text.find(") successfully established", at + 1)) {
          ++established;
        }
        // Two files need two such lines in the fresh text. More are accepted, since the daemon may
        // take the folder in more than once.
        return established >= files.size();
      },
      60s);
  EXPECT_TRUE(read) << "avahi-daemon did not take the static services:\n" << fresh().substr(0, 4000);
  // Each file written may have it read the folder again.
  const bool settled = read && avahi_settled();
  EXPECT_TRUE(!read || settled) << "avahi-daemon did not answer after taking the static services";
  return settled;
}

bool MdnsNamespace::avahi_settled() {
  const auto state = dir_ / "avahi-state.log";
  return eventually(
      [&] {
        // dbus-send fails when no reply comes in time, so a daemon still busy is asked again. Any
        // reply will do; the state itself is not checked.
        return run({"dbus-send", "--system", "--print-reply", "--reply-timeout=200", "--dest=org.freedesktop.Avahi",
                    "/", "org.freedesktop.Avahi.Server.GetState"},
                   state);
      },
      60s);
}

void MdnsNamespace::stop_avahi() {
  // Publishers go first, as they are clients of the daemon. Their handles are not given out again,
  // so withdrawing an old one later does nothing.
  for (auto& [handle, pid] : publishers_) stop(pid);
  publishers_.clear();
  stop(avahi_);
}

MdnsNamespace::~MdnsNamespace() {
  for (auto& [handle, pid] : publishers_) stop(pid);
  stop(avahi_);
  stop(bus_);
  if (!netns_.empty()) run({"ip", "netns", "delete", netns_}, "/dev/null");
  if (had_previous_bus_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_bus_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

int MdnsNamespace::publish(const std::string& name, const std::string& type, int port,
                           const std::optional<std::string>& host) {
  return start_publisher({"avahi-publish", "-s", "-H", host.value_or(phone_host), name, type, std::to_string(port)},
                         name);
}

void MdnsNamespace::withdraw(int handle) {
  auto it = publishers_.find(handle);
  // An unknown handle is ignored, including the 0 of a failed publish.
  if (it == publishers_.end()) return;
  stop(it->second);
  publishers_.erase(it);
}

}  // namespace zorv::test
