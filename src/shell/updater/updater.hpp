// The updater facility: checks the update endpoint, downloads a release with
// progress reports, verifies its minisign signature and installs it.
//
// Each update found by a check is a record that the page holds by a handle;
// download and install work on the record, and releasing it frees its
// downloaded data and then the record itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "net/https_client.hpp"
#include "shell/updater/check_reply.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/semver.hpp"

namespace zorv::updater {

struct Settings {
  std::vector<std::string> endpoints;  // templates, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string current_version;         // the running version, a semantic version
  std::filesystem::path executable;    // what an installation replaces
  net::ClientOptions client;
  std::uint64_t max_release_bytes = 512ull << 20;
  std::uint64_t max_reply_bytes = 1ull << 20;
};

// What a check found, as the page sees it.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  nlohmann::json raw;

  // {"rid","current_version","version","date","body","raw_json"}, with the
  // handle under which the page holds the record.
  nlohmann::json to_json(std::uint32_t rid) const;
};

// One report of a download, in the order: started, progress per chunk, finished.
struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: the announced length, if any
  std::uint64_t chunk_length = 0;               // progress

  // {"event":"started","content_length":N|null}, {"event":"progress","chunk_length":N}, {"event":"finished"}
  nlohmann::json to_json() const;
};

using ProgressListener = std::function<void(const DownloadEvent&)>;

// One update found by a check: what the page is shown, and what the download
// and the installation need. Freed when the page releases it.
class UpdateRecord {
 public:
  const UpdateInfo& info() const { return info_; }
  const ReleaseOffer& offer() const { return offer_; }
  const std::vector<net::Header>& headers() const { return headers_; }
  // True once a download has been verified and kept.
  bool downloaded() const;
  // Frees the downloaded release, if any.
  void free_release();

 private:
  friend class Updater;
  UpdateInfo info_;
  ReleaseOffer offer_;
  std::vector<net::Header> headers_;
  mutable std::mutex mutex_;                   // guards release_
  std::shared_ptr<const std::string> release_;  // the verified release file
};

class Updater {
 public:
  // Refuses a public key or version that cannot be read; endpoints are checked per call.
  static Result<std::shared_ptr<Updater>> make(Settings settings);

  // Asks the endpoint whether a newer release exists; null when none. `headers`
  // go with the request and stay with the record (a later header replaces an
  // earlier one of the same name, whatever its letter case).
  Result<std::shared_ptr<UpdateRecord>> check(const std::vector<net::Header>& headers,
                                              std::chrono::milliseconds timeout) const;

  // Fetches the record's release with the check's headers, reporting progress,
  // and verifies it; only a verified release is kept with the record.
  Result<void> download(UpdateRecord& record, const ProgressListener& listener,
                        std::chrono::milliseconds timeout) const;

  // Verifies the downloaded release once more and puts it in place of the
  // running executable. On success the caller restarts the program.
  Result<void> install(const UpdateRecord& record) const;

  const Settings& settings() const { return settings_; }

  Updater(Settings settings, PublicKey key, Version current, net::HttpsClient client);

 private:
  Result<std::optional<ReleaseOffer>> check_one(const std::string& endpoint_template,
                                                const std::vector<net::Header>& headers,
                                                std::chrono::milliseconds timeout) const;
  std::optional<std::string_view> required_version(const UpdateRecord& record) const;

  Settings settings_;
  PublicKey key_;
  Version current_;
  net::HttpsClient client_;
};

// A failure of the HTTPS client, in the updater's terms.
AppError transport_error(const net::Error& error);

}  // namespace zorv::updater
