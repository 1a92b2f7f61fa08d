// The application's configuration as the shell reads it: identity, windows,
// the content security policy, the page files, the page's permissions and
// the updater's settings.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace zorv::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // a page path of the embedded files, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
};

// One grant of the capability: which windows, and local pages only.
struct Grant {
  std::vector<std::string> windows;  // label patterns; "*" matches any label
  bool local_only = true;
};

// The page's permissions, expanded from the capability's permission sets.
struct Permissions {
  std::set<std::string> allowed;  // "facility:operation"
  std::set<std::string> denied;
  Grant grant;
  // Kept as the configuration declares it (off); nothing acts on it.
  bool check_own_commands = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string install_mode = "passive";
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // The configured policy; the shell adds the script hashes to script-src.
  std::string content_security_policy;
  AssetTable assets;
  Permissions permissions;
  UpdaterSettings updater;
  PackageInfo package;
  std::optional<std::string> app_data_dir_override;  // unset: the per-user data folder + identifier
  std::vector<unsigned char> window_icon_png;
};

// The policy with the hash sources appended to its script-src directive.
std::string policy_with_script_hashes(const std::string& policy, const AssetTable& assets);

}  // namespace zorv::shell
