// The thumbnails kept in the cache folder: a second start finds what the first made, a changed
// photo or another size does not, a damaged file is dropped, an engine-rendered thumbnail is kept
// under the inputs of its recipe (a changed edit, XMP or raw-default rule makes a new one), and
// the folder is held below its limit by removing the oldest files.
#include "app/raw_engine/thumbnail_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"

namespace pelquora::app::raw_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh folder `dir` with a shoot of one photo, a copy of the JPEG; its path.
fs::path shoot_of_one(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir / "shoot");
  const fs::path photo = dir / "shoot" / "flower.jpg";
  fs::copy_file(kJpeg, photo);
  return photo;
}

TEST(ThumbnailFiles, AReopenedShootFindsItsThumbnailsAndAChangedPhotoDoesNot) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path dir = temp_path("thumbnail-files");
  const fs::path photo = shoot_of_one(dir);
  const RawEngine engine = scratch_engine();

  const ThumbnailFiles first(dir / "thumbnails");
  auto made = render_thumbnail_image(engine, photo, {}, false, false, 240, &first);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, *render_thumbnail_image(engine, photo, {}, false, false, 240));
  const auto file = first.file_for(photo, 240);
  ASSERT_TRUE(file && fs::exists(*file));
  EXPECT_EQ(read_all(*file), *made);

  // Another start over the same folder answers from the file: a marker put in it comes back.
  const ThumbnailFiles second(dir / "thumbnails");
  const std::vector<std::uint8_t> marker = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  {
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(marker.data()), marker.size());
  }
  auto kept = render_thumbnail_image(engine, photo, {}, false, false, 240, &second);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, marker);
  // Another size, and an edited photo, are made again.
  EXPECT_NE(second.file_for(photo, 320), file);
  auto edited = render_thumbnail_image(engine, photo, {}, false, true, 240, &second);
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_NE(*edited, marker);

  // A rewritten photo has another file: its new thumbnail is made, not the marker served.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::copy_file(kJpeg, photo, fs::copy_options::overwrite_existing);
  fs::last_write_time(photo, fs::file_time_type::clock::now());
  EXPECT_NE(second.file_for(photo, 240), file);
  auto again = render_thumbnail_image(engine, photo, {}, false, false, 240, &second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  fs::remove_all(dir);
}

TEST(ThumbnailFiles, AnEngineRenderIsKeptUnderItsRecipeAndAChangedRecipeMakesANewOne) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const fs::path dir = temp_path("thumbnail-files-engine");
  const fs::path photo = shoot_of_one(dir);
  RawEngine engine = scratch_engine();
  const ThumbnailFiles files(dir / "thumbnails");
  EditSliders edit;
  edit.exposure = 0.5f;

  auto made = render_thumbnail_image(engine, photo, edit, false, true, 240, &files);
  ASSERT_TRUE(made) << made.error().message;
  const auto key = engine_thumbnail_recipe_key(engine, photo, false, &edit);
  const auto file = files.file_for(photo, 240, key);
  ASSERT_TRUE(file && fs::exists(*file));
  EXPECT_EQ(read_all(*file), *made);
  // Not the unedited photo's file, nor the starting recipe's.
  EXPECT_NE(file, files.file_for(photo, 240));
  EXPECT_NE(file,
            files.file_for(photo, 240, engine_thumbnail_recipe_key(engine, photo, false, nullptr)));
  // The next request answers from the file: a marker put in it comes back.
  const std::vector<std::uint8_t> marker = {0xFF, 0xD8, 4, 5, 6, 0xFF, 0xD9};
  {
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(marker.data()), marker.size());
  }
  auto kept = render_thumbnail_image(engine, photo, edit, false, true, 240, &files);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, marker);

  // Each change of the recipe's inputs names another file; the marker is not served for it.
  struct Change {
    const char* what;
    std::function<void()> apply, undo;
  };
  const fs::path sidecar = dir / "shoot" / "flower.jpg.xmp";
  const auto rules_before = engine.defaults;
  const std::vector<Change> changes = {
      {"another slider value", [&] { edit.exposure = 0.75f; }, [&] { edit.exposure = 0.5f; }},
      {"another slider", [&] { edit.clarity = 0.2f; }, [&] { edit.clarity = 0.0f; }},
      {"an XMP sidecar",
       [&] {
         std::ofstream(sidecar)
             << R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/)"
                R"(1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:crs="http://ns.adobe.com/)"
                R"(camera-raw-settings/1.0/" crs:Exposure2012="+1.00"/></rdf:RDF></x:xmpmeta>)";
       },
       [&] { fs::remove(sidecar); }},
      {"a raw-default rule",
       [&] {
         core::RawDefaultRules rules;
         rules.base.form = 1;
         rules.base.second = "preset";
         engine.defaults = core::set_raw_defaults(engine.context, std::move(rules));
       },
       [&] { engine.defaults = rules_before; }},
  };
  for (const Change& change : changes) {
    change.apply();
    EXPECT_NE(files.file_for(photo, 240, engine_thumbnail_recipe_key(engine, photo, false, &edit)),
              file)
        << change.what;
    auto again = render_thumbnail_image(engine, photo, edit, false, true, 240, &files);
    ASSERT_TRUE(again) << change.what << ": " << again.error().message;
    EXPECT_NE(*again, marker) << change.what;
    change.undo();
    EXPECT_EQ(engine_thumbnail_recipe_key(engine, photo, false, &edit), key) << change.what;
  }
  fs::remove_all(dir);
}

TEST(ThumbnailFiles, DamagedFilesAreDroppedAndMissingPhotosHaveNone) {
  const fs::path dir = temp_path("thumbnail-files-damaged");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path photo = dir / "photo.jpg";
  std::ofstream(photo) << "x";
  const ThumbnailFiles files(dir / "thumbnails");
  EXPECT_FALSE(files.file_for(dir / "gone.jpg", 240));
  EXPECT_FALSE(files.find(dir / "gone.jpg", 240));
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 9, 0xFF, 0xD9};
  for (const std::vector<std::uint8_t>& damaged :
       {std::vector<std::uint8_t>{0xFF, 0xD8, 9, 9}, std::vector<std::uint8_t>{1, 2, 3, 4, 5},
        std::vector<std::uint8_t>{0xFF}}) {
    files.store(photo, 240, jpeg);
    ASSERT_EQ(files.find(photo, 240), jpeg);
    const fs::path file = *files.file_for(photo, 240);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    out.close();
    EXPECT_FALSE(files.find(photo, 240));
    EXPECT_FALSE(fs::exists(file));
  }
  fs::remove_all(dir);
}

TEST(ThumbnailFiles, TheFolderKeepsItsNewestFilesUnderTheLimit) {
  const fs::path dir = temp_path("thumbnail-files-limit");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const ThumbnailFiles files(dir / "thumbnails", 10'000);
  std::vector<std::uint8_t> jpeg(1000, 0);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[998] = 0xFF, jpeg[999] = 0xD9;
  std::vector<fs::path> photos;
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 14; ++i) {
    photos.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
    std::ofstream(photos.back()) << i;
    files.store(photos.back(), 240, jpeg);
    fs::last_write_time(*files.file_for(photos.back(), 240), start + std::chrono::minutes(i));
  }
  // Stores leave only their thumbnails in the folder, no temporary file.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir / "thumbnails")) {
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 14u);
  // A write a crash cut short left its temporary file: it counts, and being the oldest it goes.
  const fs::path left = dir / "thumbnails" / "0123456789abcdef0123456789abcdef.jpg.1-1.partial";
  {
    std::ofstream out(left, std::ios::binary);
    out << std::string(2000, 'x');
  }
  fs::last_write_time(left, start - std::chrono::minutes(1));
  files.prune();
  // 16,000 bytes over a 10,000 limit: the oldest go until 8,000 are left.
  EXPECT_FALSE(fs::exists(left));
  for (int i = 0; i < 14; ++i) EXPECT_EQ(files.find(photos[i], 240).has_value(), i >= 6) << i;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelquora::app::raw_engine
