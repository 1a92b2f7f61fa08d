/*
 * Runs each request as one blocking libcurl transfer and turns its outcome into a Response or an
 * Error. Both send and stream end in perform, which checks the request, makes a fresh easy handle,
 * sets its options, runs it and translates the result code. The curl callbacks run inside that
 * call and share one Transfer on its stack: on_header_line builds the head, then on_body collects
 * the body or passes it on. A callback stops the transfer by returning 0, which curl reports as a
 * write error, so flags in Transfer record which callback asked for it.
 */
#include "net/https_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "build_settings.hpp"
#include "net/url.hpp"
#include "platform/sockets.hpp"

namespace zorv::net {

namespace {

std::string_view trim_http_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The outcome of the single initialisation is kept, so after a failure later callers get false as
// well; there is no second attempt.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

Error make_error(ErrorKind kind, std::string detail) {
  Error error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

// Codes not listed count as receive, for example CURLE_PARTIAL_FILE when the connection ends
// inside the body. A stop asked for by on_chunk never gets here, because perform recognises it
// first.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorKind::tls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return ErrorKind::send;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::invalid_request;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return ErrorKind::setup;
    default:
      return ErrorKind::receive;
  }
}

// What the callbacks of one transfer share.
struct Transfer {
  // Borrowed from perform, which owns the handle; on_header_line needs it to ask for the status
  // and length.
  CURL* curl = nullptr;
  const StreamHandlers* handlers = nullptr;  // null: collect the body
  ResponseHead head;
  bool head_complete = false;
  // Both this flag and aborted go with CURLE_WRITE_ERROR, but perform makes a normal Response of
  // this one and an Error of the other.
  bool stopped_at_head = false;
  bool aborted = false;
  std::string body;
};

// Called by curl for each header line, including the status line and the blank line that ends a
// head. The data has no terminating NUL, hence the view with a length. Returning anything but the
// full byte count makes curl fail the transfer.
extern "C" size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (t.head_complete) return total;  // trailers are not kept
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier interim reply's headers are dropped.
    t.head.headers.clear();
    return total;
  }
  const std::string_view content = trim_http_space(line);
  if (content.empty()) {
    // A blank line ends a head, but not always the final one. With a 103 followed by a 200, the
    // first blank line clears the 103's headers and leaves head_complete false, so on_head runs
    // once, with status 200.
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      t.head.headers.clear();
      return total;
    }
    t.head.status = status;
    // curl gives -1 when the reply announced no length, and content_length then stays empty; an
    // announced 0 is kept as 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      t.head.content_length = static_cast<std::uint64_t>(length);
    }
    // Set before on_head runs, because perform demands a complete head even when the callback
    // answers stop.
    t.head_complete = true;
    if (t.handlers != nullptr && t.handlers->on_head) {
      if (t.handlers->on_head(t.head) == StreamHandlers::Next::stop) {
        t.stopped_at_head = true;
        return 0;
      }
    }
    return total;
  }
  // Tests the raw line, since content has already lost its leading space. front() is valid here
  // because blank lines have returned above.
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous value.
    t.head.headers.continue_last(content);
    return total;
  }
  const auto colon = line.find(':');
  // A line without a colon is ignored, and the full count is returned so that the transfer goes
  // on.
  if (colon == std::string_view::npos) return total;
  t.head.headers.add(std::string(trim_http_space(line.substr(0, colon))),
                     std::string(trim_http_space(line.substr(colon + 1))));
  return total;
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  // In streaming mode the body is never stored; without an on_chunk callback it is read and
  // dropped.
  if (t.handlers != nullptr) {
    if (t.handlers->on_chunk && !t.handlers->on_chunk(std::string_view(data, total))) {
      t.aborted = true;
      return 0;
    }
    return total;
  }
  t.body.append(data, total);
  return total;
}

// curl's sockets are opened uninherited, so that no program this one starts
// holds a connection of it.
extern "C" curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return zorv::platform::open_uninherited_socket(address->family, address->socktype, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Accepts the visible ASCII characters 33 to 126 except the separators listed. The unsigned cast
// keeps bytes above 127 from turning negative: 0xC3 is compared as 195 and refused.
bool token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 32 || b >= 127) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

std::expected<void, Error> check_request(const Request& request) {
  // curl reads a time-out of 0 as no limit at all, so it must not get through.
  if (request.timeout.count() <= 0) {
    return std::unexpected(make_error(ErrorKind::invalid_request, "the time-out must be above zero"));
  }
  if (request.method.empty() || !std::ranges::all_of(request.method, token_char)) {
    return std::unexpected(make_error(ErrorKind::invalid_request, "invalid method"));
  }
  auto url = Url::parse(request.url);
  if (!url || !text::equal_ignoring_ascii_case(url->scheme(), "https")) {
    return std::unexpected(make_error(ErrorKind::invalid_request, "not an https address"));
  }
  for (const Header& h : request.headers) {
    const bool name_ok = !h.name.empty() && std::ranges::all_of(h.name, token_char);
    // A CR or LF in a value could start another header line, and a NUL would cut the line short at
    // c_str(). The explicit length 3 is needed because a view made from the bare literal would end
    // before the NUL.
    const bool value_ok = h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!name_ok || !value_ok) return std::unexpected(make_error(ErrorKind::invalid_request, "invalid header"));
  }
  return {};
}

// A null handlers pointer means the body is collected in the Response; otherwise it goes to the
// callbacks. The call blocks until the transfer ends, so the pointers given to curl need to last
// only that long.
std::expected<Response, Error> perform(const ClientOptions& options, const Request& request,
                                       const StreamHandlers* handlers) {
  if (auto ok = check_request(request); !ok) return std::unexpected(ok.error());
  if (!global_init()) return std::unexpected(make_error(ErrorKind::setup, "libcurl could not be initialised"));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(make_error(ErrorKind::setup, "libcurl handle could not be made"));
  CURL* c = easy.get();

  Transfer t;
  t.curl = c;
  t.handlers = handlers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_line = [&list](const std::string& line) {
    // A failed append returns null and leaves the old list intact, still owned by list. On success
    // the result is usually the same head pointer, so ownership is released before the reset; a
    // plain reset would free the list just extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(next);
    return true;
  };
  bool has_content_type = false;
  bool lines_ok = true;
  for (const Header& h : request.headers) {
    if (text::equal_ignoring_ascii_case(h.name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    lines_ok = lines_ok && add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl would add a form content type to bodies that name none, and an Expect
  // header to large ones; the request carries only the headers it was given.
  if (!has_content_type) lines_ok = lines_ok && add_line("Content-Type:");
  // A name and colon with nothing after them tell curl to leave out a header it would add itself.
  lines_ok = lines_ok && add_line("Expect:");
  if (!lines_ok) return std::unexpected(make_error(ErrorKind::setup, "out of memory"));

  const std::string extra_ca = options.extra_ca_bundle;
  bool set_ok = true;
  // Remembers any refusal, so that the one check before the transfer is enough and nothing is sent
  // with, say, a verification option missing.
  auto opt = [&set_ok](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  opt(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer));
  opt(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks only that
  // its chain is trusted.
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  // Behind a proxy, the reply to CONNECT would otherwise reach on_header_line, which could take it
  // for the head of the real reply.
  opt(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (!extra_ca.empty()) {
    // The system's certificate folder stays in force beside this bundle.
    opt(curl_easy_setopt(c, CURLOPT_CAINFO, extra_ca.c_str()));
  }
  opt(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
  opt(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line));
  opt(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));

  const std::string& method = request.method;
  // POST and PUT count as having a body even when it is empty. Without POSTFIELDS, curl would try
  // to read a POST body through its read callback, by default from standard input.
  const bool send_body = !request.body.empty() || method == "POST" || method == "PUT";
  if (method == "GET") {
    opt(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    opt(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else if (method == "POST") {
    opt(curl_easy_setopt(c, CURLOPT_POST, 1L));
  } else {
    // This changes only the method word; for a PUT, the POSTFIELDS below supply the body.
    opt(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (send_body && method != "HEAD") {
    // The explicit size lets a body contain NUL bytes, as curl would otherwise measure it with
    // strlen. curl does not copy POSTFIELDS, so request.body must stay unchanged until the
    // transfer ends.
    opt(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    opt(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()));
  }
  if (!set_ok) return std::unexpected(make_error(ErrorKind::setup, "libcurl option refused"));

  const CURLcode rc = curl_easy_perform(c);
  // A stop at the head is a success for the caller, although curl calls it a write error.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_at_head)) {
    if (!t.head_complete) return std::unexpected(make_error(ErrorKind::receive, "no reply head"));
    Response response;
    response.status = t.head.status;
    response.headers = std::move(t.head.headers);
    response.body = std::move(t.body);
    response.body_read = !t.stopped_at_head;
    return response;
  }
  Error error;
  // The aborted flag is looked at first, since classify would file a write error under receive.
  error.kind = (rc == CURLE_WRITE_ERROR && t.aborted) ? ErrorKind::aborted : classify(rc);
  // The buffer starts zeroed, so an empty first character means curl wrote no details and its
  // general text for the code is used.
  error.detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  // A time-out inside the body, for instance, yields kind timeout together with the status and
  // headers already received; the partial body is dropped.
  error.head_received = t.head_complete;
  if (t.head_complete) error.head = std::move(t.head);
  return std::unexpected(std::move(error));
}

}  // namespace

// The view points into this object's entries and is valid only while they are unchanged. A header
// present with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const Header& h : entries_) {
    if (text::equal_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Values are not split at commas: one "a, b" line is one element. The views depend on the entries
// as in first().
std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : entries_) {
    if (text::equal_ignoring_ascii_case(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_request: return "invalid_request";
    case ErrorKind::setup: return "setup";
    case ErrorKind::connect: return "connect";
    case ErrorKind::tls: return "tls";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::send: return "send";
    case ErrorKind::receive: return "receive";
    case ErrorKind::aborted: return "aborted";
  }
  // Reached only by a value outside the enumerators.
  return "receive";
}

std::string ClientOptions::default_extra_ca_bundle() { return build::tls_ca_bundle; }

std::expected<HttpsClient, Error> HttpsClient::make(ClientOptions options) {
  // Reports a libcurl failure when the client is made; perform asks again, which costs little
  // after the first call.
  if (!global_init()) return std::unexpected(make_error(ErrorKind::setup, "libcurl could not be initialised"));
  return HttpsClient(std::move(options));
}

std::expected<Response, Error> HttpsClient::send(const Request& request) const {
  return perform(options_, request, nullptr);
}

std::expected<Response, Error> HttpsClient::stream(const Request& request, const StreamHandlers& handlers) const {
  return perform(options_, request, &handlers);
}

}  // namespace zorv::net
