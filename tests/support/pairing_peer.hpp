// The phone's side of wireless-debugging pairing (tests/pairing-peer) as a
// child of the test, and the real adb the build puts beside the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

// The adb beside the test build's program (build/platform-tools/adb).
std::filesystem::path built_adb_path();

// Copies the built adb into dir/platform-tools and points every adb this process
// starts at a server of its own: a free port, and a fresh HOME (dir/home) for its
// keys. Returns the copy's path.
std::filesystem::path own_adb_copy(const std::filesystem::path& dir);

class PairingPeer {
 public:
  enum class Mode { normal, drop, silent };

  // Starts the peer on a free port of `host` (loopback unless told); throws
  // when it does not come up.
  PairingPeer(const std::string& code, const std::string& guid, Mode mode = Mode::normal,
              const std::string& host = "127.0.0.1");
  ~PairingPeer();  // ends and reaps it
  PairingPeer(const PairingPeer&) = delete;
  PairingPeer& operator=(const PairingPeer&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // The peer's report of each connection so far ("paired code=…", "wrong code",
  // "dropped", "silent", "failed: …"), in order. The peer writes each one once
  // it is done with the connection (the dropping peer after adb has already
  // failed), so after an action read them through test::wait_for_reports.
  std::vector<std::string> reports();

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string host_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace zorv::test
