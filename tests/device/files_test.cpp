// The durable rename of the platform's file layer.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "support/folder_syncs.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(RenameAndSyncFolder, SyncsTheFolderOnceTheNewNameIsInPlace) {
  test::TempDir dir;
  write_file(dir / "a.pending", "new");
  write_file(dir / "a.json", "old");
  test::FolderSyncs syncs;
  bool in_place_at_sync = false;
  syncs.at_sync = [&](const fs::path&) {
    in_place_at_sync = !fs::exists(dir / "a.pending") && read_file(dir / "a.json") == "new";
  };
  ASSERT_TRUE(rename_and_sync_folder(dir / "a.pending", dir / "a.json", syncs.hook()).has_value());
  EXPECT_EQ(syncs.folders, std::vector<fs::path>{dir.path()});
  EXPECT_TRUE(in_place_at_sync);

  // A rename that fails syncs nothing; a folder that is not there cannot be synced.
  const auto missing = rename_and_sync_folder(dir / "gone", dir / "b.json", syncs.hook());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(sync_folder(dir / "nowhere", syncs.hook()).has_value());
  EXPECT_EQ(syncs.folders.size(), 1u);
}

}  // namespace
}  // namespace zorv::platform
