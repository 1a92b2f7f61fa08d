// Managed state that holds the operation permit while an update installs,
// so that no device action can start meanwhile.
#pragma once

#include <mutex>
#include <optional>

#include "device/runtime.hpp"

namespace zorv {

struct UpdateInstallation {
  std::mutex mutex;
  std::optional<OperationPermit> permit;  // guarded by mutex
};

}  // namespace zorv
