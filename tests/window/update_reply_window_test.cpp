// The update check that the page makes at start, answered by a hostile
// server on the test build's update endpoint: the program reads the reply,
// refuses it and goes on; the failed silent check shows nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "build_settings.hpp"
#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A well-formed signature file in Base64 (it signs nothing here: the reply is
// refused before any signature is looked at).
constexpr const char* signature_base64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVSV3RycC9tNXdxa3BXQ1V5UHF4UkMrOEdk"
    "SFB5MWY1THRXcHNDUU1iMHdkVlRKak5BV1I5QjlSbUpzYUFiNmpkWnorUFhORGEva05xUmMxQml0VHJuWTgrM01lMjNCV1E4PQp0cnVzdGVk"
    "IGNvbW1lbnQ6IHRpbWVzdGFtcDoxCWZpbGU6Zgl2ZXJzaW9uOjAuMS41CjdTd1JyYnVGSExHMEJLWHdrdnFHWEdQNEk4SkczVDh5MFBNZHE0"
    "dzV4VXpYeEFZaXhnNjlGSkEzNXdYNFNZeVhNclJtTGNyMk5saG5IWTBhK3Q5WUNRPT0K";

TEST(UpdateReply, ADeepReplyAtStartLeavesTheProgramRunningAndTheDialogClosed) {
  std::smatch m;
  const std::string endpoint = build::update_endpoint;
  if (!std::regex_search(endpoint, m, std::regex("^https://127\\.0\\.0\\.1:([0-9]+)/"))) {
    GTEST_SKIP() << "this build's update endpoint is not on loopback (scripts/test-settings.sh)";
  }
  // A newer release whose reply holds a further key nested 60,000 deep
  // (120 kB, well under the reply's size limit).
  const std::string reply = std::string(R"({"version":"9.9.9","url":"https://127.0.0.1:1/files/x","signature":")") +
                            signature_base64 + R"(","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  std::unique_ptr<test::HttpsPeer> server;
  ASSERT_NO_THROW(server = std::make_unique<test::HttpsPeer>(static_cast<std::uint16_t>(std::stoi(m[1]))))
      << "the update endpoint's port is taken";
  server->set_default(test::PeerResponse::ok(reply));

  RunDirs dirs;
  const auto [name, inspector] = inspector_environment();
  auto program = Program::start(dirs, {"--automation"}, {{name, inspector}, {"ANALYTICS_OFF", ""}});
  ASSERT_TRUE(program.has_value()) << program.error();
  LaunchOptions options;
  options.attach_to = inspector;
  auto session = Session::launch(dirs, options);
  ASSERT_TRUE(session.has_value()) << session.error() << "\n" << (*program)->output();

  // The silent check asks, gets the reply, and fails: the page keeps its
  // error for the dialog, which stays closed.
  nlohmann::json seen;
  const bool failed = eventually(
      [&] {
        try {
          seen = (*session)->execute(
              "const d = document.querySelector('[data-testid=update-dialog]');"
              "const e = document.querySelector('[data-testid=update-error]');"
              "return {open: !!(d && d.open), failure: e ? e.textContent : ''};");
        } catch (const std::exception& e) {
          seen = e.what();
        }
        return seen.is_object() && !seen.value("failure", "").empty();
      },
      30s);
  ASSERT_TRUE(failed) << "the silent check did not end: " << seen.dump()
                      << "\nexit status (-1: running): " << (*program)->wait(5s).value_or(-1) << "\n"
                      << (*program)->output();
  EXPECT_EQ(seen["open"], false) << seen.dump();
  EXPECT_FALSE(server->requests().empty());
  ASSERT_FALSE((*program)->wait(0ms).has_value()) << "the program ended:\n" << (*program)->output();
  EXPECT_EQ(::kill((*program)->pid(), 0), 0);

  (*session)->close_window();
  const auto code = (*program)->wait(15s);
  ASSERT_TRUE(code.has_value()) << "the program did not end on close";
  EXPECT_EQ(*code, 0) << (*program)->output();
}

}  // namespace
}  // namespace zorv::window_test
