// A certificate authority for the tests' local HTTPS peers, made with the
// openssl tool, and server certificates issued by it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::test {

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;      // PEM; the bundle a client trusts
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;  // for IP 127.0.0.1 and DNS localhost
  std::filesystem::path server_key;

  // The authority the test build trusts: made once at the path of the build
  // setting ZORV_TLS_CA_BUNDLE (else <build>/test-ca/ca.pem) and reused by every
  // test program of the build; safe when several programs start together.
  static const TestCa& shared();

  // A new authority with its server certificate in `dir` (created), e.g. one
  // that no client trusts.
  static TestCa create(const std::filesystem::path& dir, const std::string& ca_file_name = "ca.pem");

  // Issues another server certificate from this authority for the given
  // subject-alternative names ("IP:127.0.0.1", "DNS:example.invalid"); writes
  // <stem>.pem and <stem>.key in dir and returns {cert, key}.
  std::pair<std::filesystem::path, std::filesystem::path> issue(const std::string& stem,
                                                                const std::vector<std::string>& names) const;
};

}  // namespace zorv::test
