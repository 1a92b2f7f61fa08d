// The reporting subsystem's entry points as start-up and the dispatcher use them.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "diagnostics/journal.hpp"
#include "base/command_reply.hpp"

namespace zorv::hooks {

// Usage reporting for the data directory; null when it is off.
std::shared_ptr<UsageReporter> start_usage_reporting(const std::filesystem::path& data_dir);

// The body of submit_feedback (the call's whole argument object).
CommandReply submit_feedback(const nlohmann::json& args);

}  // namespace zorv::hooks
