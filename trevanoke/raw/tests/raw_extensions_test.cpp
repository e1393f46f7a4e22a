/*
 * Checks which file names and bare extensions count as raw, ignoring letter case; a name is judged
 * by the text after its last dot.
 */
#include <gtest/gtest.h>

#include <string>

#include "trevanoke/raw/raw_extensions.h"

namespace trevanoke::raw {
namespace {

TEST(RawFileExtensions, Names) {
  for (const char* raw : {"IMG_1.CR3", "img_1.cr3", "a.b.NeF", "photo.rw2", "/shoot/DSC.ARW",
                          "x.3FR", "x.x3f", "x.K25"}) {
    EXPECT_TRUE(is_raw_file_extension(raw)) << raw;
  }
  // A raw ending is not enough: names that start with a dot, such as ".cr3", are refused too.
  for (const char* other : {"IMG_1.CR3.xmp", "raw", "._IMG_1.CR3", ".cr3", "photo.rw1", "a.", "..",
                            "/shoot/", "", "x.c\xc3\xa9r", "x.CR\xe2\x80\x8b"}) {
    EXPECT_FALSE(is_raw_file_extension(other)) << other;
  }
  EXPECT_EQ(kRawFileExtensions.size(), 28u);
  for (std::string_view e : kRawFileExtensions) {
    EXPECT_TRUE(is_raw_file_extension("p." + std::string(e))) << e;
  }
}

TEST(RawFileExtensions, ExtensionText) {
  for (const char* raw : {"kdc", "MRW", "Crw", "k25", "3fr"})
    EXPECT_TRUE(is_raw_extension(raw)) << raw;
  // The last literal is split because "\xa4C" would read C as another hex digit of the escape.
  for (const char* other : {"", "jpg", "kdc ", ".kdc", "cr", "cr33",
                            "K\xc3\xa4"
                            "C"}) {
    EXPECT_FALSE(is_raw_extension(other)) << other;
  }
}

}  // namespace
}  // namespace trevanoke::raw
