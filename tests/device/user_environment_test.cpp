// The environment that the start leaves to the libraries and the children:
// the XDG base folders that are no absolute path are dropped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.hpp"

namespace zorv::platform {
namespace {

constexpr const char* base_folders[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                        "XDG_RUNTIME_DIR"};

// The environment's `names` as they were, back when it goes.
class KeptEnvironment {
 public:
  template <typename Names>
  explicit KeptEnvironment(const Names& names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      kept_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~KeptEnvironment() {
    for (const auto& [name, value] : kept_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> kept_;
};

TEST(BaseFolders, OnlyAnAbsolutePathStaysInTheEnvironment) {
  const KeptEnvironment kept(base_folders);
  for (const char* value : {"", "relcache", "./cache", "~/cache", "/home/user/.cache"}) {
    SCOPED_TRACE(value);
    for (const char* name : base_folders) ::setenv(name, value, 1);
    drop_relative_base_folders();
    for (const char* name : base_folders) {
      const char* now = std::getenv(name);
      if (*value == '/') {
        EXPECT_STREQ(now, value) << name;
      } else {
        EXPECT_EQ(now, nullptr) << name;
      }
    }
  }
}

}  // namespace
}  // namespace zorv::platform
