/*
 * Drives the updater through the app's command router, as a page would: check, download, install
 * and close, against a local HTTPS server. A stub window system and a recording page replace the
 * user interface, and both run tasks on the calling thread, so an answer is there when the routed
 * call returns. The fixture ties the pieces together: one key signs the release and gives the
 * configuration its public half, and the server offers that release. A successful check answers
 * with a resource id, which the later commands need. Separately, starting the app must clear what
 * a killed install left.
 */
#include "shell/updater/facility.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "build_settings.hpp"
#include "minisign_tool.hpp"
#include "shell/app.hpp"
#include "platform/worker_pool.hpp"
#include "shell/backend.hpp"
#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"

namespace zorv::updater {
namespace {

using nlohmann::json;

// A window system that is not there: every call succeeds and does nothing.
class NoWindows : public shell::Backend {
 public:
  std::expected<void, std::string> init(shell::BackendHost&, const shell::BackendOptions&) override { return {}; }
  void run() override {}
  void quit() override {}
  // Runs the task before returning; with run() doing nothing, there is no loop that could run it
  // later.
  void post(std::function<void()> task) override { task(); }
  void watch(platform::Waitable, std::function<bool()>) override {}
  std::expected<void, std::string> create_window(const shell::WindowConfig&, const std::string&,
                                                 const std::string&) override {
    return {};
  }
  std::expected<void, std::string> set_app_menu(const shell::Menu&) override { return {}; }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  std::optional<shell::WindowInfo> window_info(const std::string&) const override { return std::nullopt; }
  std::expected<void, std::string> focus_window(const std::string&) override { return {}; }
  std::expected<void, std::string> eval(const std::string&, const std::string&) override { return {}; }
};

// Stands in for the page: records answers and channel messages; tasks run at once.
class Page : public shell::CallContext {
 public:
  explicit Page(shell::App& app) : app_(app) {}
  void answer(const std::string&, std::uint64_t, bool ok, std::string json_text) override {
    std::lock_guard lock(mutex_);
    // Parsing here makes an answer that isn't valid JSON throw, and lets tests compare values
    // rather than text.
    answers.push_back({ok, json::parse(json_text)});
  }
  void send_to_callback(const std::string&, std::uint64_t callback_id, std::string json_text) override {
    std::lock_guard lock(mutex_);
    messages.push_back({{"callback", callback_id}, {"payload", json::parse(json_text)}});
  }
  std::shared_ptr<void> find_state(std::type_index type) const override { return app_.states().find(type); }
  void spawn(std::function<void()> task) override { task(); }
  // Ignores the pool, the time point and the last function: the task runs inline and is never
  // cancelled or timed out from here.
  void spawn_on(platform::WorkerPool&, std::function<void()> task, std::chrono::steady_clock::time_point,
                std::function<void()>) override {
    task();
  }
  shell::FacilityHost* host() override { return &app_; }

  std::vector<std::pair<bool, json>> answers;
  std::vector<json> messages;

 private:
  shell::App& app_;
  std::mutex mutex_;
};

TEST(UpdaterStart, RemovesWhatAKilledInstallLeftBesideTheProgram) {
  test::TempDir dir;
  test::write_file(dir / "zorv-assistant", "program");
  // Six letters and digits after the prefix mark an install's temporary file; notes.txt has the
  // same prefix but not that form and must stay.
  test::write_file(dir / ".zorv-assistant.update-Ab12Cd", std::string(4096, 'x'));
  test::write_file(dir / ".zorv-assistant.update-notes.txt", "keep");
  shell::Config config;
  config.product_name = "ZORV助手";
  config.version = "0.1.4";
  config.identifier = "com.zorv.assistant.facility-test";
  config.app_data_dir_override = (dir / "data").string();
  shell::Builder builder;
  builder.backend(std::make_unique<NoWindows>())
      .facility(make_updater_facility(platform::WorkerPool::shared(), dir / "zorv-assistant"));
  auto app = builder.build(std::move(config));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_FALSE(std::filesystem::exists(dir / ".zorv-assistant.update-Ab12Cd"));
  EXPECT_EQ(test::read_file(dir / ".zorv-assistant.update-notes.txt"), "keep");
  EXPECT_EQ(test::read_file(dir / "zorv-assistant"), "program");
}

class UpdaterFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping ends SetUp here and the test body doesn't run, so the pointers set below may stay
    // null.
    if (std::string_view(build::tls_ca_bundle).empty()) {
      GTEST_SKIP() << "this build trusts no test authority (ZORV_TLS_CA_BUNDLE is empty)";
    }
    // The build's bundle is the shared test authority's certificate.
    ASSERT_EQ(test::TestCa::shared().ca_cert, std::filesystem::path(build::tls_ca_bundle));
    // A new key per test: its public half goes into the configuration, its secret half signs the
    // release.
    key_ = std::make_unique<test::MinisignKey>(dir_ / "key");

    shell::Config config;
    config.product_name = "ZORV助手";
    config.version = "0.1.4";
    config.identifier = "com.zorv.assistant.facility-test";
    config.app_data_dir_override = (dir_ / "data").string();
    // Commands are allowed by name and granted to window main, the label that call() passes.
    config.permissions.allowed = {"updater:check", "updater:download", "updater:install", "resources:close"};
    config.permissions.grant.windows = {"main"};
    config.updater.endpoints = {peer_.origin() + "/api/{{target}}/{{arch}}/{{current_version}}"};
    config.updater.pubkey = key_->public_base64();
    shell::Builder builder;
    // The facility is told which program to replace, so install writes into the temporary folder,
    // not over the running test.
    builder.backend(std::make_unique<NoWindows>()).facility(make_updater_facility(platform::WorkerPool::shared(), dir_ / "zorv-assistant"));
    auto app = builder.build(std::move(config));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = *app;
    page_ = std::make_shared<Page>(*app_);

    test::write_file(dir_ / "release", release_);
    const auto signature = key_->sign(dir_ / "release", "timestamp:1\tversion:0.1.5");
    // No pub_date, so the check must report a null date.
    const json reply = {{"version", "0.1.5"},
                        {"notes", "修复了一些问题"},
                        {"url", peer_.origin() + "/files/zorv-assistant"},
                        {"signature", test::base64(signature)}};
    // The release is served at its own path; a request for anything else gets the offer. reply is
    // copied because it is local to SetUp.
    peer_.set_handler([this, reply](const test::PeerRequest& request) {
      if (request.path() == "/files/zorv-assistant") return test::PeerResponse::ok(release_);
      return test::PeerResponse::ok(reply.dump());
    });
  }

  // Calls `name` as the page in window `main` does; the answer it got.
  std::pair<bool, json> call(const std::string& name, const json& args) {
    const auto before = page_->answers.size();
    // Arguments arrive as JSON text, as from the page.
    app_->router().route(shell::Call(page_, name, json::parse(args.dump()), "main", 1), true);
    // Page runs tasks inline, so the one answer must already be there; more or fewer than one is a
    // failure.
    EXPECT_EQ(page_->answers.size(), before + 1);
    return page_->answers.back();
  }

  // Members are destroyed in reverse order: page_ goes before app_, which it refers to, and the
  // folder goes last.
  test::TempDir dir_;
  test::HttpsPeer peer_;
  std::unique_ptr<test::MinisignKey> key_;
  std::shared_ptr<shell::App> app_;
  std::shared_ptr<Page> page_;
  const std::string release_ = std::string(200000, 'n') + "0.1.5";
};

TEST_F(UpdaterFacilityTest, PageCallsCheckDownloadInstallAndClose) {
  const json headers = json::array({json::array({"X-Installation-ID", "abc12345"}), json::array({"Accept-Language", "zh-CN"})});
  const auto [found, record] = call("updater:check", {{"headers", headers}, {"timeout", 15000}});
  ASSERT_TRUE(found) << record;
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["current_version"], "0.1.4");
  EXPECT_EQ(record["version"], "0.1.5");
  EXPECT_EQ(record["body"], "修复了一些问题");
  EXPECT_EQ(record["date"], nullptr);
  EXPECT_EQ(record["raw_json"]["url"], peer_.origin() + "/files/zorv-assistant");
  const auto rid = record["rid"].get<std::uint32_t>();
  EXPECT_EQ(peer_.requests().back().header("X-Installation-ID"), "abc12345");
  EXPECT_EQ(peer_.requests().back().path(), "/api/linux/x86_64/0.1.4");

  const auto [downloaded, nothing] = call("updater:download", {{"rid", rid}, {"on_event", 42}, {"timeout", 120000}});
  ASSERT_TRUE(downloaded) << nothing;
  EXPECT_EQ(nothing, nullptr);
  // Started, at least one chunk, finished; how the body is split into chunks is left open.
  ASSERT_GE(page_->messages.size(), 3u);
  EXPECT_EQ(page_->messages.front(),
            (json{{"callback", 42}, {"payload", {{"event", "started"}, {"content_length", release_.size()}}}}));
  EXPECT_EQ(page_->messages.back(), (json{{"callback", 42}, {"payload", {{"event", "finished"}}}}));
  std::uint64_t total = 0;
  // The first and last messages have no chunk_length and add 0, so the sum is the bytes reported
  // by the chunks: 200005.
  for (const auto& m : page_->messages) total += m["payload"].value("chunk_length", std::uint64_t{0});
  EXPECT_EQ(total, release_.size());
  // The download call passed no headers: those given to the check are sent again with the file
  // request.
  EXPECT_EQ(peer_.requests().back().header("Accept-Language"), "zh-CN");

  const auto [installed, _] = call("updater:install", {{"rid", rid}});
  ASSERT_TRUE(installed);
  EXPECT_EQ(test::read_file(dir_ / "zorv-assistant"), release_);

  // Closing frees the record: it can be neither downloaded nor installed again.
  EXPECT_TRUE(call("resources:close", {{"rid", rid}}).first);
  EXPECT_FALSE(call("updater:install", {{"rid", rid}}).first);
  EXPECT_FALSE(call("resources:close", {{"rid", rid}}).first);
}

TEST_F(UpdaterFacilityTest, NoUpdateResolvesNullAndBadArgumentsAreRefused) {
  peer_.set_handler([](const test::PeerRequest&) { return test::PeerResponse::ok("", 204); });
  const auto [ok, none] = call("updater:check", {{"headers", json::object({{"X-Installation-ID", "abc12345"}})}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(none, nullptr);

  // With the 204 handler a well-formed check succeeds, so these refusals come from the arguments:
  // headers as one string, a pair without a value, a negative and a zero timeout.
  for (const auto& args : {json{{"headers", "X-Installation-ID: abc"}}, json{{"headers", json::array({json::array({"a"})})}},
                           json{{"timeout", -5}}, json{{"timeout", 0}}}) {
    const auto [accepted, message] = call("updater:check", args);
    EXPECT_FALSE(accepted) << args;
    EXPECT_TRUE(message.is_string());
  }
  EXPECT_FALSE(call("updater:download", {{"rid", 999}, {"timeout", 1000}}).first);
  EXPECT_FALSE(call("updater:install", json::object()).first);

  // A handle of something else in the resource table is not an update record.
  const auto other = app_->resources().add(std::make_shared<int>(7));
  // The id is live but holds an int, so the lookup must check the type and not just the number.
  const auto [refused, text] = call("updater:install", {{"rid", other}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(text, "resource id " + std::to_string(other) + " is invalid");
}

TEST_F(UpdaterFacilityTest, FailedCheckRejectsWithText) {
  // The body would parse as JSON; the text must name the status, not complain about missing
  // fields.
  peer_.set_handler([](const test::PeerRequest&) { return test::PeerResponse::ok("{}", 503); });
  const auto [ok, message] = call("updater:check", {{"timeout", 15000}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "更新服务器答复了状态 503");
}

}  // namespace
}  // namespace zorv::updater
