// Absolute URLs: parsing, parts and form-encoded query building (curl's URL API).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zorv::net {

class Url {
 public:
  // Parses an absolute URL with a scheme; the description of the failure otherwise.
  static std::expected<Url, std::string> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // The URL as the parser writes it back.
  std::string text() const;
  std::string scheme() const;
  // The host name or address (an IPv6 address in brackets); empty when there is none.
  std::string host() const;
  // The port as written in the URL; empty when none was given.
  std::string port() const;

  // Appends `key=value`, form-encoded, after any existing query pairs.
  bool append_query(std::string_view key, std::string_view value);

 private:
  struct Handle;
  explicit Url(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace zorv::net
