// A private mDNS network for tests: a network namespace of the test's own
// (loopback with multicast), a private D-Bus system bus, and Avahi's daemon
// inside the namespace. Services are published on it the way a phone
// announces them; every Avahi client of the test process reaches this daemon,
// because the test's DBUS_SYSTEM_BUS_ADDRESS names the private bus.
//
// Needs root (a network namespace). Set it up once per test program, before
// any Avahi client of the process runs (libdbus reads the bus address once):
//   static MdnsNamespace* world = ...;  if (!world->ready()) GTEST_SKIP() << world->why_not();
// Only the daemon runs in the namespace. The services published carry the
// address of a phone's host, phone_address, which is an address of the
// namespace's own: a test program that has entered it (enter()) reaches it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorv::test {

class MdnsNamespace {
 public:
  // The host the published services point at, and its one address.
  static constexpr const char* phone_host = "zorv-phone.local";
  static constexpr const char* phone_address = "10.77.0.10";

  // `tag` becomes part of the namespace's name ("zorv-<tag>-<pid>").
  explicit MdnsNamespace(const std::string& tag);
  ~MdnsNamespace();
  MdnsNamespace(const MdnsNamespace&) = delete;
  MdnsNamespace& operator=(const MdnsNamespace&) = delete;

  // False when the set-up could not be done; why_not() then says why. A
  // caller that is not root gets a reason to skip; anything else is a fault.
  bool ready() const { return why_not_.empty(); }
  bool skipped() const { return skipped_; }
  const std::string& why_not() const { return why_not_; }

  // unix:path=... of the private system bus with Avahi on it.
  const std::string& bus_address() const { return bus_address_; }
  // Stops Avahi's daemon (clients then find the bus without it) and starts it
  // again; services published meanwhile are lost. A client process reads the
  // bus address once, so "no Avahi" is made this way, not with another bus.
  void stop_avahi();
  bool start_avahi();

  // Announces one service instance until withdraw() or the end. With `host`
  // the service points at that host name (which may have no address at all);
  // otherwise at phone_host. Returns once Avahi has established it, or an
  // empty handle with the test failed.
  int publish(const std::string& name, const std::string& type, int port,
              const std::optional<std::string>& host = std::nullopt);
  // Announces `host` at the IPv4 `address` (any address, also one no phone
  // has), the same way.
  int publish_address(const std::string& host, const std::string& address);
  void withdraw(int handle);

  // The calling thread (and what it starts from then on) joins the network
  // namespace; call it before any other thread is started.
  bool enter() const;

  // Stops (SIGSTOP) or resumes the private bus daemon or Avahi's daemon.
  void pause_bus(bool paused);
  void pause_avahi(bool paused);

  // Replaces Avahi's static service files with `files` (name without the
  // ".service" ending, and the file's text) and has the daemon read them
  // again; true once it has established as many groups (or, with none, has
  // read them again).
  bool set_static_services(const std::map<std::string, std::string>& files);
  // True once Avahi's daemon answers on the bus within 200 ms (a minute at most).
  bool avahi_settled();

 private:
  void set_up(const std::string& tag);
  void fail(std::string why) { why_not_ = std::move(why); }
  int start_publisher(const std::vector<std::string>& argv, const std::string& what);

  TempDir dir_;
  std::string netns_;
  std::string bus_address_;
  std::string previous_bus_;  // the environment's value before, restored at the end
  bool had_previous_bus_ = false;
  bool skipped_ = false;
  std::string why_not_;
  pid_t bus_ = -1;
  pid_t avahi_ = -1;
  std::map<int, pid_t> publishers_;
  int next_handle_ = 1;
};

}  // namespace zorv::test
