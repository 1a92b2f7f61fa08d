// Verification of minisign signatures: the public-key file, the signature
// file, and the checks an update release must pass before it is kept.
//
// A public-key file is two lines:
//   untrusted comment: minisign public key 922A9C9B7FBAB656
//   RWRWtrp/m5wqkoLwzhUqkKVQ3Idoj4yEJdTwTtAPXfxkBKgsYFbhqlwt
// the second being Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key.
//
// A signature file is four lines:
//   untrusted comment: signature from minisign secret key
//   RURWtrp/m5wqkpWCUyPqxRC+8G...   (Base64: "Ed" or "ED", key id, 64-byte signature)
//   trusted comment: timestamp:1	file:f	version:0.1.5
//   7SwRrbuFHLG0BKXwkvqGXGP4I8...   (Base64: 64-byte signature over signature + comment)
// "Ed" signs the file itself, "ED" its BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace zorv::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { ed25519, ed25519_blake2b };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::ed25519;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file, and the configured form: Base64 of that text.
Result<PublicKey> parse_public_key(std::string_view file_text);
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The text of a signature file, and the form an update server sends: Base64 of that text.
Result<Signature> parse_signature(std::string_view file_text);
Result<Signature> parse_signature_base64(std::string_view base64);

// The value of the `version:` field of a trusted comment (fields are separated
// by tabs or spaces); none when there is no such field or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Checks the key id, the file signature and the global signature; with
// `required_version`, also that the trusted comment states exactly that version.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data,
                    std::optional<std::string_view> required_version);

// Messages of the refusals, so that callers and tests can tell them apart.
namespace message {
inline constexpr std::string_view bad_key = "更新公钥无效";
inline constexpr std::string_view bad_signature_file = "更新签名格式无效";
inline constexpr std::string_view other_key = "更新签名不是由配置的密钥签发";
inline constexpr std::string_view signature_mismatch = "更新文件签名校验失败";
inline constexpr std::string_view comment_mismatch = "更新签名的可信注释校验失败";
inline constexpr std::string_view version_missing = "更新签名未注明版本";
inline constexpr std::string_view version_mismatch = "更新签名注明的版本与发布版本不符";
}  // namespace message

}  // namespace zorv::updater
