/*
 * Hands start-up's usage reporting and the feedback command on to the analytics and feedback code,
 * adding no checks.
 */
#include "app/reporting_hooks.hpp"

#include "analytics/analytics.hpp"
#include "feedback/submit.hpp"

namespace zorv::hooks {

std::shared_ptr<UsageReporter> start_usage_reporting(const std::filesystem::path& data_dir) {
  return Analytics::start(data_dir);
}

CommandReply submit_feedback(const nlohmann::json& args) { return feedback::submit_feedback(args); }

}  // namespace zorv::hooks
