// A window system without windows: records scripts sent to pages and runs
// posted tasks when the test drains it (on the test's thread, the "main" one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace zorv::test {

// Only tasks_ is guarded by mutex_. post() may therefore come from any thread, while the recorded
// calls and labels_ carry no lock and belong to the thread that drains.
class FakeBackend : public shell::Backend {
 public:
  struct Eval {
    std::string label;
    std::string script;
    // Taken inside eval(), so a test can check which thread sent the script.
    std::thread::id thread;
  };

  std::expected<void, std::string> init(shell::BackendHost& host, const shell::BackendOptions&) override {
    host_ = &host;
    return {};
  }
  // Returns once the queue is empty instead of waiting for more, so quit() has no loop to stop.
  void run() override { drain(); }
  void quit() override {}
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // No loop watches anything here.
  void watch(platform::Waitable, std::function<bool()>) override {}
  std::expected<void, std::string> create_window(const shell::WindowConfig& config, const std::string&,
                                                 const std::string&) override {
    labels_.push_back(config.label);
    return {};
  }
  std::expected<void, std::string> set_app_menu(const shell::Menu& menu) override {
    menu_ = menu;
    return {};
  }
  std::vector<std::string> window_labels() const override { return labels_; }
  // A known label gets a made-up title and a fixed size: "main" gives "title of main" at 1120 by
  // 800.
  std::optional<shell::WindowInfo> window_info(const std::string& label) const override {
    for (const auto& l : labels_) {
      if (l == label) {
        shell::WindowInfo info;
        info.title = "title of " + label;
        info.inner_width = 1120;
        info.inner_height = 800;
        return info;
      }
    }
    return std::nullopt;
  }
  std::expected<void, std::string> focus_window(const std::string& label) override {
    focused_.push_back(label);
    return {};
  }
  std::expected<void, std::string> eval(const std::string& label, const std::string& script) override {
    evals_.push_back({label, script, std::this_thread::get_id()});
    return {};
  }

  // Runs every queued task (and those they queue).
  void drain() {
    for (;;) {
      // The task is moved out and the lock dropped before it runs: a task may call post(), which
      // takes the same non-recursive mutex and would deadlock.
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Drains until `done()` holds or the time is up.
  template <class F>
  bool drain_until(F done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // Fixed once, so each wait gets only what is left of the timeout. A task that is already
    // running is not cut short.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      // Only a posted task ends the wait early; a condition that becomes true without one is
      // noticed at the deadline. The last done() runs with mutex_ held, so it must not post.
      if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return done();
    }
  }

  const std::vector<Eval>& evals() const { return evals_; }
  const std::vector<std::string>& focused() const { return focused_; }
  const std::optional<shell::Menu>& menu() const { return menu_; }
  // One window exists from the start, without create_window(), which adds labels after it.
  std::vector<std::string> labels_{"main"};

 private:
  shell::BackendHost* host_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Eval> evals_;
  std::vector<std::string> focused_;
  std::optional<shell::Menu> menu_;
};

}  // namespace zorv::test
