// The page's nine commands and the dispatcher that the shell hands every
// own command to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "feedback/submit.hpp"
#include "shell/call.hpp"

namespace zorv {

// Runs the command the call names (compared byte for byte) and answers it;
// false for any other name, which the shell then rejects. submit_feedback
// reports with the feedback::FeedbackConfig the application manages, when it
// manages one, else with the build settings'.
bool dispatch_command(const shell::Call& call);

// system_locale: the first preferred interface language, or nullopt.
std::optional<std::string> system_locale();

}  // namespace zorv
