/*
 * Runs the updater end to end against a local HTTPS peer: check, download, verify and install.
 * `offer` signs a release and builds the JSON reply, and `serve` or a queued response makes the
 * peer give it out. A successful check yields a record, or null when there is nothing newer;
 * `download` fills that record once the signature holds, and `install` writes its data over the
 * configured executable. The peer keeps the requests it received, which lets tests confirm what
 * was sent, or that nothing was.
 */
#include "shell/updater/updater.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <numeric>

#include "minisign_tool.hpp"
#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"

namespace zorv::updater {
namespace {

using namespace std::chrono_literals;

// The endpoint template of `settings()` as expanded for this platform and current version 0.1.4,
// without the query. It has to change together with the template, as one handler below also tells
// checks from downloads by it.
constexpr const char* check_path = "/api/v1/updates/assistant/linux/x86_64/0.1.4";

// An update server on a local HTTPS peer, with a signing key and a release.
class UpdaterTest : public ::testing::Test {
 protected:
  // The keys are built inside `dir_`, so `dir_` must stay declared before them: members are
  // initialised in declaration order.
  UpdaterTest() : key_(dir_ / "key"), other_key_(dir_ / "other") {}

  // Returns a fresh value each time, so a test can alter one field before making its updater.
  Settings settings() const {
    Settings s;
    s.endpoints = {peer_.origin() + "/api/v1/updates/assistant/{{target}}/{{arch}}/{{current_version}}?channel=official"};
    s.pubkey = key_.public_base64();
    s.current_version = "0.1.4";
    // Lies in the temporary directory, so installing never touches a real program.
    s.executable = dir_ / "bin" / "zorv-assistant";
    // The peer's certificate comes from the tests' own authority, which the client trusts only
    // through this bundle.
    s.client.extra_ca_bundle = test::TestCa::shared().ca_cert.string();
    return s;
  }

  // ASSERT macros need a function returning void, so a failed `make` is recorded as a test failure
  // and null is returned.
  std::shared_ptr<Updater> updater(Settings s) {
    auto made = Updater::make(std::move(s));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return made ? *made : nullptr;
  }
  std::shared_ptr<Updater> updater() { return updater(settings()); }

  // Signs `release` and returns the check reply offering it as `version`.
  nlohmann::json offer(const std::string& release, const std::string& version, const std::string& comment,
                       const test::MinisignKey* by = nullptr, bool legacy = false) {
    // `version` and `comment` are independent, so a test can offer 0.1.5 under a signature that
    // states 0.1.6. A null `by` means the configured key signs.
    test::write_file(dir_ / "release", release);
    const auto signature = (by ? *by : key_).sign(dir_ / "release", comment, legacy);
    return {{"version", version},
            {"notes", "修复了一些问题"},
            {"pub_date", "2026-12-01T08:00:00Z"},
            {"url", peer_.origin() + "/files/zorv-assistant"},
            {"signature", test::base64(signature)}};
  }

  // The peer answers checks with `reply` and downloads with `release`.
  void serve(const nlohmann::json& reply, const std::string& release, bool with_length = true) {
    // Captured by value, because the handler runs after `serve` has returned.
    peer_.set_handler([reply, release, with_length](const test::PeerRequest& request) {
      if (request.path() == "/files/zorv-assistant") {
        auto response = test::PeerResponse::ok(release);
        if (!with_length) {
          response.content_length = false;
          // Pieces of 1000 bytes: the 300005 bytes of `release_` make 301 pieces, the last of 5
          // bytes.
          for (std::size_t at = 0; at < release.size(); at += 1000) response.chunks.push_back(release.substr(at, 1000));
        }
        return response;
      }
      // Any path other than the download gets the check reply.
      return test::PeerResponse::ok(reply.dump());
    });
  }

  std::vector<net::Header> page_headers() const {
    return {{"X-Installation-ID", "3f0c7a52-6d1e-4b8a-9a55-0c2f1e9d7b41"}, {"Accept-Language", "zh-CN"}};
  }

  test::TempDir dir_;
  test::MinisignKey key_;
  test::MinisignKey other_key_;
  test::HttpsPeer peer_;
  const std::string release_ = std::string(300000, 'r') + "0.1.5";
};

TEST_F(UpdaterTest, CheckFindsANewerReleaseAndSendsThePageHeaders) {
  const auto reply = offer(release_, "0.1.5", "timestamp:1\tversion:0.1.5");
  serve(reply, release_);
  auto up = updater();
  auto headers = page_headers();
  headers.push_back({"accept-language", "en-US"});  // replaces the earlier one of the same name
  const auto found = up->check(headers, 15000ms);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  // Two layers: the outer result tells whether the check worked, the inner pointer whether there
  // is an update.
  ASSERT_TRUE(*found != nullptr);
  const auto& info = (*found)->info();
  EXPECT_EQ(info.current_version, "0.1.4");
  EXPECT_EQ(info.version, "0.1.5");
  EXPECT_EQ(info.date, "2026-12-01T08:00:00Z");
  EXPECT_EQ(info.notes, "修复了一些问题");
  // The reply is kept whole, beside the fields read from it.
  EXPECT_EQ(info.raw, reply);
  // The caller supplies the `rid`. In this form the notes are named `body` and the whole reply
  // `raw_json`.
  const auto json = info.to_json(7);
  EXPECT_EQ(json, (nlohmann::json{{"rid", 7}, {"current_version", "0.1.4"}, {"version", "0.1.5"},
                                   {"date", "2026-12-01T08:00:00Z"}, {"body", "修复了一些问题"}, {"raw_json", reply}}));

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path(), check_path);
  EXPECT_EQ(requests[0].query(), "channel=official");
  EXPECT_EQ(requests[0].header("x-installation-id"), "3f0c7a52-6d1e-4b8a-9a55-0c2f1e9d7b41");
  EXPECT_EQ(requests[0].header("Accept-Language"), "en-US");
  // Looking up one value would not reveal a duplicate, so the received list is counted: the
  // replaced "zh-CN" must not travel along with "en-US".
  std::size_t languages = 0;
  for (const auto& [name, value] : requests[0].headers) languages += name == "accept-language" || name == "Accept-Language";
  EXPECT_EQ(languages, 1u);

  // The record keeps the headers it was checked with.
  EXPECT_EQ((*found)->headers(), (std::vector<net::Header>{{"X-Installation-ID", "3f0c7a52-6d1e-4b8a-9a55-0c2f1e9d7b41"},
                                                            {"accept-language", "en-US"}}));
}

TEST_F(UpdaterTest, NoUpdateForNoContentAndForOlderOrEqualOffers) {
  auto up = updater();
  peer_.push(test::PeerResponse::ok("", 204));
  // Equal and older versions are no error, just as the 204 is none: the result holds a value, and
  // the pointer in it is null. The queued replies answer the three checks below in turn.
  peer_.push(test::PeerResponse::ok(offer(release_, "0.1.4", "version:0.1.4").dump()));
  peer_.push(test::PeerResponse::ok(offer(release_, "0.1.3", "version:0.1.3").dump()));
  for (int i = 0; i < 3; ++i) {
    const auto found = up->check(page_headers(), 15000ms);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_FALSE(*found != nullptr);
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  // An endpoint that is not HTTPS is refused before anything is sent.
  auto plain = settings();
  plain.endpoints = {"http://" + peer_.authority() + "/api/{{current_version}}"};
  // `make` accepts the plain endpoint; the refusal comes from `check`.
  const auto insecure = updater(plain)->check(page_headers(), 15000ms);
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(insecure.error().code, "invalid_input");
  // Only meaningful this early, before a later step reaches this peer.
  EXPECT_TRUE(peer_.requests().empty());

  // A server certificate from an authority the client does not trust.
  {
    test::TempDir other_dir;
    // This authority is not in the client's bundle, so the certificate chain leads nowhere it
    // trusts.
    const auto other_ca = test::TestCa::create(other_dir.path());
    test::HttpsPeer stranger(other_ca);
    // A 204 would count as a successful check, so a client that accepted the certificate would
    // fail the assertion below.
    stranger.set_default(test::PeerResponse::ok("", 204));
    auto s = settings();
    s.endpoints = {stranger.origin() + "/api/{{current_version}}"};
    const auto untrusted = updater(s)->check(page_headers(), 15000ms);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().message, "无法与更新服务器建立可信连接");
    // The handshake fails before the request is written, so the page's headers never reach the
    // stranger.
    EXPECT_TRUE(stranger.requests().empty());
  }

  // A certificate from the trusted authority, but for another host name.
  {
    // The process id keeps the certificate's name distinct between test processes.
    const auto [cert, key] =
        test::TestCa::shared().issue("updater-wrong-name-" + std::to_string(::getpid()), {"DNS:example.invalid"});
    test::HttpsPeer misnamed(cert, key);
    // Removed now and not at the end, since a failing assertion leaves the test early.
    std::filesystem::remove(cert);
    std::filesystem::remove(key);
    misnamed.set_default(test::PeerResponse::ok("", 204));
    auto s = settings();
    s.endpoints = {misnamed.origin() + "/api/{{current_version}}"};
    const auto wrong_host = updater(s)->check(page_headers(), 15000ms);
    ASSERT_FALSE(wrong_host.has_value());
    // The same message as for an unknown authority; the user is not told which of the two it was.
    EXPECT_EQ(wrong_host.error().message, "无法与更新服务器建立可信连接");
    EXPECT_TRUE(misnamed.requests().empty());
  }

  // A server that does not answer within the limit.
  peer_.push(test::PeerResponse::never());
  const auto start = std::chrono::steady_clock::now();
  const auto late = updater()->check(page_headers(), 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "更新服务器未在时限内答复");
  // Far above the 300 ms limit to allow for a slow machine, yet low enough to show that the limit
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // An error status and an unreadable reply.
  peer_.push(test::PeerResponse::ok("{}", 500));
  // Valid JSON, but with only a version: there is no address or signature to download by.
  peer_.push(test::PeerResponse::ok("{\"version\":\"0.1.5\"}"));
  EXPECT_FALSE(updater()->check(page_headers(), 15000ms).has_value());
  EXPECT_FALSE(updater()->check(page_headers(), 15000ms).has_value());

  // A download address that is not HTTPS makes the reply malformed.
  auto reply = offer(release_, "0.1.5", "version:0.1.5");
  reply["url"] = "http://" + peer_.authority() + "/files/zorv-assistant";
  peer_.push(test::PeerResponse::ok(reply.dump()));
  // Refused at the check already, so no record with such an address reaches `download`.
  EXPECT_FALSE(updater()->check(page_headers(), 15000ms).has_value());

  // Header names and values that could not be sent as given.
  EXPECT_FALSE(updater()->check({{"X-Bad Name", "v"}}, 15000ms).has_value());
  // The line break would end this header and let the rest pass as a header of its own.
  EXPECT_FALSE(updater()->check({{"X-Installation-ID", "a\r\nInjected: 1"}}, 15000ms).has_value());
}

TEST_F(UpdaterTest, DownloadReportsProgressVerifiesAndInstalls) {
  // Both passes share the fixture, so the peer's request list grows across them; the download is
  // therefore looked for at its end.
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "announced length" : "no length");
    serve(offer(release_, "0.1.5", "timestamp:1\tversion:0.1.5"), release_, with_length);
    auto up = updater();
    const auto found = up->check(page_headers(), 15000ms);
    ASSERT_TRUE(found.has_value() && *found != nullptr);
    auto& record = **found;

    std::vector<DownloadEvent> events;
    const auto downloaded = up->download(record, [&](const DownloadEvent& e) { events.push_back(e); }, 120000ms);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;

    // At least the start, one piece and the finish.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length,
              with_length ? std::optional<std::uint64_t>(release_.size()) : std::nullopt);
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
    std::uint64_t total = 0;
    // Skips the first and last events. The lengths are per piece, not running totals, so they must
    // add up to the 300005 bytes.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::progress);
      EXPECT_GT(events[i].chunk_length, 0u);
      total += events[i].chunk_length;
    }
    EXPECT_EQ(total, release_.size());
    // An unknown length is sent as an explicit null, not left out.
    EXPECT_EQ(events.front().to_json(), (with_length ? nlohmann::json{{"event", "started"}, {"content_length", release_.size()}}
                                                     : nlohmann::json{{"event", "started"}, {"content_length", nullptr}}));

    // The download carries the check's headers.
    const auto requests = peer_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path(), "/files/zorv-assistant");
    EXPECT_EQ(requests.back().header("X-Installation-ID"), "3f0c7a52-6d1e-4b8a-9a55-0c2f1e9d7b41");
    EXPECT_EQ(requests.back().header("Accept-Language"), "zh-CN");

    // Puts a file in place first, so that `install` has to replace a program and not merely create
    // one.
    test::write_file(up->settings().executable, "old program");
    ASSERT_TRUE(up->install(record).has_value());
    EXPECT_EQ(test::read_file(up->settings().executable), release_);

    // Released: the data is gone, and nothing can be installed from the record.
    EXPECT_TRUE(record.downloaded());
    // Installing does not release the data; the record holds it until this call, after which
    // `install` has nothing to write.
    record.free_release();
    EXPECT_FALSE(record.downloaded());
    EXPECT_FALSE(up->install(record).has_value());
  }
}

TEST_F(UpdaterTest, LegacySignatureAlsoVerifies) {
  serve(offer(release_, "0.1.5", "version:0.1.5", nullptr, true), release_);
  auto up = updater();
  const auto found = up->check(page_headers(), 15000ms);
  ASSERT_TRUE(found.has_value() && *found != nullptr);
  // A null callback is allowed and means no progress reports.
  EXPECT_TRUE(up->download(**found, nullptr, 120000ms).has_value());
}

TEST_F(UpdaterTest, RefusedDownloadsKeepNothing) {
  // `release_` is what gets signed in each case; `served` is what the peer hands out instead.
  struct Case {
    const char* name;
    std::string served;          // what the peer sends for the release
    const char* comment;         // the signature's trusted comment
    bool other_key;
    std::string_view message;    // the refusal's message
  };
  // The tampered file differs in the byte at index 1000 and keeps its length. The truncated one
  // keeps 299999 of 300005 bytes, losing its last six. It is served as a complete body, so the
  // signature has to catch it, not the transfer.
  const std::vector<Case> cases = {
      {"signed by another key", release_, "version:0.1.5", true, message::other_key},
      {"tampered file", release_.substr(0, 1000) + "X" + release_.substr(1001), "version:0.1.5", false,
       message::signature_mismatch},
      {"truncated file", release_.substr(0, 299999), "version:0.1.5", false, message::signature_mismatch},
      {"another version", release_, "timestamp:1\tversion:0.1.6", false, message::version_mismatch},
      {"no version", release_, "timestamp:1\tfile:zorv-assistant", false, message::version_missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = offer(release_, "0.1.5", c.comment, c.other_key ? &other_key_ : nullptr);
    serve(reply, c.served);
    auto up = updater();
    const auto found = up->check(page_headers(), 15000ms);
    // The check passes even for a bad signature, since there are no release bytes to hold it
    // against until the download.
    ASSERT_TRUE(found.has_value() && *found != nullptr);
    const auto downloaded = up->download(**found, nullptr, 120000ms);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().message, c.message);
    // A refused download must leave the record empty: `install` answers as if no download had been
    // tried.
    const auto installed = up->install(**found);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "更新尚未下载");
    // This test never creates the executable, so its presence would mean refused data was written.
    EXPECT_FALSE(std::filesystem::exists(up->settings().executable));
  }
}

TEST_F(UpdaterTest, WithoutTheVersionRuleAnUnversionedSignaturePasses) {
  serve(offer(release_, "0.1.5", "timestamp:1\tfile:zorv-assistant"), release_);
  auto s = settings();
  // The signatures must still hold; only the demand for a signed version is dropped. With the rule
  // on, the same comment is refused in the "no version" case above.
  s.require_signed_version = false;
  auto up = updater(s);
  const auto found = up->check(page_headers(), 15000ms);
  ASSERT_TRUE(found.has_value() && *found != nullptr);
  EXPECT_TRUE(up->download(**found, nullptr, 120000ms).has_value());
}

TEST_F(UpdaterTest, DownloadFailuresOfTheServer) {
  const auto reply = offer(release_, "0.1.5", "version:0.1.5");
  auto up = updater();
  peer_.set_handler([&](const test::PeerRequest& request) {
    // The check has to succeed so that the 404 meets the download alone.
    if (request.path() == check_path) return test::PeerResponse::ok(reply.dump());
    return test::PeerResponse::ok("gone", 404);
  });
  auto found = up->check(page_headers(), 15000ms);
  ASSERT_TRUE(found.has_value() && *found != nullptr);
  std::vector<DownloadEvent> events;
  EXPECT_FALSE(up->download(**found, [&](const DownloadEvent& e) { events.push_back(e); }, 120000ms).has_value());
  EXPECT_TRUE(events.empty());  // no report for a reply that is not the release

  // Past the time-out: the head arrives, the body never does.
  peer_.set_handler([&](const test::PeerRequest& request) {
    if (request.path() == check_path) return test::PeerResponse::ok(reply.dump());
    auto stalled = test::PeerResponse::ok(release_);
    stalled.mode = test::PeerResponse::Mode::head_only;
    return stalled;
  });
  found = up->check(page_headers(), 15000ms);
  ASSERT_TRUE(found.has_value() && *found != nullptr);
  // The limit covers the body too, not just the wait for the head. The check before it gets its
  // own, longer limit.
  const auto late = up->download(**found, nullptr, 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "更新服务器未在时限内答复");

  // Larger than the release limit.
  auto small = settings();
  // The limit is 1000 bytes against a release of 300005, whose signature is good, so size is the
  // only ground for refusal.
  small.max_release_bytes = 1000;
  // Replaces the stalling handler; otherwise the download would fail for the wrong reason.
  serve(reply, release_);
  auto limited = updater(small);
  found = limited->check(page_headers(), 15000ms);
  ASSERT_TRUE(found.has_value() && *found != nullptr);
  EXPECT_FALSE(limited->download(**found, nullptr, 120000ms).has_value());
}

// `make` reads the key and the current version up front, so bad settings fail there and not at the
// first check.
TEST(UpdaterSettings, KeyAndVersionMustBeReadable) {
  Settings s;
  s.pubkey = "bm90IGEga2V5";
  s.current_version = "0.1.4";
  EXPECT_FALSE(Updater::make(s).has_value());
  // The setting takes the whole key file in base64, comment line included, as in `settings()`.
  s.pubkey = test::base64("untrusted comment: k\nRWRWtrp/m5wqkoLwzhUqkKVQ3Idoj4yEJdTwTtAPXfxkBKgsYFbhqlwt\n");
  EXPECT_TRUE(Updater::make(s).has_value());
  // The key stays good, so the two-part version alone causes the refusal.
  s.current_version = "0.1";
  EXPECT_FALSE(Updater::make(s).has_value());
}

}  // namespace
}  // namespace zorv::updater
