/*
 * Checks how the data and cache folders are derived from the environment: an absolute
 * XDG_DATA_HOME comes first, then HOME, and otherwise an error. Each block sets both variables it
 * depends on, so the result does not hinge on the environment of whoever runs the test.
 */
#include "app/data_folder.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/tests/test_support.h"

namespace pelquora::app {
namespace {

using testing::ScopedEnv;

TEST(DataFolder, XdgRulesAndNoRelativeFallback) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder().value(), "/data/xdg/pelquora-editor");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder().value(), "/home/u/.local/share/pelquora-editor");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");  // ignored: not absolute
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder().value(), "/home/u/.local/share/pelquora-editor");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", std::nullopt);
    auto r = app_data_folder();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The data folder cannot be found: neither XDG_DATA_HOME nor HOME names an absolute "
              "folder");
  }
  {
    // A relative HOME is refused too, since a path built on it would change with the working
    // directory.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "home/u");
    EXPECT_FALSE(app_data_folder());
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_cache_folder().value(), "/home/u/.cache/pelquora-editor");
  }
}

}  // namespace
}  // namespace pelquora::app
