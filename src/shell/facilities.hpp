// The shell's own facilities: events, process, application, windows,
// resources, and (test builds only) automation.
#pragma once

#include <memory>

#include "shell/facility.hpp"

namespace zorv::shell {

std::shared_ptr<Facility> make_event_facility();
std::shared_ptr<Facility> make_process_facility();  // restart only
std::shared_ptr<Facility> make_app_facility();
std::shared_ptr<Facility> make_window_facility();    // read-only operations
std::shared_ptr<Facility> make_resources_facility();
std::shared_ptr<Facility> make_automation_facility();  // menu inspection for window tests

// The operations that the automation facility adds to the permissions.
std::vector<std::string> automation_operations();

}  // namespace zorv::shell
