// Page files: decompression, serving with content type and policy, and the
// script hashes added to the policy.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace zorv::shell {
namespace {

std::string pack(const std::string& plain) {
  // In and out value: the room in the buffer before the call, the bytes written after it. The
  // resize below cuts off the unused rest.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Owns the compressed bytes that the entries in files point to, so a Table has to outlive each use
// of them. A copy would still point into the original's strings.
struct Table {
  Table() {
    add("/index.html", "<!doctype html><div id=app></div>");
    add("/assets/index.js", "console.log('页面')");
    add("/icon.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // Valid Brotli data of 12 bytes entered with a plain size of 13. The stream itself decodes, so
    // it is the wrong size that has to turn the reply into a 404.
    damaged = pack("twelve bytes");
    files.push_back({"/damaged.css", reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size(), 13});
  }
  void add(std::string_view path, const std::string& plain) {
    packed.push_back(pack(plain));
    files.push_back({path, reinterpret_cast<const unsigned char*>(packed.back().data()), packed.back().size(),
                     plain.size()});
  }
  AssetTable table() const { return AssetTable{files, hashes}; }
  // A deque, because push_back leaves earlier elements where they are. A vector would move its
  // strings when it grows, and a short string's bytes move with it, leaving the pointers in files
  // dangling.
  std::deque<std::string> packed;
  std::string damaged;
  std::vector<EmbeddedAsset> files;
  std::vector<std::string_view> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
};

TEST(PageFiles, ServesEachPathDecompressedWithItsTypeAndThePolicy) {
  const Table t;
  struct Case {
    std::string request;
    int status;
    std::string type;
    std::string body;
  };
  // "/" stands for the index page, and a query or fragment is cut off before the lookup. Dot
  // segments are not resolved: "/assets/../index.html" is looked up as written and not found,
  // though the index exists.
  const std::vector<Case> cases{
      {"/index.html", 200, "text/html;charset=utf-8", "<!doctype html><div id=app></div>"},
      {"/", 200, "text/html;charset=utf-8", "<!doctype html><div id=app></div>"},
      {"/index.html?x=1#top", 200, "text/html;charset=utf-8", "<!doctype html><div id=app></div>"},
      {"/assets/index.js", 200, "text/javascript;charset=utf-8", "console.log('页面')"},
      {"/icon.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"/damaged.css", 404, "text/plain", "not found"},
      {"/missing.js", 404, "text/plain", "not found"},
      {"/assets/../index.html", 404, "text/plain", "not found"},
  };
  for (const auto& c : cases) {
    const auto r = serve_asset(t.table(), c.request, "default-src 'self'");
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    // The policy goes out with the 404 replies too.
    EXPECT_EQ(r.content_security_policy, "default-src 'self'") << c.request;
  }
}

TEST(PageFiles, OnlyTheHtmlFilesAreDocumentsAWindowShows) {
  const Table t;
  // An empty path counts as the index page, like "/". The .html ending is not enough: the file has
  // to be in the table, and a slash after the name makes it another path.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/index.html", true},  {"/", true},           {"", true},          {"/index.html?b=1#top", true},
      {"/?b=1", true},        {"/icon.png", false},  {"/assets/index.js", false},
      {"/nonexistent.html", false}, {"/no/such/path", false}, {"/index.html/", false},
      {"/assets/../index.html", false},
  };
  for (const auto& [path, page] : cases) EXPECT_EQ(is_page_document(t.table(), path), page) << path;
}

TEST(PageFiles, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/a/b.css"), "text/css");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.woff2"), "font/woff2");
  // Only a dot in the last path segment starts an extension. The ".js" here belongs to a folder,
  // so the general binary type is given.
  EXPECT_EQ(content_type_for("/dir.js/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(PageFiles, ScriptHashesJoinScriptSrcOnly) {
  const Table t;
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  // The hashes go after the sources script-src already has; the other directives keep their text
  // and order.
  EXPECT_EQ(policy_with_script_hashes(policy, t.table()),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:");
  // Without a script-src one is added, and it has to repeat 'self': once it exists, browsers no
  // longer use default-src for scripts.
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'", t.table()),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'");
  // With no hashes to add, the policy comes back unchanged.
  const AssetTable none{};
  EXPECT_EQ(policy_with_script_hashes(policy, none), policy);
}

}  // namespace
}  // namespace zorv::shell
