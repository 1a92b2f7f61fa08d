// Facilities: named groups of operations that the page calls as
// `facility:operation`, each checked against the page's permissions first.
//
// A facility lists its operations once, when the application is built. An
// operation gets the Call (JSON arguments, window label, managed state) and
// answers it with resolve/reject; an async operation runs on the worker
// pool, and its answers still reach the page on the main thread. Progress
// goes to a callback id the page passed in its arguments:
// call.send_to_callback(id, payload). Events go through FacilityHost::emit_to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/call.hpp"

namespace zorv::shell {

class FacilityHost;

struct FacilityOperation {
  std::string name;  // "check" for updater:check
  bool async = false;
  std::function<void(const Call&)> run;
};

class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string name() const = 0;
  virtual std::vector<FacilityOperation> operations() = 0;
  // Called on the main thread once the application is built.
  virtual void attach(FacilityHost& /*host*/) {}
};

}  // namespace zorv::shell
