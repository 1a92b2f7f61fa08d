// The update road's pieces shared by the window tests that update a program:
// a signed build of version 0.1.5 served on the test build's update endpoint
// (a fixed loopback port), and the page's steps from the check to the install.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {

inline constexpr const char* release_version = "0.1.5";
inline constexpr const char* release_file_path = "/files/zorv-assistant-0.1.5";

// The path of the update check that a program of `version` sends.
std::string check_path(std::string_view version);

// The release: a second build of the program reporting 0.1.5, signed with the
// test build's update key. Made once per test program; `skip` says why there
// is none on a build without a test key or loopback endpoint.
struct SignedRelease {
  std::string skip;
  std::string failure;
  std::uint16_t port = 0;  // the update endpoint's loopback port
  std::string bytes;
  std::string signature;  // the .minisig file
};
const SignedRelease& signed_release();

class Relay;

// Offers the release to this build's version on the update endpoint's port
// (204 to any other version) and serves its file.
class ReleaseServer {
 public:
  explicit ReleaseServer(const SignedRelease& release);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  bool listening() const;
  std::vector<test::PeerRequest> requests_to(const std::string& path) const;

 private:
  test::HttpsPeer peer_;
  std::unique_ptr<Relay> relay_;
};

// Checks, downloads with progress, takes the update lock (a device action is
// then refused with `busy`) and installs, asserting each step; the program
// file `program` is then the release.
void check_download_lock_install(Session& session, const ReleaseServer& server, const std::string& release,
                                 const std::filesystem::path& program);

// Asks the program to restart, ignoring an answer lost with the page.
void request_restart(Session& session);

// After a restart: the same process `pid`, from the file `program`, answering
// as 0.1.5 through a session attached at `inspector`, which is handed to
// `attached` when given (ending that session ends the program).
void expect_back_as_new_version(const RunDirs& dirs, const ReleaseServer& server, pid_t pid,
                                const std::filesystem::path& program, const std::string& release,
                                const std::string& inspector, std::unique_ptr<Session>* attached = nullptr);

// How often the journal of `dirs` holds `operation`.
std::size_t journal_count(const RunDirs& dirs, const std::string& operation);

using test::eventually;

}  // namespace zorv::window_test
