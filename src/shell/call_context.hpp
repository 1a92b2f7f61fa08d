// The call context of one page load, as the application gives it to the
// calls it routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <typeindex>

#include "platform/worker_pool.hpp"
#include "shell/app.hpp"

namespace zorv::shell {

// The surroundings of the calls of one page load. A call may outlive its
// page load and the application itself (a worker still runs it when the page
// reloads or the window goes): its answer then reaches nobody.
class App::Context : public CallContext {
 public:
  Context(std::shared_ptr<Lifeline> lifeline, std::shared_ptr<StateRegistry> states, std::uint64_t page_load,
          std::stop_token abandoned)
      : lifeline_(std::move(lifeline)), states_(std::move(states)), page_load_(page_load),
        abandoned_(std::move(abandoned)) {}

  void answer(const std::string& label, std::uint64_t id, bool ok, std::string json_text) override {
    deliver(label, Bridge::reply_script(id, ok, std::move(json_text)));
  }
  void send_to_callback(const std::string& label, std::uint64_t callback_id, std::string json_text) override {
    deliver(label, Bridge::callback_script(callback_id, std::move(json_text)));
  }
  std::shared_ptr<void> find_state(std::type_index type) const override { return states_->find(type); }
  void spawn(std::function<void()> task) override { platform::WorkerPool::shared().post(std::move(task)); }
  FacilityHost* host() override {
    std::lock_guard lock(lifeline_->mutex);
    return lifeline_->app;
  }
  bool with_host(const std::function<void(FacilityHost&)>& use) override {
    std::lock_guard lock(lifeline_->mutex);
    if (lifeline_->app == nullptr) return false;
    use(*lifeline_->app);
    return true;
  }
  std::stop_token abandoned() const override { return abandoned_; }

 private:
  // Evaluates `script` in window `label` on the main thread, if the page
  // load that made the call is still the one shown there.
  void deliver(const std::string& label, std::string script) {
    std::lock_guard lock(lifeline_->mutex);
    if (lifeline_->app == nullptr) return;
    lifeline_->app->post([app = lifeline_->app, label, load = page_load_, script = std::move(script)]() {
      if (app->page_load(label) == load) (void)app->backend_->eval(label, script);
    });
  }

  std::shared_ptr<Lifeline> lifeline_;
  std::shared_ptr<StateRegistry> states_;
  std::uint64_t page_load_;
  std::stop_token abandoned_;
};

}  // namespace zorv::shell
