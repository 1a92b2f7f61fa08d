// Stands in for the device action command until its body is built.
#include "main/app_error.hpp"
#include "main/commands.hpp"

namespace zorv {

CommandReply device_action(const std::shared_ptr<Runtime>&, const nlohmann::json&) {
  return std::unexpected(AppError::to_json(AppError::new_("unexpected", "validation", "not yet built", false)));
}

}  // namespace zorv
