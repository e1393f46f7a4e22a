// A raw described from its metadata alone (the partial-read planner's ranges) against the same
// raw opened from the whole file: the real camera raws beside the project and the EOS 30D raw of
// rawtran-doc must give the same description, summary and starting recipe either way, the white
// balance of a raw that records none once it is measured from its sensor data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/model/saved_recipe.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

std::vector<fs::path> real_raws() {
  std::vector<fs::path> out;
  for (const char* dir : {"../shared/rawsamples", "../shared/rawsamples/metadata-only"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && ext != ".md" && e.path().filename() != "SHA256SUMS")
        out.push_back(e.path());
    }
  }
  out.emplace_back("/usr/share/doc/rawtran/IMG_5952.CR2");
  std::erase_if(out, [](const fs::path& p) { return !fs::exists(p); });
  std::sort(out.begin(), out.end());
  return out;
}

std::string start_recipe_text(const OpenedPhoto& photo) {
  auto defaults = set_raw_defaults(context(), {});
  auto start = default_recipe_for_photo(photo, *defaults);
  if (!start) return "no start: " + start.error().display();
  auto text = model::write_saved_recipe(start->recipe);
  return text ? *text : "unwritable";
}

void expect_same_description(const decode::PhotoDescription& a, const decode::PhotoDescription& b) {
  EXPECT_EQ(a.make, b.make);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.lens_name, b.lens_name);
  EXPECT_EQ(a.camera_names, b.camera_names);
  EXPECT_EQ(a.image_size.width, b.image_size.width);
  EXPECT_EQ(a.image_size.height, b.image_size.height);
  EXPECT_EQ(a.sensor_size.width, b.sensor_size.width);
  EXPECT_EQ(a.sensor_size.height, b.sensor_size.height);
  EXPECT_EQ(a.orientation, b.orientation);
  EXPECT_EQ(a.iso, b.iso);
  EXPECT_EQ(a.exposure_time, b.exposure_time);
  EXPECT_EQ(a.f_number, b.f_number);
  EXPECT_EQ(a.focal_length, b.focal_length);
  EXPECT_EQ(a.gains, b.gains);
  EXPECT_EQ(a.daylight_gains, b.daylight_gains);
  EXPECT_EQ(a.colour_matrix, b.colour_matrix);
  EXPECT_EQ(a.xyz_to_camera, b.xyz_to_camera);
  EXPECT_EQ(a.file_baseline_exposure, b.file_baseline_exposure);
  EXPECT_EQ(a.aspect_crop, b.aspect_crop);
  EXPECT_EQ(a.embedded_profile_state, b.embedded_profile_state);
  EXPECT_EQ(a.monochrome, b.monochrome);
  EXPECT_EQ(a.rendered, b.rendered);
}

TEST(PhotoMetadataOpen, DescribesEachRealRawAsTheWholeFileDoes) {
  const std::vector<fs::path> raws = real_raws();
  if (raws.empty()) GTEST_SKIP() << "no real raws here";
  int partial = 0;
  for (const fs::path& path : raws) {
    SCOPED_TRACE(path.string());
    auto whole = open_photo(context(), path);
    auto meta = open_photo_metadata(context(), path);
    // A file the whole read refuses (some of the metadata-only samples) is refused either way.
    ASSERT_EQ(whole.has_value(), meta.has_value());
    if (!whole) continue;
    // The partial description takes no fingerprint: that is how its path is told apart.
    if (!(*meta)->fingerprint) ++partial;
    // A raw that records no as-shot white balance is listed at its camera's daylight balance
    // until it is measured.
    const bool measured = (*whole)->info.white_balance_origin == decode::WhiteBalanceOrigin::kAuto;
    EXPECT_EQ(white_balance_unmeasured(**meta), measured);
    if (measured) {
      EXPECT_EQ((*meta)->info.gains, (*whole)->info.daylight_gains);
    }
    const std::shared_ptr<const OpenedPhoto> listed = measure_listed_white_balance(*meta);
    EXPECT_EQ(listed == *meta, !measured);
    EXPECT_FALSE(listed->fingerprint);
    expect_same_description((*whole)->info, listed->info);
    const PhotoSummary& a = (*whole)->summary;
    const PhotoSummary& b = listed->summary;
    EXPECT_EQ(a.rendered, b.rendered);
    EXPECT_EQ(a.make, b.make);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.lens, b.lens);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.orientation, b.orientation);
    EXPECT_EQ(a.fixed_white_balance, b.fixed_white_balance);
    if (!(*whole)->is_rendered()) {
      EXPECT_EQ(start_recipe_text(**whole), start_recipe_text(*listed));
    }
  }
  // The CR2, the CRW and the DNGs are formats the planner reads.
  EXPECT_GE(partial, 3);
}

// The listing of raws that record no as-shot white balance reads their heads alone, whatever
// their length: ORF, PEF and SRW headers of 8000 × 6000 uncompressed sensors whose strips run to
// the ends of their 400 MB, described with their camera matrix's daylight balance, and the real
// Minolta MRW head (a family the partial-read planner does not read) followed by zeros to
// 400 MB. No sensor is read or decoded; their measurement reads no further than their sensors
// can need.
TEST(PhotoMetadataOpen, ARawWithoutAnAsShotBalanceIsListedFromItsHead) {
  namespace crafted = decode::testing;
  const fs::path dir =
      fs::temp_directory_path() / ("pelquora-listed-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr uint64_t kLength = 400'000'000;
  constexpr uint32_t kWidth = 8000, kHeight = 6000;
  std::vector<std::pair<fs::path, uint32_t>> files;  // the file, and its sensor's width
  for (const auto& [name, family] : {std::pair{"a.ORF", crafted::CraftedFamily::kOrf},
                                     std::pair{"a.PEF", crafted::CraftedFamily::kPef},
                                     std::pair{"a.SRW", crafted::CraftedFamily::kSrw}}) {
    ASSERT_TRUE(crafted::write_crafted_tiff_raw(dir / name, family, kWidth, kHeight, kLength));
    files.emplace_back(dir / name, kWidth);
  }
  const fs::path mrw = "../shared/rawsamples/metadata-only/exiftool_Minolta.mrw";
  if (fs::exists(mrw)) {
    ASSERT_TRUE(crafted::write_padded_copy(mrw, dir / "a.MRW", kLength));
    files.emplace_back(dir / "a.MRW", 0);
  }
  for (const auto& [path, width] : files) {
    SCOPED_TRACE(path.string());
    const uint64_t before = crafted::bytes_read_so_far();
    auto listed = open_photo_metadata(context(), path);
    EXPECT_LT(crafted::bytes_read_so_far() - before, uint64_t{16} << 20);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_FALSE((*listed)->fingerprint.has_value());
    if (width != 0) {
      EXPECT_EQ((*listed)->info.sensor_size.width, width);
      EXPECT_EQ((*listed)->info.white_balance_origin, decode::WhiteBalanceOrigin::kDaylight);
    }
    const decode::PhotoDescription& d = (*listed)->info;
    const uint64_t sensor = uint64_t{d.sensor_size.width} * d.sensor_size.height * 2;
    const uint64_t at = crafted::bytes_read_so_far();
    auto measured = measure_listed_white_balance(*listed);
    EXPECT_LT(crafted::bytes_read_so_far() - at, sensor + (uint64_t{16} << 20));
    EXPECT_EQ(measured->info.sensor_size.width, d.sensor_size.width);
  }
  fs::remove_all(dir);
}

TEST(PhotoMetadataOpen, AMissingFileIsMissingAsWhenOpened) {
  auto r = open_photo_metadata(context(), "/nonexistent/folder/photo.cr2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::missing_item(MissingItem::kFile));
}

// A raw cut short after its metadata still describes itself from the metadata, while one cut
// inside its directories is refused as a whole read refuses it, never read past its end.
TEST(PhotoMetadataOpen, ACutShortRawIsDescribedOrRefusedWithoutAFault) {
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(cr2)) GTEST_SKIP() << "rawtran-doc is not installed";
  const fs::path dir = fs::temp_directory_path() / ("pelquora-meta-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ifstream in(cr2, std::ios::binary);
  const std::vector<char> all((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t keep : {std::size_t{16}, std::size_t{300}, std::size_t{4096}, all.size() / 2}) {
    SCOPED_TRACE(keep);
    const fs::path cut = dir / ("cut-" + std::to_string(keep) + ".cr2");
    std::ofstream(cut, std::ios::binary).write(all.data(), static_cast<std::streamsize>(keep));
    auto meta = open_photo_metadata(context(), cut);
    auto whole = open_photo(context(), cut);
    if (meta && whole) {
      EXPECT_EQ((*meta)->summary.width, (*whole)->summary.width);
    }
  }
  fs::remove_all(dir);
}

// A rendered photo opened for its settings is described from its header and EXIF as the whole
// decode describes it, without its pixels: real JPEGs of mate-backgrounds (progressive,
// baseline, and a copy exiftool turned a quarter by its EXIF Orientation), PNGs of
// libjxl-testdata (a wide-gamut 8-bit one) and the EOS 30D raw, which opens as it always does.
// A 16-bit PNG is described from its header too (an infrared page is part of the pixels).
TEST(PhotoMetadataOpen, ARenderedPhotoForItsSettingsIsDescribedAsItsDecodeDescribesIt) {
  std::vector<fs::path> photos = {
      "/usr/share/backgrounds/mate/nature/GreenMeadow.jpg",
      "/usr/share/backgrounds/mate/nature/Dune.jpg",
      "/usr/share/libjxl-testdata/external/wide-gamut-tests/P3-sRGB-color-ring.png",
      "/usr/share/libjxl-testdata/jxl/hdr_room.png", "/usr/share/doc/rawtran/IMG_5952.CR2"};
  std::erase_if(photos, [](const fs::path& p) { return !fs::exists(p); });
  if (photos.empty()) GTEST_SKIP() << "no real photos here";
  const fs::path dir =
      fs::temp_directory_path() / ("pelquora-settings-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  if (fs::exists(photos.front()) && std::system("command -v exiftool >/dev/null") == 0) {
    const fs::path turned = dir / "Turned.jpg";
    fs::copy_file("/usr/share/backgrounds/mate/nature/Dune.jpg", turned);
    const std::string tag =
        "exiftool -q -overwrite_original -Orientation#=6 '" + turned.string() + "'";
    if (std::system(tag.c_str()) == 0) photos.push_back(turned);  // NOLINT
  }
  for (const fs::path& path : photos) {
    SCOPED_TRACE(path.string());
    auto whole = open_photo(context(), path);
    auto settings = open_photo_for_settings(context(), path);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(settings);
    expect_same_description((*whole)->info, (*settings)->info);
    EXPECT_EQ((*whole)->info.rendered_format, (*settings)->info.rendered_format);
    EXPECT_EQ((*whole)->info.linear_hdr_scan, (*settings)->info.linear_hdr_scan);
    EXPECT_EQ((*whole)->summary.width, (*settings)->summary.width);
    EXPECT_EQ((*whole)->summary.height, (*settings)->summary.height);
    EXPECT_EQ((*whole)->summary.lens, (*settings)->summary.lens);
    EXPECT_EQ(start_recipe_text(**whole), start_recipe_text(**settings));
    EXPECT_EQ((*settings)->decoded, nullptr) << "no pixels are decoded for the settings";
  }
  fs::remove_all(dir);
}
}  // namespace
}  // namespace trevanoke::core
