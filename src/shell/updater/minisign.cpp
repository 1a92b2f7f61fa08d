/*
 * Reads minisign keys and signatures and verifies data against them with libsodium. The Base64
 * variants unwrap an outer layer and pass the file text to the plain parsers, which check lengths
 * before copying into fixed arrays. verify compares key ids, checks the signature over the data
 * and then the global signature over the comment; a version is read from that comment after both
 * have passed.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zorv::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

AppError refusal(std::string_view text) { return AppError::new_("invalid_input", "validation", text, false); }

bool ensure_sodium() {
  // A function-local static is initialised once, even with several threads. sodium_init gives 1
  // when the library was already set up, so 0 and 1 both count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict Base64 (standard alphabet, padded); `ignore` lists characters skipped
// anywhere in the text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  if (!ensure_sodium()) return std::nullopt;
  // Four characters carry three bytes, and the extra 3 cover a partial group: 56 characters get
  // room for 45 bytes and decode to at most 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // With a null end pointer, libsodium fails unless the whole text was consumed, so trailing
  // characters are refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Lines without their line ends; trailing empty lines dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline `end` is npos, and substr takes the rest.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Reads N bytes from `source`; the callers check the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::uint8_t* source) {
  std::copy_n(source, N, target.begin());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) return fail(refusal(message::bad_key));
  const auto raw = decode_base64(lines[1], nullptr);
  // 42 bytes: two algorithm letters, the key id from offset 2 and the key from offset 10. The size
  // test comes first, so both letters exist.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(refusal(message::bad_key));
  }
  PublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  // Line breaks are skipped in this outer layer; the key line inside is decoded without skipping.
  const auto text = decode_base64(base64, "\r\n");
  if (!text) return fail(refusal(message::bad_key));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return fail(refusal(message::bad_signature_file));
  }
  const auto raw = decode_base64(lines[1], nullptr);
  const auto global = decode_base64(lines[3], nullptr);
  if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return fail(refusal(message::bad_signature_file));
  }
  Signature signature;
  // The case of the second letter decides what was signed: 'd' means the data itself, 'D' its
  // BLAKE2b hash.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.algorithm = SignatureAlgorithm::ed25519;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.algorithm = SignatureAlgorithm::ed25519_blake2b;
  } else {
    return fail(refusal(message::bad_signature_file));
  }
  copy_into(signature.key_id, raw->data() + 2);
  copy_into(signature.signature, raw->data() + 10);
  // Stored without the prefix, because verify checks the global signature over the comment text
  // alone.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(signature.global_signature, global->data());
  return signature;
}

Result<Signature> parse_signature_base64(std::string_view base64) {
  const auto text = decode_base64(base64, "\r\n");
  if (!text) return fail(refusal(message::bad_signature_file));
  return parse_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// Splits at tabs and spaces: "file:a version:0.1.5" gives "0.1.5". A missing field, an empty one
// and a repeated one all give nullopt.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  std::optional<std::string> found;
  std::size_t position = 0;
  while (position < trusted_comment.size()) {
    const auto end = trusted_comment.find_first_of("\t ", position);
    const auto token = trusted_comment.substr(position, end == std::string_view::npos ? end : end - position);
    if (token.starts_with(field)) {
      if (found) return std::nullopt;  // two versions: neither is believed
      found = std::string(token.substr(field.size()));
    }
    if (end == std::string_view::npos) break;
    position = end + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data,
                    std::optional<std::string_view> required_version) {
  if (!ensure_sodium()) return fail(AppError::new_("unexpected", "validation", "签名库初始化失败", false));
  // A different key id gets its own message before any signature is computed.
  if (signature.key_id != key.key_id) return fail(refusal(message::other_key));

  int checked = -1;
  if (signature.algorithm == SignatureAlgorithm::ed25519_blake2b) {
    // Hashes to the longest digest, 64 bytes, without a key; the length must match what the signer
    // hashed or the check fails.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (checked != 0) return fail(refusal(message::signature_mismatch));

  // The 64 signature bytes followed by the comment. This ties the comment to this one signature,
  // so it cannot be moved to another release.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return fail(refusal(message::comment_mismatch));
  }

  // Compared as text, so "0.1.5" and "v0.1.5" differ. Without a required version, a comment that
  // states none is accepted.
  if (required_version) {
    const auto stated = signed_version(signature.trusted_comment);
    if (!stated) return fail(refusal(message::version_missing));
    if (*stated != *required_version) return fail(refusal(message::version_mismatch));
  }
  return {};
}

}  // namespace zorv::updater
