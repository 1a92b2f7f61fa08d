// The HTTPS client of the application: one request at a time over libcurl.
//
// What the client does on its own: HTTPS only, with certificate and host-name
// verification; redirects are never followed (a 3xx reply is an ordinary reply);
// one total time-out per request covering connect, TLS, sending and the whole
// reply; no user agent and no header beyond those of the request; curl's own
// defaults otherwise (its Accept header, the proxy settings of the environment).
// The system's trust store is always used; the build setting ZORV_TLS_CA_BUNDLE
// may name one more CA bundle (test builds trust their loopback peers this way).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::net {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Reply headers in the order received; names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<Header> entries) : entries_(std::move(entries)) {}

  // The first value of `name`, or none.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Header>& entries() const { return entries_; }
  void add(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }
  void clear() { entries_.clear(); }
  // Adds a folded continuation line to the last value.
  void continue_last(std::string_view more) {
    if (entries_.empty()) return;
    entries_.back().value += ' ';
    entries_.back().value += more;
  }

 private:
  std::vector<Header> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;              // absolute https:// address
  std::vector<Header> headers;  // sent as given, nothing added
  std::string body;             // sent when not empty, or always for POST and PUT
  std::chrono::milliseconds timeout{0};  // total time-out of the request; must be above 0
};

// Status line and headers of the final reply (interim 1xx replies are skipped).
struct ResponseHead {
  long status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;  // when the reply announced one
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  bool body_read = true;  // false when a streaming caller stopped after the head
};

enum class ErrorKind {
  invalid_request,  // not an https:// address, zero time-out, bad method or header
  setup,            // the client could not be made or configured
  connect,          // name resolution, proxy, or TCP connection failed
  tls,              // handshake or certificate verification failed
  timeout,          // the total time-out passed
  send,             // the request could not be sent
  receive,          // the reply could not be read or was not HTTP
  aborted,          // a streaming callback asked to stop inside the body
};

struct Error {
  ErrorKind kind = ErrorKind::receive;
  std::string detail;          // curl's description; never holds the request's headers or body
  bool head_received = false;  // the failure came after the reply's status and headers
  std::optional<ResponseHead> head;  // the head, when it was received
};

std::string_view to_string(ErrorKind kind);

// Callbacks of the streaming mode, called on the sending thread.
struct StreamHandlers {
  enum class Next { read_body, stop };
  // Once, when the final reply's head is complete. `stop` ends the request
  // there without reading the body (the result is then a Response with body_read false).
  std::function<Next(const ResponseHead& head)> on_head;
  // For every piece of the body as it arrives; false aborts (ErrorKind::aborted).
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct ClientOptions {
  // An extra CA bundle trusted besides the system's store. Defaults to the build
  // setting; never taken from the environment.
  std::string extra_ca_bundle = default_extra_ca_bundle();
  static std::string default_extra_ca_bundle();
};

class HttpsClient {
 public:
  // Fails only when libcurl cannot be initialised.
  static std::expected<HttpsClient, Error> make(ClientOptions options = {});

  // Sends the request and reads the whole reply.
  std::expected<Response, Error> send(const Request& request) const;
  // Sends the request and hands the reply to the callbacks as it arrives; the
  // result's body stays empty.
  std::expected<Response, Error> stream(const Request& request, const StreamHandlers& handlers) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit HttpsClient(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace zorv::net
