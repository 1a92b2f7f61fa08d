// open_brand_link with a desktop of the test's own: its default handler of
// https addresses is a "browser" that notes its arguments and then stays up
// for ten minutes, the way a browser run in the foreground does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/brand_links.hpp"
#include "app/command_fixture.hpp"
#include "build_settings.hpp"
#include "platform/files.hpp"
#include "support/polling.hpp"

namespace zorv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The desktop's folders: one per test program, since the desktop library
// reads them once per process.
struct Desktop {
  Desktop() {
    const auto applications = dir / "data" / "applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "none");
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=zorv-test-browser.desktop\n");
    write_file(applications / "zorv-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
               "MimeType=x-scheme-handler/https;\nExec=" + browser().string() + " %u\n");
    // Notes its file mask, then its process id, its argument count and each
    // argument, one start per line, then runs on.
    write_file(browser(), "#!/bin/sh\n"
                          "umask >> '" + masks().string() + "'\n"
                          "line=\"$$ $#\"\nfor a in \"$@\"; do line=\"$line|$a\"; done\n"
                          "echo \"$line\" >> '" + calls().string() + "'\n"
                          "exec sleep 600\n");
    ::chmod(browser().c_str(), 0755);
    // A desktop session has a display; desktop tools look for one before they
    // use the desktop's handlers (nothing here draws on it).
    ::setenv("DISPLAY", ":0", 0);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  }
  std::filesystem::path browser() const { return dir / "browser"; }
  std::filesystem::path calls() const { return dir / "calls.txt"; }
  std::filesystem::path masks() const { return dir / "masks.txt"; }
  TempDir dir;
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

struct Start {
  pid_t pid = -1;
  std::string args;  // "<count>|<arg>|..."
};

class BrandLinks : public CommandTest {
 protected:
  void SetUp() override { std::filesystem::remove(desktop().calls()); }
  // Every browser the test started goes with it.
  void TearDown() override {
    for (const auto& s : starts()) ::kill(s.pid, SIGKILL);
    ::chmod(desktop().browser().c_str(), 0755);
  }
  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::ifstream in(desktop().calls());
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      out.push_back({static_cast<pid_t>(std::stol(line.substr(0, space))), line.substr(space + 1)});
    }
    return out;
  }
  // Waits until `n` browsers have noted their start.
  std::vector<Start> wait_for_starts(std::size_t n) const {
    return test::wait_for_reports([&] { return starts(); }, n);
  }
};

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST_F(BrandLinks, EachTargetOpensItsAddressAndTheCallAnswersWhileTheBrowserRuns) {
  struct Case {
    std::string target, address, operation;
  };
  const std::vector<Case> cases{{"docs", build::link_docs, "brand_docs"},
                                {"website", build::link_website, "brand_website"},
                                {"download", build::link_download, "brand_download"},
                                {"community", build::link_community, "brand_community"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The answer comes while the browser started for it stays up (for ten minutes).
    const auto answer = call("open_brand_link", {{"target", c.target}});
    EXPECT_TRUE(answer.ok) << c.target << ": " << answer.text;
    EXPECT_EQ(answer.text, "null");
    const auto seen = wait_for_starts(i + 1);
    ASSERT_EQ(seen.size(), i + 1) << c.target << ": the browser did not start";
    EXPECT_EQ(seen.back().args, "1|" + c.address) << c.target;
    EXPECT_TRUE(running(seen.back().pid)) << c.target;
    // The browser is the user's: a session of its own, not the program's.
    EXPECT_NE(::getsid(seen.back().pid), ::getsid(0)) << c.target;
    ASSERT_EQ(journal().size(), i + 1);
    EXPECT_EQ(journal().back().operation, c.operation);
    EXPECT_EQ(journal().back().result, "success");
    EXPECT_EQ(journal().back().duration_ms, 0u);
    EXPECT_TRUE(c.address.starts_with("https://")) << c.address;
  }
  EXPECT_TRUE(std::string(build::link_docs).ends_with("/zh/guide/activation-tool"));
  EXPECT_TRUE(std::string(build::link_website).ends_with("/zh/"));
  EXPECT_TRUE(std::string(build::link_download).ends_with("/zh/#download"));
}

TEST_F(BrandLinks, OtherTargetsAreRefusedAndStartNothing) {
  for (const char* target : {"Docs", "", "DOCS", "docs ", "https://evil.example/", "blog"}) {
    const auto answer = call("open_brand_link", {{"target", target}});
    EXPECT_FALSE(answer.ok) << target;
    EXPECT_EQ(answer.value(), "无效的品牌入口") << target;
  }
  const auto number = call("open_brand_link", {{"target", 3}});
  EXPECT_FALSE(number.ok);
  EXPECT_NE(number.value().get<std::string>().find("`target`"), std::string::npos);
  // A browser started for any of those would have been started before the one
  // for this call, which is waited for.
  ASSERT_TRUE(call("open_brand_link", {{"target", "docs"}}).ok);
  const auto seen = wait_for_starts(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, std::string("1|") + build::link_docs);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].operation, "brand_docs");
}

TEST_F(BrandLinks, ABrowserThatCannotStartIsRefusedWithoutAnEntry) {
  ::chmod(desktop().browser().c_str(), 0644);  // the handler's program cannot run
  const auto answer = call("open_brand_link", {{"target", "website"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value(), "无法打开浏览器，请稍后重试");
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(starts().empty());
}

TEST_F(BrandLinks, TwoQuickCallsOpenTwoRequestsAndWriteTwoEntries) {
  const auto a = start("open_brand_link", {{"target", "download"}});
  const auto b = start("open_brand_link", {{"target", "community"}});
  ASSERT_TRUE(a && b);
  const auto first = context_->wait(*a);
  const auto second = context_->wait(*b);
  ASSERT_TRUE(first && second) << "a call waited for its browser";
  EXPECT_TRUE(first->ok && second->ok) << first->text << " " << second->text;
  EXPECT_EQ(wait_for_starts(2).size(), 2u);
  ASSERT_EQ(journal().size(), 2u);
  std::set<std::string> ops{journal()[0].operation, journal()[1].operation};
  EXPECT_EQ(ops, (std::set<std::string>{"brand_download", "brand_community"}));
}

// The program keeps what it creates private; the browser it starts is the
// user's and saves the user's files with the mask the program was started with.
TEST_F(BrandLinks, TheBrowserStartsWithTheUsersFileMask) {
  std::filesystem::remove(desktop().masks());
  const mode_t before = ::umask(022);
  platform::keep_new_files_private();
  const auto answer = call("open_brand_link", {{"target", "docs"}});
  platform::restore_started_file_mask();
  ::umask(before);
  ASSERT_TRUE(answer.ok) << answer.text;
  ASSERT_EQ(wait_for_starts(1).size(), 1u) << "the browser did not start";
  EXPECT_EQ(read_file(desktop().masks()), "0022\n");
}

}  // namespace
}  // namespace zorv::test
