/*
 * Builds a test certificate authority and server certificates by running the openssl tool through
 * the shell. Both ways to an authority start from one path layout: create fills a folder
 * unconditionally, while shared first looks for a finished set and otherwise builds one beside the
 * target and renames it in. A server certificate takes two steps, a signing request with a new key
 * and then signing with the authority's key, so the authority's files must exist first. A failing
 * openssl step surfaces as an exception.
 */
#include "support/test_ca.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "support/shell.hpp"

#ifndef ZORV_TEST_CA_BUNDLE
#define ZORV_TEST_CA_BUNDLE ""
#endif

namespace zorv::test {

namespace {

void run(const std::string& command) {
  const std::string line = command + " >/dev/null 2>&1";
  // The tool's output is discarded, so the exception's command text is what a maintainer has to
  // rerun by hand.
  if (std::system(line.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

const char* const ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

std::string serial() {
  std::random_device rd;
  // Widening before the shift keeps the high bits: two 32-bit draws give a number below 2^52.
  return std::to_string((static_cast<unsigned long long>(rd()) << 20) ^ rd());
}

void issue_into(const TestCa& ca, const std::filesystem::path& cert, const std::filesystem::path& key,
                const std::vector<std::string>& names) {
  const auto csr = cert.parent_path() / (cert.stem().string() + ".csr");
  const auto ext = cert.parent_path() / (cert.stem().string() + ".ext");
  {
    // The block closes the stream, which flushes the extensions to disk before openssl reads them.
    std::ofstream out(ext);
    out << "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) out << (i ? "," : "") << names[i];
    out << "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req " + std::string(ec_key) + " -keyout " + shell_quote(key.string()) + " -out " + shell_quote(csr.string()) +
      " -subj '/CN=zorv test peer'");
  run("openssl x509 -req -in " + shell_quote(csr.string()) + " -CA " + shell_quote(ca.ca_cert.string()) + " -CAkey " + shell_quote(ca.ca_key.string()) +
      " -set_serial " + serial() + " -days 3650 -out " + shell_quote(cert.string()) + " -extfile " + shell_quote(ext.string()));
  std::error_code ec;
  std::filesystem::remove(csr, ec);
  std::filesystem::remove(ext, ec);
}

TestCa layout(const std::filesystem::path& dir, const std::string& ca_file_name) {
  TestCa ca;
  ca.dir = dir;
  ca.ca_cert = dir / ca_file_name;
  ca.ca_key = dir / "ca.key";
  ca.server_cert = dir / "server.pem";
  ca.server_key = dir / "server.key";
  return ca;
}

bool complete(const TestCa& ca) {
  for (const auto& p : {ca.ca_cert, ca.ca_key, ca.server_cert, ca.server_key}) {
    std::error_code ec;
    // An empty file counts as missing, since an interrupted run can leave one.
    if (!std::filesystem::is_regular_file(p, ec) || std::filesystem::file_size(p, ec) == 0) return false;
  }
  return true;
}

}  // namespace

TestCa TestCa::create(const std::filesystem::path& dir, const std::string& ca_file_name) {
  std::filesystem::create_directories(dir);
  TestCa ca = layout(dir, ca_file_name);
  run("openssl req -x509 " + std::string(ec_key) + " -keyout " + shell_quote(ca.ca_key.string()) + " -out " + shell_quote(ca.ca_cert.string()) +
      " -days 3650 -subj '/CN=zorv test authority' -addext 'basicConstraints=critical,CA:TRUE'" +
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  issue_into(ca, ca.server_cert, ca.server_key, {"IP:127.0.0.1", "DNS:localhost"});
  return ca;
}

std::pair<std::filesystem::path, std::filesystem::path> TestCa::issue(const std::string& stem,
                                                                      const std::vector<std::string>& names) const {
  const auto cert = dir / (stem + ".pem");
  const auto key = dir / (stem + ".key");
  issue_into(*this, cert, key, names);
  return {cert, key};
}

const TestCa& TestCa::shared() {
  static const TestCa instance = [] {
    std::filesystem::path bundle = ZORV_TEST_CA_BUNDLE;
    if (bundle.empty()) bundle = std::filesystem::path(ZORV_BUILD_DIR) / "test-ca" / "ca.pem";
    const auto dir = bundle.parent_path();
    const std::string name = bundle.filename().string();
    TestCa ca = layout(dir, name);
    if (complete(ca)) return ca;
    // Made aside and moved into place whole, so that programs starting at the
    // same moment see either nothing or a finished authority.
    std::filesystem::create_directories(dir.parent_path());
    const auto scratch = dir.parent_path() / (dir.filename().string() + ".tmp-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    // The returned paths point into the scratch folder and are dropped; ca already names the final
    // ones.
    create(scratch, name);
    std::filesystem::remove(dir, ec);  // only an empty leftover folder goes
    // Renaming onto a non-empty folder fails, so when another program got there first its
    // authority stays and this one is discarded.
    if (std::rename(scratch.c_str(), dir.c_str()) != 0) std::filesystem::remove_all(scratch, ec);
    // Judges the outcome by the files, whoever made them; a non-empty but incomplete folder is
    // neither cleared nor replaced and ends here.
    if (!complete(ca)) throw std::runtime_error("test authority missing at " + dir.string());
    return ca;
  }();
  return instance;
}

}  // namespace zorv::test
