// Where a call of the page goes: the own commands to the application's
// handler, "facility:operation" to its operation once the page's permissions
// and the window grant allow it; everything else is refused with the page's
// own texts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/call.hpp"
#include "shell/config.hpp"
#include "shell/facility.hpp"

namespace zorv::shell {

using CommandHandler = std::function<bool(const Call&)>;  // false: not handled

// The page's own texts for refusals.
std::string not_found_message(std::string_view command);
std::string not_allowed_message(std::string_view command);

class Router {
 public:
  Router(Permissions permissions, std::map<std::string, FacilityOperation> operations, CommandHandler handler)
      : permissions_(std::move(permissions)), operations_(std::move(operations)), handler_(std::move(handler)) {}

  // Routes one call (after the key check); `local` tells whether the page is
  // one of the application's own.
  void route(const Call& call, bool local) const;

 private:
  Permissions permissions_;
  std::map<std::string, FacilityOperation> operations_;  // "facility:operation"
  CommandHandler handler_;
};

}  // namespace zorv::shell
