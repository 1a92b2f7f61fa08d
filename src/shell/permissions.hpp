// Capabilities: which facility operations the pages of which windows may
// call. A capability names permission sets; expanding it gives the table
// of allowed operations the shell checks every facility call against.
//
// Permission sets of this shell:
//   shell:default          the default sets of events, windows, application and resources
//   event:default          event:listen, unlisten, emit, emit_to
//   window:default         the window read operations (title, sizes, positions, flags)
//   app:default            app:version, name, identifier
//   resources:default      resources:close
//   updater:default        updater:check, download, install, download_and_install
//   process:default        process:restart and process:exit
//   process:allow-restart, process:allow-exit, and allow-<operation> for every operation
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace zorv::shell {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<std::string> permissions;
};

// Fails on an unknown permission set.
std::expected<Permissions, std::string> expand_capability(const Capability& capability);

}  // namespace zorv::shell
