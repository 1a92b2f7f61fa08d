// Keys and signatures made by the real minisign program, for the tests.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace zorv::test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// A key pair without a password, in its own folder.
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& folder) : public_(folder / "key.pub"), secret_(folder / "key.sec") {
    std::filesystem::create_directories(folder);
    run_or_throw(std::string(ZORV_MINISIGN_PROGRAM) + " -G -W -f -p '" + public_.string() + "' -s '" +
                 secret_.string() + "'");
  }

  // A key pair that exists already.
  static MinisignKey existing(std::filesystem::path public_file, std::filesystem::path secret_file) {
    return MinisignKey(std::move(public_file), std::move(secret_file));
  }

  std::string public_file() const { return read_file(public_); }
  std::string public_base64() const { return base64(public_file()); }

  // Signs `file` and returns the signature file's text. `trusted_comment` must
  // not hold a single quote.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const {
    const auto signature = file.string() + ".minisig";
    run_or_throw(std::string(ZORV_MINISIGN_PROGRAM) + " -S " + (legacy ? "-l " : "") + "-s '" + secret_.string() +
                 "' -m '" + file.string() + "' -x '" + signature + "' -t '" + std::string(trusted_comment) + "'");
    return read_file(signature);
  }

 private:
  MinisignKey(std::filesystem::path public_file, std::filesystem::path secret_file)
      : public_(std::move(public_file)), secret_(std::move(secret_file)) {}
  std::filesystem::path public_;
  std::filesystem::path secret_;
};

}  // namespace zorv::test
