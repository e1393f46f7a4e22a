// The file-name rules that decide which files are photos and which are raw, and engine start-up.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/raw_engine/raw_engine.h"

namespace pelquora::app::raw_engine {
namespace {

TEST(FileKinds, RawAndSupportedByName) {
  struct Case {
    std::string name;
    bool raw;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"IMG_0001.CR2", true, true},
      {"img_0001.cr2", true, true},
      {"scan.TIF", false, true},
      {"scan.Tiff", false, true},
      {"photo.webp", false, true},
      // The engine opens these rendered types too.
      {"photo.heic", false, true},
      {"photo.HIF", false, true},
      {"photo.avif", false, true},
      {"photo.jxl", false, true},
      {"photo.jpe", false, false},
      {"photo.gif", false, false},
      {"archive.tar.nef", true, true},
      {".nef", false, false},
      {"photo.", false, false},
      {"._IMG_0001.CR2", true, false},
      {"photo.nefx", false, false},
      {"photo.n\xc3\xa9"
       "f",
       false, false},
      {std::string("bad\xff\xfe") + ".nef", true, false},
      {"..", false, false},
      {"DSC_0001.3FR", true, true},
  };
  for (const Case& c : cases) {
    const std::filesystem::path p = std::filesystem::path("/shoot") / c.name;
    EXPECT_EQ(is_raw_photo_path(p), c.raw) << c.name;
    EXPECT_EQ(is_supported_photo_path(p), c.supported) << c.name;
  }
}

TEST(EngineStartup, CreatesItsFoldersAndAContextWithADecodeCache) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("pelquora-raw-engine-" + std::to_string(::getpid()));
  auto engine = init_raw_engine(root / "data" / "deep", root / "cache");
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "deep"));
  EXPECT_TRUE(engine->context->store.decoded->enabled());
  EXPECT_EQ(engine->context->store.decoded->build_id(), kBuildId);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
