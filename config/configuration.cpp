/*
 * Fills one shell::Config from build settings, compiled-in constants and the page files passed in.
 * build_configuration describes the single window and expands main_capability into the permission
 * list; if that expansion fails it throws rather than return a configuration without permissions.
 */
#include "config/configuration.hpp"

#include <stdexcept>

#include "build_settings.hpp"

namespace zorv::config {

shell::Capability main_capability() {
  shell::Capability c;
  c.identifier = "main-capability";
  // Must match the label build_configuration gives its window; a change to one needs the same
  // change in the other.
  c.windows = {"main"};
  c.local_only = true;
  c.permissions = {"shell:default", "updater:default", "process:allow-restart"};
  return c;
}

shell::Config build_configuration(const shell::AssetTable& assets, BuildOptions options) {
  if (options.fail) throw std::runtime_error("configuration construction failed (test)");
  shell::Config c;
  c.product_name = product_name;
  c.version = build::version;
  c.identifier = identifier;

  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = product_name;
  main.width = 1120;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 680;
  main.center = true;
  c.windows.push_back(main);

  c.content_security_policy = content_security_policy;
  c.assets = assets;

  auto permissions = shell::expand_capability(main_capability());
  if (!permissions) throw std::runtime_error(permissions.error());
  c.permissions = std::move(*permissions);

  c.updater.endpoints = {build::update_endpoint};
  c.updater.pubkey = build::update_pubkey;
  c.updater.require_signed_version = true;
  c.updater.install_mode = "passive";

  c.package.name = "zorv-assistant";
  c.package.version = build::version;
  c.package.authors = "ZORV Team";
  c.package.description = "ZORV Assistant - Android device activation and diagnostics";

  if (const auto* icon = assets.find("/icon.png")) {
    // The icon is optional: when it is not in the table or does not decompress, window_icon_png
    // stays as constructed and the build goes on.
    if (auto png = shell::decompress(*icon)) c.window_icon_png.assign(png->begin(), png->end());
  }
  return c;
}

}  // namespace zorv::config
