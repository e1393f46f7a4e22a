/*
 * Checks two parts of the model library: recognising raw photo files by name, and choosing the
 * per-user data and cache folders from the environment. The name checks are table-driven and print
 * the failing input. The folder checks run in separate blocks, each holding guard objects that set
 * the variables before the lookup and put them back when the block ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "trevanoke/model/data_folder.h"
#include "trevanoke/model/raw_extensions.h"

namespace trevanoke::model {
namespace {

TEST(RawFileExtensions, Names) {
  for (const char* raw : {"IMG_1.CR3", "img_1.cr3", "a.b.NeF", "photo.rw2", "/shoot/DSC.ARW",
                          "x.3FR", "x.x3f", "x.K25"}) {
    EXPECT_TRUE(is_raw_file_extension(raw)) << raw;
  }
  // Near misses: a further suffix after the raw one, no dot, a leading "._", nothing before the
  // dot, an empty extension, and non-ASCII bytes in the extension.
  for (const char* other : {"IMG_1.CR3.xmp", "raw", "._IMG_1.CR3", ".cr3", "photo.rw1", "a.", "..",
                            "/shoot/", "", "x.c\xc3\xa9r", "x.CR\xe2\x80\x8b"}) {
    EXPECT_FALSE(is_raw_file_extension(other)) << other;
  }
  // Changing the extension list means updating this count too.
  EXPECT_EQ(kRawFileExtensions.size(), 28u);
  for (std::string_view e : kRawFileExtensions) {
    EXPECT_TRUE(is_raw_file_extension("p." + std::string(e))) << e;
  }
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string because setenv or unsetenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not owned, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataFolder, XdgRulesAndNoRelativeFallback) {
  {
    EnvGuard xdg("XDG_DATA_HOME", "/data/xdg");
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder().value(), "/data/xdg/pelquora-editor");
  }
  {
    EnvGuard xdg("XDG_DATA_HOME", nullptr);
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder().value(), "/home/u/.local/share/pelquora-editor");
  }
  {
    EnvGuard xdg("XDG_DATA_HOME", "relative/dir");  // ignored: not absolute
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder().value(), "/home/u/.local/share/pelquora-editor");
  }
  {
    // An empty value counts as no folder, and with HOME unset the lookup returns an error.
    EnvGuard xdg("XDG_DATA_HOME", "");
    EnvGuard home("HOME", nullptr);
    auto r = app_data_folder();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The data folder cannot be found: neither XDG_DATA_HOME nor HOME names an absolute "
              "folder");
  }
  {
    EnvGuard xdg("XDG_DATA_HOME", nullptr);
    EnvGuard home("HOME", "home/u");
    EXPECT_FALSE(app_data_folder());
  }
  {
    EnvGuard xdg("XDG_CACHE_HOME", nullptr);
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(app_cache_folder().value(), "/home/u/.cache/pelquora-editor");
  }
}

}  // namespace
}  // namespace trevanoke::model
