// open_brand_link with a recording xdg-open first on PATH.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/brand_links.hpp"
#include "app/command_fixture.hpp"
#include "build_settings.hpp"

namespace zorv::test {
namespace {

using nlohmann::json;

class BrandLinks : public CommandTest {
 protected:
  void SetUp() override {
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    // Records its argument count and each argument, one call per line, and
    // exits with the code in exit_code (0 when missing).
    write_file(bin_ / "xdg-open", "#!/bin/sh\n"
                                  "sleep 0.2\n"
                                  "line=\"$#\"\nfor a in \"$@\"; do line=\"$line|$a\"; done\n"
                                  "echo \"$line\" >> '" + (dir_ / "calls.txt").string() + "'\n"
                                  "exit $(cat '" + (dir_ / "exit_code").string() + "' 2>/dev/null || echo 0)\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "calls.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path bin_;
};

TEST_F(BrandLinks, OpensEachTargetsAddressAndJournalsItAfterTheBrowserExits) {
  struct Case {
    std::string target, address, operation;
  };
  const std::vector<Case> cases{{"docs", build::link_docs, "brand_docs"},
                                {"website", build::link_website, "brand_website"},
                                {"download", build::link_download, "brand_download"},
                                {"community", build::link_community, "brand_community"}};
  for (const auto& c : cases) {
    const auto answer = call("open_brand_link", {{"target", c.target}});
    EXPECT_TRUE(answer.ok) << c.target << ": " << answer.text;
    EXPECT_EQ(answer.text, "null");
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), "1|" + c.address) << c.target;
    ASSERT_FALSE(journal().empty());
    EXPECT_EQ(journal().back().operation, c.operation);
    EXPECT_EQ(journal().back().result, "success");
    EXPECT_EQ(journal().back().duration_ms, 0u);
    EXPECT_TRUE(c.address.starts_with("https://")) << c.address;
  }
  EXPECT_TRUE(std::string(build::link_docs).ends_with("/zh/guide/activation-tool"));
  EXPECT_TRUE(std::string(build::link_website).ends_with("/zh/"));
  EXPECT_TRUE(std::string(build::link_download).ends_with("/zh/#download"));
  EXPECT_EQ(journal().size(), 4u);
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
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(journal().empty());
}

TEST_F(BrandLinks, ABrowserThatFailsIsRefusedWithoutAnEntry) {
  write_file(dir_ / "exit_code", "1");
  const auto answer = call("open_brand_link", {{"target", "website"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value(), "无法打开浏览器，请稍后重试");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(journal().empty());

  ::setenv("PATH", (dir_ / "empty").c_str(), 1);  // no xdg-open anywhere
  EXPECT_EQ(call("open_brand_link", {{"target", "website"}}).value(), "无法打开浏览器，请稍后重试");
  EXPECT_TRUE(journal().empty());
}

TEST_F(BrandLinks, TwoQuickCallsOpenTwoRequestsAndWriteTwoEntries) {
  const auto a = start("open_brand_link", {{"target", "download"}});
  const auto b = start("open_brand_link", {{"target", "community"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(context_->wait(*a) && context_->wait(*b));
  EXPECT_EQ(calls().size(), 2u);
  ASSERT_EQ(journal().size(), 2u);
  std::set<std::string> ops{journal()[0].operation, journal()[1].operation};
  EXPECT_EQ(ops, (std::set<std::string>{"brand_download", "brand_community"}));
}

}  // namespace
}  // namespace zorv::test
