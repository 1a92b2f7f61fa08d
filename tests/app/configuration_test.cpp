// The compiled-in configuration and the page files built into the program.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "build_settings.hpp"
#include "config/configuration.hpp"

namespace zorv::generated {
// Defined by the generated asset source; declared here because the tests read the table directly.
const shell::AssetTable& embedded_assets();
}

namespace zorv {
namespace {

TEST(Configuration, IdentityWindowAndPolicy) {
  const auto c = config::build_configuration(generated::embedded_assets());
  EXPECT_EQ(c.product_name, "ZORV助手");
  EXPECT_EQ(c.version, "0.1.4");
  EXPECT_EQ(c.identifier, "com.zorv.assistant");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "ZORV助手");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1120, 800));
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 680);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'");
  // Pins the length beside the text, so an edit to the policy has to be made knowingly in both
  // places.
  EXPECT_EQ(c.content_security_policy.size(), 169u);
  EXPECT_FALSE(c.app_data_dir_override.has_value());
  EXPECT_EQ(c.updater.endpoints.size(), 1u);
  // The double braces are placeholders and must still be unfilled in the configuration.
  EXPECT_NE(c.updater.endpoints[0].find("/api/v1/updates/assistant/{{target}}/{{arch}}/{{current_version}}?channel=official"),
            std::string::npos);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.require_signed_version);
  EXPECT_EQ(c.updater.install_mode, "passive");
  EXPECT_EQ(c.package.name, "zorv-assistant");
  EXPECT_EQ(c.package.authors, "ZORV Team");
  for (const char* op : {"event:listen", "event:unlisten", "updater:check", "updater:download", "updater:install",
                         "resources:close", "process:restart"}) {
    EXPECT_TRUE(c.permissions.allowed.contains(op)) << op;
  }
  // Restarting is allowed to the page while exiting is not, so the two permissions must stay
  // separate.
  EXPECT_FALSE(c.permissions.allowed.contains("process:exit"));
  EXPECT_FALSE(c.permissions.check_own_commands);
}

TEST(Configuration, TheTestSeamFailsTheConstruction) {
  // The fail option makes construction throw on demand, which gives callers a way to exercise
  // their error path.
  EXPECT_THROW(config::build_configuration(generated::embedded_assets(), {.fail = true}), std::exception);
}

TEST(EmbeddedPage, EveryFileDecompressesAndThePolicyCarriesTheScriptHash) {
  const auto& table = generated::embedded_assets();
  std::vector<std::string> paths;
  for (const auto& f : table.files) {
    paths.emplace_back(f.path);
    const auto plain = shell::decompress(f);
    ASSERT_TRUE(plain) << f.path;
    EXPECT_EQ(plain->size(), f.plain_size) << f.path;
  }
  // The script and the stylesheet are named by their content hashes.
  auto hashed = [](const std::string& path) {
    // Replaces exactly eight word characters or hyphens, so /assets/index-Ab3_x-9Z.js becomes
    // /assets/index-HASH.js. A name of another shape stays as it is and fails the comparisons
    // below.
    return std::regex_replace(path, std::regex(R"(^/assets/index-[\w-]{8}\.(js|css)$)"), "/assets/index-HASH.$1");
  };
  // Sorting by the masked name keeps the hash out of the order: the stylesheet comes first and the
  // script second in every build.
  std::ranges::sort(paths, {}, hashed);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(hashed(paths[0]), "/assets/index-HASH.css") << paths[0];
  EXPECT_EQ(hashed(paths[1]), "/assets/index-HASH.js") << paths[1];
  EXPECT_EQ(paths[2], "/icon.png");
  EXPECT_EQ(paths[3], "/index.html");
  const auto index = *shell::decompress(*table.find("/index.html"));
  EXPECT_EQ(index.find("<script>"), std::string::npos) << "the start page holds no inline script";
  std::smatch m;
  // Takes the script's address from the page itself, so the page and the table are shown to agree
  // on the hashed name.
  ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re(<script[^>]*src="([^"]+)")re")));
  EXPECT_EQ(m[1].str(), paths[1]);
  EXPECT_NE(index.find(R"(href=")" + paths[0] + '"'), std::string::npos) << index;
  EXPECT_NE(index.find(R"(<div id="app"></div>)"), std::string::npos) << index;
  const auto* script = table.find(m[1].str());
  ASSERT_NE(script, nullptr) << m[1].str();
  const auto js = *shell::decompress(*script);

  // The page built here: its bridge, its text table and this build's
  // deployment values (the product site's host, the community group).
  const std::string website = build::link_website;
  // Position 8 is just past the scheme and its slashes. For a host of 11 characters followed by a
  // slash, the slash is at index 19 and the length is 19 - 8 = 11.
  const auto host = website.substr(8, website.find_first_of("/?#", 8) - 8);
  for (const std::string& only_the_page :
       {std::string("__ZORV_IPC__"), std::string("未能打开浏览器，请通过官网 "), host, std::string(build::community_group)}) {
    EXPECT_NE(js.find(only_the_page), std::string::npos) << only_the_page;
  }
  const auto css = *shell::decompress(*table.find(paths[0]));
  EXPECT_NE(css.find(".app-shell"), std::string::npos);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash must cover the decompressed bytes, since those are what the browser runs and compares
  // with the policy.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  // 32 digest bytes become 44 characters; the macro adds one for the terminating zero.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  const auto policy = shell::policy_with_script_hashes(config::content_security_policy, table);
  // The closing semicolon is part of the search, so the hash must be the last source of its
  // directive.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-" + std::string(b64) + "';"), std::string::npos) << policy;
  const auto served = shell::serve_asset(table, "/index.html", policy);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_security_policy, policy);

  const auto icon = *shell::decompress(*table.find("/icon.png"));
  // A PNG starts with an 8-byte signature, then a 4-byte length and the 4-byte IHDR name. Width
  // and height follow at offsets 16 and 20, so 24 bytes are read.
  ASSERT_GE(icon.size(), 24u);
  // Each byte passes through unsigned char first; a plain char of 0x80 or more could be negative
  // and spread its sign over the higher bits. The bytes 0, 0, 1, 0 give 256.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(icon[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(icon[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(icon[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(icon[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
}

TEST(ApplicationMenu, HelpIsRetitledAndEndsWithTheUpdateItem) {
  auto menu = application_menu("ZORV助手");
  ASSERT_TRUE(menu);
  // Looked up by the shell's own id, because the visible title is what the application changes.
  const auto* help = menu->get(shell::help_submenu_id);
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->text, "帮助");
  // Stops the test here if the submenu is empty, since back() on an empty list is undefined.
  ASSERT_FALSE(help->children.empty());
  const auto& item = help->children.back();
  EXPECT_EQ(item.id, "check-updates");
  EXPECT_EQ(item.text, "检查更新");
  EXPECT_TRUE(item.enabled);
  EXPECT_FALSE(item.accelerator.has_value());
}

}  // namespace
}  // namespace zorv
