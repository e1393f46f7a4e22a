// The file-name rules that decide which files are photos and which are raw, and engine start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/raw_engine/raw_engine.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/engine/geometry/sampler_setup.h"

namespace pelquora::app::raw_engine {
namespace {

// Checks two path predicates against a table of names, then starts the engine in throwaway folders
// and inspects the context it returns. The start-up tests each use their own root under the
// temporary directory, so neither depends on folders left by the other. The last one follows a
// chain in which each step needs the one before: engine context, lens database, opened raw, lens
// entry, calibration, correction.
TEST(FileKinds, RawAndSupportedByName) {
  struct Case {
    std::string name;
    bool raw;
    bool supported;
  };
  // The two answers are independent: "._IMG_0001.CR2" and the name with bytes that are not UTF-8
  // count as raw yet are unsupported, while "scan.TIF" is the reverse. Only the last extension
  // counts, so "archive.tar.nef" is raw, but ".nef" is a bare dot name without an extension. The
  // accented name is split into two literals because a hex escape would otherwise take the
  // following f as another digit.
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
    // The test creates nothing under /shoot, so the answers have to come from the path itself.
    const std::filesystem::path p = std::filesystem::path("/shoot") / c.name;
    EXPECT_EQ(is_raw_photo_path(p), c.raw) << c.name;
    EXPECT_EQ(is_supported_photo_path(p), c.supported) << c.name;
  }
}

TEST(EngineStartup, CreatesItsFoldersAndAContextWithADecodeCache) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() /
                    ("pelquora-raw-engine-" + std::to_string(::getpid()));
  // Neither "data" nor "deep" exists yet, so start-up has to create the parent folders as well.
  auto engine = init_raw_engine(root / "data" / "deep", root / "cache");
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "deep"));
  EXPECT_TRUE(engine->context->store.decoded->enabled());
  EXPECT_EQ(engine->context->store.decoded->build_id(), kBuildId);
  std::filesystem::remove_all(root);
}

// The engine's renders sample through the Lensfun database the first start installed: the
// context's lens set-up reads it, and the EOS 30D raw's EF-S 18-55 mm gets a calibration and a
// correction from it.
TEST(EngineStartup, RendersReachTheInstalledLensfunDatabase) {
  const std::filesystem::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!std::filesystem::exists("/usr/share/lensfun/version_1") || !std::filesystem::exists(raw))
    GTEST_SKIP() << "liblensfun-data-v1 or rawtran-doc is not installed";
  const auto root = std::filesystem::temp_directory_path() /
                    ("pelquora-raw-engine-lensfun-" + std::to_string(::getpid()));
  auto engine = init_raw_engine(root / "data", root / "cache");
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(engine->context->lens_setup);
  const trevanoke::model::LensfunServices& lensfun = engine->context->lens_setup->lensfun();
  const auto database = lensfun.installed_lensfun_database("");
  ASSERT_TRUE(database);
  EXPECT_GT(database->lenses.size(), 500u);
  auto opened = core::open_photo(engine->context, raw);
  ASSERT_TRUE(opened);
  const core::OpenedPhoto& photo = **opened;
  const trevanoke::model::PhotoDetails facts =
      core::render_facts_of(photo.info, {photo.summary.width, photo.summary.height});
  // Both fragments must match, since the focal range and aperture alone could also fit another
  // mount's lens; the first match is taken.
  const auto lens = std::ranges::find_if(database->lenses, [](const auto& l) {
    return l.model.name.find("18-55mm f/3.5-5.6") != std::string::npos &&
           l.model.name.find("EF-S") != std::string::npos;
  });
  ASSERT_NE(lens, database->lenses.end());
  const auto choice = lensfun.lensfun_calibration_for_recipe(*lens, *database, facts);
  ASSERT_TRUE(choice);
  const trevanoke::model::LensfunResolution resolved =
      lensfun.resolve_lensfun_choice(*choice, facts);
  // The guard avoids indexing an empty message list when the correction is missing without an
  // explanation.
  EXPECT_TRUE(resolved.correction) << (resolved.messages.empty() ? "" : resolved.messages[0]);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
