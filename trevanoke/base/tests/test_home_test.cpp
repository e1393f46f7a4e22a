// The test programs' main gives each process data, cache and temporary folders of its own, never
// the user's or the shared /tmp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(TestHome, TheDataCacheAndTemporaryFoldersAreTheProcesssOwn) {
  namespace fs = std::filesystem;
  fs::path parent;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    const fs::path folder = value;
    EXPECT_TRUE(folder.is_absolute()) << name;
    EXPECT_TRUE(fs::is_directory(folder)) << name;
    EXPECT_EQ(folder.parent_path().filename().string().rfind("pelquora-test-home-", 0), 0u)
        << name << " = " << value;
    if (parent.empty()) parent = folder.parent_path();
    EXPECT_EQ(folder.parent_path(), parent) << name;
  }
  EXPECT_EQ(fs::temp_directory_path(), fs::path(std::getenv("TMPDIR")));
}

}  // namespace
