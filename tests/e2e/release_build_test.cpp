// A release build (-DZORV_AUTOMATION=OFF) refuses a WebKitWebDriver session:
// the program starts and opens its window, yet no automation session comes
// up. The build is made once in the build folder (release-automation-off/),
// with this build's loopback settings so that nothing leaves the machine.
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"

namespace zorv::e2e {
namespace {

using window_test::RunDirs;
using window_test::Session;

TEST(ReleaseBuild, RefusesAWebDriverSession) {
  std::vector<std::string> args{"-DCMAKE_BUILD_TYPE=Release", "-DZORV_AUTOMATION=OFF", "-DZORV_TESTS=OFF",
                                "-DZORV_BENCH=OFF"};
  for (auto& s : loopback_settings()) args.push_back(s);
  const auto built = build_program(window_test::build_dir() / "release-automation-off", args);
  ASSERT_TRUE(built.has_value()) << built.error();

  RunDirs dirs;
  dirs.program = *built;
  window_test::LaunchOptions options;
  options.env["ANALYTICS_OFF"] = std::string("1");
  options.start_timeout = 20s;
  auto session = Session::launch(dirs, options);
  EXPECT_FALSE(session.has_value()) << "a release build accepted an automation session";

  // Not a failed start: the program came up as usual (the folders' destructor
  // ends it).
  EXPECT_TRUE(eventually([&] { return !window_test::program_processes(dirs).empty(); }, 10s));
  EXPECT_TRUE(eventually(
      [&] {
        const auto journal = dirs.journal();
        return !journal.empty() && journal.front().value("operation", "") == "app_start";
      },
      10s));
}

}  // namespace
}  // namespace zorv::e2e
