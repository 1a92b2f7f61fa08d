/*
 * Parses, reads and extends absolute URLs through curl's URL API. parse fills a new CURLU handle
 * and hands it to a Url only on success; the getters copy parts out of it and append_query changes
 * it in place. Copying a Url duplicates the handle, so later changes to one do not show in the
 * other. A moved-from Url has no handle and may only be assigned to or destroyed.
 */
#include "net/url.hpp"

#include <curl/curl.h>

namespace zorv::net {

// Sole owner of a CURLU; copying is deleted because two owners would clean up the same handle
// twice.
struct Url::Handle {
  CURLU* url = nullptr;
  explicit Handle(CURLU* u) : url(u) {}
  ~Handle() { curl_url_cleanup(url); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

namespace {

std::string get_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// application/x-www-form-urlencoded: letters, digits and *-._ stay, a space
// becomes '+', every other byte is percent-encoded.
std::string form_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a plain char, a byte above 127 could be negative and index outside digits. For 0xC3 the
    // high half is 12 and the low half 3, giving "%C3".
    const auto byte = static_cast<unsigned char>(ch);
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (keep) {
      out.push_back(ch);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
  }
  return out;
}

}  // namespace

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Url::Url(const Url& other) : handle_(std::make_unique<Handle>(curl_url_dup(other.handle_->url))) {}
Url& Url::operator=(const Url& other) {
  if (this != &other) handle_ = std::make_unique<Handle>(curl_url_dup(other.handle_->url));
  return *this;
}
// The defaulted members stand here because unique_ptr can delete a Handle only where the type is
// complete.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::expected<Url, std::string> Url::parse(std::string_view text) {
  const std::string copy(text);
  // curl reads up to the first NUL, so anything after one would be silently ignored.
  if (copy.find('\0') != std::string::npos) return std::unexpected(std::string("embedded NUL byte"));
  CURLU* url = curl_url();
  if (url == nullptr) return std::unexpected(std::string("out of memory"));
  // Takes ownership before the URL is set, so the error return below frees the handle too.
  auto handle = std::make_unique<Handle>(url);
  // With no flags curl does not guess a scheme, so "example.com/a" is refused.
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return Url(std::move(handle));
}

std::string Url::text() const { return get_part(handle_->url, CURLUPART_URL); }
std::string Url::scheme() const { return get_part(handle_->url, CURLUPART_SCHEME); }
std::string Url::host() const { return get_part(handle_->url, CURLUPART_HOST); }
std::string Url::port() const { return get_part(handle_->url, CURLUPART_PORT); }

// curl puts in the "&" where a query already exists: "a=1" with key "q" and value "x y" becomes
// "a=1&q=x+y". The pair is encoded first so that an "&" or "=" inside a value cannot be read as a
// separator.
bool Url::append_query(std::string_view key, std::string_view value) {
  const std::string pair = form_encode(key) + "=" + form_encode(value);
  return curl_url_set(handle_->url, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY) == CURLUE_OK;
}

}  // namespace zorv::net
