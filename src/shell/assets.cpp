/*
 * Answers page requests from a table of embedded Brotli files. Serving and the page check
 * normalise the request path through the same helper, so both look up the same table entry. A
 * served file is then decompressed into a fresh string on each request; no state is kept between
 * calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace zorv::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  // The buffer has exactly the stated size, and `decoded` goes in as its capacity and comes back
  // as the bytes written. A longer stream fails in the decoder; a shorter one succeeds there, so
  // the size comparison has to catch it.
  std::string out(asset.plain_size, '\0');
  std::size_t decoded = out.size();
  const auto rc = BrotliDecoderDecompress(asset.size, asset.data, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot counts only after the last slash: "/v1.2/readme" has its dot at 3 and slash at 5, so it
  // gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = path.substr(dot);
    for (const auto& [e, t] : types) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

namespace {

std::string_view file_path(std::string_view request_path) {
  // The cut comes first, so "/?a=1" becomes "/" and then "/index.html". The result may view the
  // caller's characters and must not outlive them.
  auto path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  return path;
}

}  // namespace

bool is_page_document(const AssetTable& table, std::string_view request_path) {
  const auto path = file_path(request_path);
  // Nothing is decompressed here, so a damaged HTML file still counts as a page, though serving it
  // gives 404.
  return table.find(path) != nullptr && content_type_for(path) == "text/html";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, const std::string& csp) {
  const auto path = file_path(request_path);
  AssetResponse r;
  // Set before the lookup so that the 404 carries the policy too.
  r.content_security_policy = csp;
  const auto* file = table.find(path);
  std::optional<std::string> body;
  if (file != nullptr) body = decompress(*file);
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.content_type = std::string(content_type_for(path));
  if (r.content_type.starts_with("text/") || r.content_type == "application/json") r.content_type += ";charset=utf-8";
  r.body = std::move(*body);
  return r;
}

}  // namespace zorv::shell
