// The updater as a facility of the window shell: `updater:check`,
// `updater:download`, `updater:install` and `updater:download_and_install`.
// Records found by a check live in the application's resource table, so the
// page releases them with `resources:close`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "shell/facility.hpp"

namespace zorv::platform {
class WorkerPool;
}

namespace zorv::updater {

// The updater is made from the application's configuration (endpoints, key,
// version rule) and its version when the application is built; its network
// work runs on `network`, the program's lane for it. An installation replaces
// `executable` (default: the running program's executable).
std::shared_ptr<shell::Facility> make_updater_facility(platform::WorkerPool& network,
                                                       std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace zorv::updater
