// A local HTTPS server on 127.0.0.1 for tests: answers each request with a
// scripted response, records every request, and can hold, stall or stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace zorv::test {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::chrono::steady_clock::time_point received;

  // First value of a header; names compare without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // target up to '?'
  std::string query() const;  // after '?', or empty
};

struct PeerResponse {
  enum class Mode {
    answer,        // send the response
    never_answer,  // read the request, then send nothing until the peer stops
    head_only,     // send status and headers (with the Content-Length of body), then stall
    hang_up,       // close the connection without a reply
  };
  Mode mode = Mode::answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // false: no Content-Length; the body goes out in `chunks` (or whole) and the
  // connection closes to end it.
  bool content_length = true;
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Wait for HttpsPeer::release() before answering.
  bool hold = false;

  static PeerResponse ok(std::string body = {}, int status = 200);
  static PeerResponse never() {
    PeerResponse r;
    r.mode = Mode::never_answer;
    return r;
  }
};

class HttpsPeer {
 public:
  // Serves with the server certificate of `ca` (default: the shared test authority).
  explicit HttpsPeer(const TestCa& ca = TestCa::shared());
  // Listens on a fixed loopback port (one that a build setting names); throws
  // when the port is taken.
  explicit HttpsPeer(std::uint16_t port, const TestCa& ca = TestCa::shared());
  HttpsPeer(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t port = 0);
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "https://" + authority(); }

  // The response to the next request without its own; once used it is gone.
  void push(PeerResponse response);
  // The response when nothing was pushed (default: 200 with an empty body).
  void set_default(PeerResponse response);
  // Computes each response from its request; takes precedence over push/default.
  void set_handler(std::function<PeerResponse(const PeerRequest&)> handler);
  // Lets every held response (and later ones) go out.
  void release();

  // Every request so far, each recorded before its response goes out (wait
  // with wait_for_reports for one that is not answered).
  std::vector<PeerRequest> requests() const;
  // Number of connections whose TLS handshake failed.
  std::size_t failed_handshakes() const;

 private:
  void accept_loop();
  void serve(int fd);
  PeerResponse next_response(const PeerRequest& request);
  bool wait_stop_or_release(bool need_release);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::deque<PeerResponse> scripted_;
  PeerResponse default_;
  std::function<PeerResponse(const PeerRequest&)> handler_;
  std::vector<PeerRequest> requests_;
  std::size_t failed_handshakes_ = 0;
};

}  // namespace zorv::test
