// The page files built into the program, Brotli-compressed at build time and
// decompressed when served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  const unsigned char* data = nullptr;  // Brotli stream
  std::size_t size = 0;
  std::size_t plain_size = 0;
};

struct AssetTable {
  std::span<const EmbeddedAsset> files;
  // CSP hash sources of the page's scripts, e.g. "'sha256-...'".
  std::span<const std::string_view> script_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// The plain bytes, or nullopt when the stream is damaged or not the stated size.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// The content type for a path's extension ("text/html", ...).
std::string_view content_type_for(std::string_view path);

// One served response: status 200 with the plain bytes, or 404.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string content_security_policy;
};

// Maps a request path to its file ("/" and "" mean "/index.html"; a query or
// fragment is ignored) and builds the response under `csp`.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, const std::string& csp);

// Whether a window may show `request_path` as its document: it maps (as in
// serve_asset) to one of the table's HTML files. Scripts, styles, images and
// paths the table does not hold are no page of their own.
bool is_page_document(const AssetTable& table, std::string_view request_path);

}  // namespace zorv::shell
