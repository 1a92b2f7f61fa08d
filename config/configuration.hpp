// The application's compiled-in configuration.
#pragma once

#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/permissions.hpp"

namespace zorv::config {

inline constexpr const char* product_name = "ZORV助手";
inline constexpr const char* identifier = "com.zorv.assistant";
inline constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'";

// The one capability of the page in window `main`.
shell::Capability main_capability();

// What the start asks of the build besides the page files.
struct BuildOptions {
  // Makes the build fail as one that cannot be completed does (automation
  // builds ask for it with --test-fail-configuration).
  bool fail = false;
};

// Builds the configuration from the embedded page files. Throws when it
// cannot be built (only `options.fail` makes it fail).
shell::Config build_configuration(const shell::AssetTable& assets, BuildOptions options = {});

}  // namespace zorv::config
