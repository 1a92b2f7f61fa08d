/*
 * Checks how public keys and signature files are parsed and how signatures are verified. The
 * fixture tests drive the minisign program: a release is written to disk and signed, the resulting
 * text is parsed, sometimes altered, and then verified against the fixture's configured key. The
 * format tests need no program and feed fixed strings to the parsers. Most refusals are compared
 * with message constants, so a test pins which check refused the input and not merely that
 * something did.
 */
#include "shell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace zorv::updater {
namespace {

// The span points into the string and copies nothing, so the string must stay alive and unchanged
// until `verify` returns.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both key pairs are static because making one starts a process; the tests share them and leave
// them as they are. `key_` is the one verified against, `other_key_` plays the stranger.
class MinisignTest : public ::testing::Test {
 protected:
  // The directory must exist first, since both key folders lie inside it. A failed run of the
  // program throws here, before any test body starts.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    key_ = std::make_unique<test::MinisignKey>(dir_->path() / "key");
    other_key_ = std::make_unique<test::MinisignKey>(dir_->path() / "other");
  }
  // Reverse order of creation: the keys go before the directory holding their files.
  static void TearDownTestSuite() {
    other_key_.reset();
    key_.reset();
    dir_.reset();
  }

  // Writes `content` to a file and returns the signature file text for it.
  static std::string sign(const test::MinisignKey& key, const std::string& content, std::string_view comment,
                          bool legacy = false) {
    // Each call overwrites the same file and signature, so two calls must not overlap. The
    // returned text is a copy and stays valid after the next call.
    const auto file = dir_->path() / "release";
    test::write_file(file, content);
    return key.sign(file, comment, legacy);
  }

  static PublicKey public_key() { return *parse_public_key_base64(key_->public_base64()); }

  static std::unique_ptr<test::TempDir> dir_;
  static std::unique_ptr<test::MinisignKey> key_;
  static std::unique_ptr<test::MinisignKey> other_key_;
};
std::unique_ptr<test::TempDir> MinisignTest::dir_;
std::unique_ptr<test::MinisignKey> MinisignTest::key_;
std::unique_ptr<test::MinisignKey> MinisignTest::other_key_;

// The version inside this text is mere content. The version rule reads the trusted comment, as the
// "another version" case shows: same bytes, different comment, refused.
const std::string release = "#!/bin/sh\necho 0.1.5\n";

TEST_F(MinisignTest, BothAlgorithmsVerifyWithTheStatedVersion) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed25519" : "BLAKE2b-512 prehashed");
    const auto file = sign(*key_, release, "timestamp:1700000000\tfile:zorv-assistant\tversion:0.1.5", legacy);
    // The signature takes the base64 route here, the form in which an update reply carries it; the
    // other fixture tests parse the plain text.
    auto signature = parse_signature_base64(test::base64(file));
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    EXPECT_EQ(signature->algorithm, legacy ? SignatureAlgorithm::ed25519 : SignatureAlgorithm::ed25519_blake2b);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1700000000\tfile:zorv-assistant\tversion:0.1.5");
    EXPECT_TRUE(verify(public_key(), *signature, bytes(release), "0.1.5").has_value());
    // With `std::nullopt` no version is demanded and the signatures alone decide.
    EXPECT_TRUE(verify(public_key(), *signature, bytes(release), std::nullopt).has_value());
  }
}

// `release` is what gets signed in each row, with the key, algorithm and comment given here;
// `data` is then verified against `key_` and version 0.1.5.
struct Refusal {
  const char* name;
  bool legacy;
  const char* comment;
  bool other_key;
  std::string data;            // what is verified in place of the signed release
  std::string_view expected;   // the refusal's message
};

TEST_F(MinisignTest, RefusesEverySignatureThatDoesNotHold) {
  // A row departs from a good signature in one respect, so its message identifies the check. A "v"
  // prefix is not stripped: v0.1.5 does not match 0.1.5. Two version fields count as none, even
  // when they agree.
  const std::vector<Refusal> cases = {
      {"signed by another key", false, "version:0.1.5", true, release, message::other_key},
      {"tampered file, prehashed", false, "version:0.1.5", false, release + " ", message::signature_mismatch},
      {"tampered file, legacy", true, "version:0.1.5", false, "#!/bin/sh\necho 0.1.6\n", message::signature_mismatch},
      {"empty file", false, "version:0.1.5", false, "", message::signature_mismatch},
      {"another version", false, "timestamp:1\tversion:0.1.6", false, release, message::version_mismatch},
      {"version with a prefix", false, "version:v0.1.5", false, release, message::version_mismatch},
      {"no version", false, "timestamp:1\tfile:zorv-assistant", false, release, message::version_missing},
      {"empty version", false, "version:", false, release, message::version_missing},
      {"two versions", false, "version:0.1.5 version:0.1.5", false, release, message::version_missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = sign(c.other_key ? *other_key_ : *key_, release, c.comment, c.legacy);
    const auto signature = parse_signature(file);
    // The parser must accept these signatures, so that the refusal comes from `verify`.
    ASSERT_TRUE(signature.has_value());
    const auto result = verify(public_key(), *signature, bytes(c.data), "0.1.5");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(result.error().code, "invalid_input");
  }
}

TEST_F(MinisignTest, TrustedCommentIsCoveredByTheGlobalSignature) {
  auto file = sign(*key_, release, "timestamp:1\tversion:0.1.4");
  const auto at = file.find("version:0.1.4");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "version:0.1.4". The release bytes and their signature are untouched, so
  // only the global signature can reveal that 0.1.4 became 0.1.5.
  file.replace(at, 13, "version:0.1.5");
  const auto signature = parse_signature(file);
  ASSERT_TRUE(signature.has_value());
  const auto result = verify(public_key(), *signature, bytes(release), "0.1.5");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, message::comment_mismatch);
}

TEST_F(MinisignTest, ForgedKeyIdDoesNotPassForTheConfiguredKey) {
  // A signature by another key, relabelled with the configured key's id.
  auto forged = *parse_signature(sign(*other_key_, release, "version:0.1.5"));
  // With the id copied, the comparison of key ids passes, and the refusal has to come from the
  // signature itself, hence a different message from the "signed by another key" case.
  forged.key_id = public_key().key_id;
  const auto result = verify(public_key(), forged, bytes(release), "0.1.5");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, message::signature_mismatch);
}

TEST_F(MinisignTest, PublicKeyReadsFromTheFileAndItsBase64) {
  const auto from_file = parse_public_key(key_->public_file());
  // This base64 wraps the whole key file, comment line included, and not just the key line.
  const auto from_base64 = parse_public_key_base64(key_->public_base64());
  ASSERT_TRUE(from_file.has_value());
  ASSERT_TRUE(from_base64.has_value());
  EXPECT_EQ(from_file->key, from_base64->key);
  EXPECT_EQ(from_file->key_id, from_base64->key_id);
  // The comment line names the key id as a hexadecimal number (its bytes are little-endian).
  const auto file = key_->public_file();
  const auto at = file.find("public key ");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "public key "; the number runs from there to the end of the first line.
  const auto named = std::stoull(file.substr(at + 11, file.find('\n') - at - 11), nullptr, 16);
  std::uint64_t id = 0;
  // Walking from the last byte to the first makes the last one most significant: bytes 34 12 would
  // give 0x1234.
  for (auto it = from_file->key_id.rbegin(); it != from_file->key_id.rend(); ++it) id = id << 8 | *it;
  EXPECT_EQ(named, id);
}

TEST(MinisignFormat, MalformedKeysAndSignaturesAreRefused) {
  const std::string key_line = "RWRWtrp/m5wqkoLwzhUqkKVQ3Idoj4yEJdTwTtAPXfxkBKgsYFbhqlwt";
  EXPECT_TRUE(parse_public_key("untrusted comment: k\n" + key_line + "\n").has_value());
  EXPECT_TRUE(parse_public_key("untrusted comment: k\r\n" + key_line + "\r\n").has_value());
  // Each text spoils the accepted form in one place. The short key keeps 40 of 56 characters,
  // which is still valid base64 but yields 30 bytes instead of 42, so decoding alone would not
  // catch it.
  const std::vector<std::string> bad_keys = {
      "",
      key_line,                                                    // no comment line
      "comment: k\n" + key_line,                                   // wrong comment prefix
      "untrusted comment: k\n" + key_line + "\nextra\n",           // a third line
      "untrusted comment: k\n" + key_line.substr(0, 40),           // short key
      "untrusted comment: k\nRURWtrp/m5wqkoLwzhUqkKVQ3Idoj4yEJdTwTtAPXfxkBKgsYFbhqlwt",  // "ED" is no key type
      "untrusted comment: k\n" + key_line + "==",                  // bad padding
  };
  for (const auto& text : bad_keys) {
    SCOPED_TRACE(text);
    const auto key = parse_public_key(text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, message::bad_key);
  }
  EXPECT_FALSE(parse_public_key_base64("not base64!").has_value());

  const std::string sig_line =
      "RURWtrp/m5wqkpWCUyPqxRC+8GdHPy1f5LtWpsCQMb0wdVTJjNAWR9B9RmJsaAb6jdZz+PXNDa/kNqRc1BitTrnY8+3Me23BWQ8=";
  const std::string global_line = "7SwRrbuFHLG0BKXwkvqGXGP4I8JG3T8y0PMdq4w5xUzXxAYixg69FJA35wX4SYyXMrRmLcr2NlhnHY0a+t9YCQ==";
  const auto sig_file = [&](std::string_view line1, std::string_view line2, std::string_view line3,
                            std::string_view line4) {
    return std::string(line1) + "\n" + std::string(line2) + "\n" + std::string(line3) + "\n" + std::string(line4) + "\n";
  };
  EXPECT_TRUE(parse_signature(sig_file("untrusted comment: s", sig_line, "trusted comment: t", global_line)).has_value());
  // Cutting four characters removes exactly three bytes and leaves valid base64: the global
  // signature shrinks from 64 bytes to 61, so its length has to be checked. The last text lacks
  // the fourth line.
  const std::vector<std::string> bad_signatures = {
      sig_file("untrusted comment: s", sig_line, "comment: t", global_line),
      sig_file("untrusted: s", sig_line, "trusted comment: t", global_line),
      sig_file("untrusted comment: s", sig_line.substr(4), "trusted comment: t", global_line),
      sig_file("untrusted comment: s", sig_line, "trusted comment: t", global_line.substr(4)),
      sig_file("untrusted comment: s", "RX" + sig_line.substr(2), "trusted comment: t", global_line),
      "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n",
  };
  for (const auto& text : bad_signatures) {
    SCOPED_TRACE(text);
    const auto signature = parse_signature(text);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error().message, message::bad_signature_file);
  }
}

// Fields may be separated by tabs or spaces, and the name must start a field, so "subversion:"
// does not count. With 0.1.5 and 0.1.6 both present neither is chosen.
TEST(MinisignFormat, SignedVersionField) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:zorv-assistant\tversion:0.1.5"), "0.1.5");
  EXPECT_EQ(signed_version("version:1.0.0-rc.1"), "1.0.0-rc.1");
  EXPECT_EQ(signed_version("file:a version:2.0.0 hashed"), "2.0.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:zorv-assistant"), std::nullopt);
  EXPECT_EQ(signed_version("subversion:0.1.5"), std::nullopt);
  EXPECT_EQ(signed_version("version:0.1.5\tversion:0.1.6"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

}  // namespace
}  // namespace zorv::updater
