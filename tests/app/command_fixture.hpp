// Calls the dispatcher as the bridge does and waits for the answer.
#pragma once

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/update_installation.hpp"
#include "device/runtime.hpp"
#include "platform/worker_pool.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text sent to the page
  std::chrono::steady_clock::time_point at;  // when it was sent
  // Throws when the text is not JSON, which includes the empty text of a default Answer.
  nlohmann::json value() const { return nlohmann::json::parse(text); }
};

// Stands between the threads that answer and the test that waits: answers are stored by call id
// under the mutex, and wait() picks them up from there.
class RecordingContext : public shell::CallContext {
 public:
  // May run on a worker thread. A second answer to the same id replaces the first.
  void answer(const std::string&, std::uint64_t id, bool ok, std::string text) override {
    std::lock_guard lock(mutex_);
    answers_[id] = Answer{ok, std::move(text), std::chrono::steady_clock::now()};
    cv_.notify_all();
  }
  void send_to_callback(const std::string&, std::uint64_t, std::string) override {}
  std::shared_ptr<void> find_state(std::type_index type) const override { return states.find(type); }
  // Runs the task on the real shared pool, so an answer can arrive after the dispatcher has
  // returned.
  void spawn(std::function<void()> task) override { platform::WorkerPool::shared().post(std::move(task)); }

  // The condition is checked before sleeping, so an answer that came early is found at once. It
  // stays stored; nullopt means the time ran out.
  std::optional<Answer> wait(std::uint64_t id, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return answers_.contains(id); });
    const auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }

  shell::StateRegistry states;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Answer> answers_;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : context_(std::make_shared<RecordingContext>()) {
    // Nothing here creates the adb file. The 2 s limit is well below the 10 s that wait() allows.
    rt_ = Runtime::new_(dir_ / "platform-tools" / "adb", dir_ / "data",
                        {.adb_timeout = std::chrono::milliseconds(2000)});
    installation_ = std::make_shared<UpdateInstallation>();
    context_->states.manage<Runtime>(rt_);
    context_->states.manage<UpdateInstallation>(installation_);
  }

  // Hands the call to the dispatcher; nullopt when it was not handled.
  std::optional<std::uint64_t> start(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    // Ids are used up even by calls that are not handled, so none is given out twice.
    const auto id = next_id_++;
    shell::Call call(context_, name, args, "main", id);
    if (!dispatch_command(call)) return std::nullopt;
    return id;
  }
  // On failure it records the error and returns a default Answer with ok false, letting the test
  // go on.
  Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto id = start(name, args);
    EXPECT_TRUE(id.has_value()) << name << " was not handled";
    if (!id) return {};
    auto answer = context_->wait(*id);
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer.value_or(Answer{});
  }
  std::vector<Record> journal() const { return rt_->journal().entries(); }

  // Declared first, so it is destroyed after the runtime and context handles below.
  TempDir dir_;
  std::shared_ptr<RecordingContext> context_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<UpdateInstallation> installation_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zorv::test
