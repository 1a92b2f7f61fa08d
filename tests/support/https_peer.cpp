/*
 * Runs a TLS server on a loopback port that reads one request per connection, records it and
 * answers as the test arranged. One thread accepts connections and gives each its own worker
 * thread, which takes its answer from the handler or, without one, from the queue and then the
 * default. mutex_ guards the records, the answers, the open sockets and the stop and release
 * flags; changed_ wakes workers that are holding an answer back. Shutdown depends on order: flag
 * and sockets first, then the acceptor, the workers, and the TLS context last.
 */
#include "support/https_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zorv::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal inside b. Only ASCII letters fold, whatever the locale:
  // 'C' is 67, and 67 + 32 is 'c'.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The result points into the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

SSL_CTX* make_context(const std::filesystem::path& cert, const std::filesystem::path& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  // The certificate is loaded first, so that loading a key that does not belong to it fails here.
  // The caller owns the context returned.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the peer's certificate " + cert.string());
  }
  return ctx;
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // The cap of 1 MiB keeps the length within int; 2.5 MiB goes out in three writes. Empty data
    // never reaches SSL_write and counts as success.
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request; false when the connection ends first or the request is malformed.
bool read_request(SSL* ssl, PeerRequest& out) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  // One read may bring the end of the head together with the start of the body, so everything is
  // kept in `data` and the body is cut from it below. The size is checked before each read, so the
  // head can pass 1 MiB by at most one buffer.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1 << 20)) return false;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from 4.
  // With a single space both searches find the same one, and the request is refused.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    if (iequal(name, "Content-Length")) content_length = std::stoull(value);
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = data.substr(head_end + 4);
  while (out.body.size() < content_length) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops what was read past the declared length; a request without Content-Length gets an empty
  // body.
  out.body.resize(content_length);
  out.received = std::chrono::steady_clock::now();
  return true;
}

}  // namespace

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  // The first of several headers with one name wins.
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

// Without a '?', find gives npos and substr keeps the whole target.
std::string PeerRequest::path() const { return target.substr(0, target.find('?')); }

std::string PeerRequest::query() const {
  // Splits at the first '?', so "/a?b=1?c" gives "b=1?c"; "/a" and "/a?" both give an empty query.
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

PeerResponse PeerResponse::ok(std::string body, int status) {
  PeerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpsPeer::HttpsPeer(const TestCa& ca) : HttpsPeer(ca.server_cert, ca.server_key) {}

HttpsPeer::HttpsPeer(std::uint16_t port, const TestCa& ca) : HttpsPeer(ca.server_cert, ca.server_key, port) {}

HttpsPeer::HttpsPeer(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t port) {
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = make_context(cert, key);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (port != 0 && listen_fd_ >= 0) {
    // A fixed port may still hold the previous run's closed connections.
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // With port 0 the system picks a free port at bind, and getsockname writes it into addr for
  // port_ below.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before the cleanup, which may change errno. The destructor does not run when a
    // constructor throws, so the socket and context are released here.
    const int error = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    throw std::runtime_error("cannot listen on 127.0.0.1" + (port != 0 ? ":" + std::to_string(port) : std::string()) +
                             ": " + std::strerror(error));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and the members at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsPeer::~HttpsPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Makes blocked reads and writes in the workers return. A worker unlists and closes its socket
    // under this same lock, so no number here can already belong to another file.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // After this nothing adds to workers_, so it can be walked without the lock, which the workers
  // still need in order to finish.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& worker : workers_) worker.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsPeer::push(PeerResponse response) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(response));
}

void HttpsPeer::set_default(PeerResponse response) {
  std::lock_guard lock(mutex_);
  default_ = std::move(response);
}

void HttpsPeer::set_handler(std::function<PeerResponse(const PeerRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpsPeer::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set: responses held after this go out at once.
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<PeerRequest> HttpsPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsPeer::failed_handshakes() const {
  std::lock_guard lock(mutex_);
  return failed_handshakes_;
}

void HttpsPeer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only after accept4, which may block. Holding it from the check of stopping_ to the
    // worker's start means the destructor finds both the socket and its thread, or neither.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

PeerResponse HttpsPeer::next_response(const PeerRequest& request) {
  std::function<PeerResponse(const PeerRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      // The default is copied and can serve again, while a scripted response is used up.
      if (scripted_.empty()) return default_;
      PeerResponse r = std::move(scripted_.front());
      scripted_.pop_front();
      return r;
    }
    // Copied so that it runs without the lock: it may take long, or call methods of this peer that
    // lock mutex_.
    handler = handler_;
  }
  return handler(request);
}

bool HttpsPeer::wait_stop_or_release(bool need_release) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || (need_release && released_); });
  // Stopping wins when both flags are set, so a held response is not sent during shutdown.
  return !stopping_;
}

void HttpsPeer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  bool clean = false;
  if (SSL_accept(ssl) != 1) {
    std::lock_guard lock(mutex_);
    ++failed_handshakes_;
  } else {
    PeerRequest request;
    if (read_request(ssl, request)) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a client that has its answer can already find
        // its request in requests().
        requests_.push_back(request);
      }
      changed_.notify_all();
      const PeerResponse response = next_response(request);
      bool go = true;
      if (response.hold) go = wait_stop_or_release(true);
      if (go && response.mode == PeerResponse::Mode::never_answer) {
        wait_stop_or_release(false);
      } else if (go && response.mode != PeerResponse::Mode::hang_up) {
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
        // Otherwise the end of the connection marks the end of the body. The length is that of
        // `body`, even when `chunks` are sent in its place.
        if (response.content_length || response.mode == PeerResponse::Mode::head_only) {
          head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        bool ok = write_all(ssl, head);
        if (response.mode == PeerResponse::Mode::head_only) {
          wait_stop_or_release(false);
          ok = false;
        } else if (ok && response.chunks.empty()) {
          ok = write_all(ssl, response.body);
        } else {
          // The chunks are plain pieces of the body, without HTTP chunked framing, and the delay
          // comes before each one, the first included.
          for (const std::string& chunk : response.chunks) {
            if (!ok) break;
            if (response.chunk_delay.count() > 0) {
              std::unique_lock lock(mutex_);
              // Returns true only when stopping; a wake from release() does not cut the delay
              // short.
              if (changed_.wait_for(lock, response.chunk_delay, [&] { return stopping_; })) ok = false;
            }
            ok = ok && write_all(ssl, chunk);
          }
        }
        clean = ok;
      }
    }
  }
  // Only a fully sent response ends with the TLS close message; in the other cases the client sees
  // the connection cut off.
  if (clean) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  {
    std::lock_guard lock(mutex_);
    // SSL_set_fd leaves the socket to its caller, so SSL_free has not closed it. Unlisting and
    // closing under one lock keeps the destructor from shutting down a reused number.
    std::erase(open_fds_, fd);
    ::close(fd);
  }
}

}  // namespace zorv::test
