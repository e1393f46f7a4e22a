// The reduced development of raws at bin factors above 2: on real Bayer raws, against their
// half-size development binned further; and on a crafted DNG of real-looking samples in four
// uncompressed tiles, read whole and through its ranges (its tiles read from the file as their
// bands need them), against the whole decode.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/tests/bit_compare.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/dispatch.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCanon = "/usr/share/doc/rawtran/IMG_5952.CR2";

fs::path shared_sample(const char* name) {
  return fs::path(TREVANOKE_SOURCE_DIR) / ".." / "shared" / "rawsamples" / name;
}

// The largest difference between the reduced image and the half-size one averaged in k × k
// blocks (the last ones cut to the image), over the largest half-size value.
float worst_against_half_binned(const DevelopedPhoto& half, const DevelopedPhoto& reduced,
                                std::size_t k) {
  const base::ImageView3<const float> h = half.image.pixels.base_view();
  const base::ImageView3<const float> r = reduced.image.pixels.base_view();
  EXPECT_EQ(r.width(), (h.width() + k - 1) / k);
  EXPECT_EQ(r.height(), (h.height() + k - 1) / k);
  if (r.width() != (h.width() + k - 1) / k || r.height() != (h.height() + k - 1) / k) return 1e9f;
  float worst = 0, top = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < r.height(); ++y) {
      for (std::size_t x = 0; x < r.width(); ++x) {
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t yy = y * k; yy < std::min(h.height(), (y + 1) * k); ++yy) {
          for (std::size_t xx = x * k; xx < std::min(h.width(), (x + 1) * k); ++xx) {
            sum += h.row(c, yy)[xx];
            top = std::max(top, h.row(c, yy)[xx]);
            ++n;
          }
        }
        worst = std::max(worst, std::abs(static_cast<float>(sum / n) - r.row(c, y)[x]));
      }
    }
  }
  return worst / std::max(top, 1e-6f);
}

void expect_reduced_is_half_binned(const fs::path& path) {
  SCOPED_TRACE(path.filename().string());
  auto half = develop_raw_photo(open_raw_photo(path).value(), false, nullptr);
  ASSERT_TRUE(half.has_value()) << half.error().message;
  for (uint32_t factor : {2u, 4u, 6u, 16u}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    auto reduced = develop_raw_photo_reduced(open_raw_photo(path).value(), factor, nullptr);
    ASSERT_TRUE(reduced.has_value()) << reduced.error().message;
    EXPECT_TRUE(reduced->image.fast);
    EXPECT_EQ(reduced->image.scale_clipped, half->image.scale_clipped);
    EXPECT_LT(worst_against_half_binned(*half, *reduced, factor / 2), 1e-5f);
    if (factor != 2) continue;
    // Binned at one cell a pixel, the mosaic is its half-size development to the last bit.
    const base::ImageView3<const float> h = half->image.pixels.base_view();
    const base::ImageView3<const float> r = reduced->image.pixels.base_view();
    ASSERT_EQ(r.width(), h.width());
    ASSERT_EQ(r.height(), h.height());
    EXPECT_EQ(rows_unlike(r, h), 0u) << "rows unlike the half-size development's";
  }
}

TEST(ReducedDevelop, IsTheHalfSizeDevelopmentBinnedFurtherOnRealRaws) {
  int seen = 0;
  for (const fs::path& path : {fs::path(kCanon), shared_sample("Canon_EOS-D30.CRW"),
                               shared_sample("Blackmagic_PocketCinema4K_12bit.dng")}) {
    if (!fs::exists(path)) continue;
    ++seen;
    expect_reduced_is_half_binned(path);
  }
  if (seen == 0) GTEST_SKIP() << "no raw samples";
}

TEST(ReducedDevelop, TheFactorIsTheLargestThatCoversTheLongEdge) {
  if (!fs::exists(kCanon)) GTEST_SKIP() << "rawtran-doc is not installed";
  const raw::RawInfo info = open_raw_photo(kCanon).value().sensor.file.info;
  const uint32_t longest = std::max(info.visible_width, info.visible_height);
  EXPECT_EQ(reduction_for_long_edge(info, 0), 2u);
  EXPECT_EQ(reduction_for_long_edge(info, longest), 1u);
  EXPECT_EQ(reduction_for_long_edge(info, longest / 2), 2u);
  for (uint32_t edge : {160u, 256u, 400u, 1000u, 1024u}) {
    const uint32_t f = reduction_for_long_edge(info, edge);
    EXPECT_EQ(f % 2, 0u) << edge;
    EXPECT_GE((longest + f - 1) / f, edge) << edge;
    EXPECT_LT((longest + f + 1) / (f + 2), edge) << edge;
  }
  // A sensor of 200 and 400 megapixels: where the factor that covers the long edge would bin an
  // image larger than the bound (16320 / 4096 gives 2, a 50-megapixel image), the next factors
  // are taken until its binned image (made, then kept twice) is within it.
  for (const auto& [w, h, edge, expected] :
       std::vector<std::array<uint32_t, 4>>{{16320, 12240, 4096, 4},
                                            {23200, 17400, 4096, 6},
                                            {16320, 12240, 2048, 6},
                                            {22000, 22700, 2048, 10}}) {
    raw::RawInfo big = info;
    big.visible_width = big.sensor_width = w;
    big.visible_height = big.sensor_height = h;
    const uint32_t f = reduction_for_long_edge(big, edge);
    EXPECT_EQ(f, expected) << w << " x " << h << " at " << edge;
    const uint64_t binned = uint64_t{(w + f - 1) / f} * ((h + f - 1) / f);
    EXPECT_LE(binned * 36, kReducedDevelopmentMostBytes) << w << " x " << h << " at " << edge;
  }
  // The edge a small crop's preview develops its whole sensor for: the one asked while its
  // image stays within the bound, else the longest that does.
  for (const auto& [w, h, edge] : std::vector<std::array<uint32_t, 3>>{
           {22000, 22700, 11350}, {12000, 8400, 6000}, {12000, 8400, 2048}, {6000, 4000, 3000}}) {
    const uint32_t bounded = bounded_reduced_long_edge(w, h, edge);
    const double pixels = static_cast<double>(bounded) * bounded * std::min(w, h) / std::max(w, h);
    EXPECT_LE(bounded, edge);
    EXPECT_LE(pixels * 36, static_cast<double>(kReducedDevelopmentMostBytes))
        << w << " at " << edge;
    if (bounded < edge) {
      EXPECT_GT((bounded + 2.0) * (bounded + 2) * std::min(w, h) / std::max(w, h) * 36,
                static_cast<double>(kReducedDevelopmentMostBytes))
          << w << " at " << edge;
    }
  }
  EXPECT_EQ(bounded_reduced_long_edge(12000, 8400, 2048), 2048u);
}

// A reduced development that falls short of the long edge asked is brought up to it, keeping its
// shape and its light; one long enough, and a full development, are left as they are.
// The size it is weighed at (reduced_development_size) is the size it is made at.
TEST(ReducedDevelop, AShortReducedDevelopmentIsEnlargedToTheLongEdge) {
  if (!fs::exists(kCanon)) GTEST_SKIP() << "rawtran-doc is not installed";
  const raw::RawInfo info = open_raw_photo(kCanon).value().sensor.file.info;
  auto reduced = develop_raw_photo_reduced(open_raw_photo(kCanon).value(), 8, nullptr);
  ASSERT_TRUE(reduced.has_value()) << reduced.error().message;
  const base::ImageView3<const float> small = std::as_const(*reduced->image.pixels.dense()).view();
  const std::size_t sw = small.width(), sh = small.height();
  const auto mean = [](base::ImageView3<const float> v, std::size_t c) {
    double sum = 0;
    for (std::size_t y = 0; y < v.height(); ++y)
      for (std::size_t x = 0; x < v.width(); ++x) sum += v.row(c, y)[x];
    return sum / static_cast<double>(v.width() * v.height());
  };
  const double green = mean(small, 1);
  const uint32_t edge = static_cast<uint32_t>(std::max(sw, sh) * 106 / 100);
  const auto weighed = [&](uint32_t long_edge) {
    const auto [w, h] = reduced_development_size(info, 8, long_edge);
    return std::pair<std::size_t, std::size_t>(w, h);
  };
  EXPECT_EQ(weighed(static_cast<uint32_t>(std::max(sw, sh))), std::pair(sw, sh));
  auto same = enlarge_to_long_edge(*std::move(reduced), static_cast<uint32_t>(std::max(sw, sh)));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->image.pixels.width(), sw);
  auto enlarged = enlarge_to_long_edge(*std::move(same), edge);
  ASSERT_TRUE(enlarged.has_value()) << enlarged.error().message;
  const base::ImageView3<const float> big = std::as_const(*enlarged->image.pixels.dense()).view();
  EXPECT_EQ(std::max(big.width(), big.height()), edge);
  EXPECT_EQ(enlarged->image.width, big.width());
  EXPECT_EQ(weighed(edge), std::pair(big.width(), big.height()));
  EXPECT_NEAR(static_cast<double>(big.width()) / big.height(), static_cast<double>(sw) / sh, 0.01);
  EXPECT_NEAR(mean(big, 1), green, green * 0.01);
  auto full = develop_raw_photo(open_raw_photo(kCanon).value(), true, nullptr);
  ASSERT_TRUE(full.has_value());
  const std::size_t fw = full->image.pixels.width();
  auto kept = enlarge_to_long_edge(*std::move(full), static_cast<uint32_t>(fw * 2));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->image.pixels.width(), fw);
}

// A DNG of 1003 × 707 CFA samples (random, 16 bits) in four tiles of 512 × 512, uncompressed,
// beside the samples written.
std::vector<uint16_t> write_tiled_dng(const fs::path& path) {
  testing::CraftedDng d;
  d.width = 1003;
  d.height = 707;
  d.tile = 512;
  constexpr uint32_t kAt = 1 << 16;
  const uint32_t tile_bytes = 512 * 512 * 2;
  d.offsets = testing::spaced(4, kAt, tile_bytes);
  d.lengths = std::vector<uint32_t>(4, tile_bytes);
  std::vector<uint8_t> bytes = testing::crafted_dng_header(d);
  EXPECT_LE(bytes.size(), kAt);
  bytes.resize(kAt + 4 * tile_bytes, 0);
  std::vector<uint16_t> samples(std::size_t{d.width} * d.height);
  std::mt19937 random(7);
  for (uint16_t& s : samples) s = static_cast<uint16_t>(random() % 60000 + 100);
  for (uint32_t y = 0; y < d.height; ++y) {
    for (uint32_t x = 0; x < d.width; ++x) {
      const uint32_t tile = (y / 512) * 2 + x / 512;
      uint8_t* at = bytes.data() + kAt + tile * tile_bytes + ((y % 512) * 512 + x % 512) * 2;
      base::store<uint16_t>(at, samples[std::size_t{y} * d.width + x], base::ByteOrder::kLittle);
    }
  }
  EXPECT_TRUE(testing::write_sparse(path, bytes, bytes.size()));
  return samples;
}

TEST(ReducedDevelop, ADngsTilesDecodeByBandsAndFromTheFileAsTheWholeDecode) {
  test::TempDir dir;
  const fs::path path = dir.file("tiled.dng");
  const std::vector<uint16_t> samples = write_tiled_dng(path);
  // Read whole, and by its ranges with its tiles left in the file.
  OpenedPhoto whole = open_raw_photo(path).value();
  auto ranged = open_raw_photo_ranges(path);
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  ASSERT_EQ(whole.sensor.file.contents->reader(), nullptr);
  ASSERT_NE(ranged->sensor.file.contents->reader(), nullptr);
  for (const OpenedPhoto* photo : {&whole, &*ranged}) {
    auto decoded = decode_raw_samples(photo->sensor.file, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    const auto view = decoded->samples.const_view();
    ASSERT_EQ(view.width(), 1003u);
    ASSERT_EQ(view.height(), 707u);
    std::size_t differ = 0;
    for (std::size_t y = 0; y < 707; ++y) {
      differ += std::memcmp(view.row(y), &samples[y * 1003], 1003 * 2) != 0;
    }
    EXPECT_EQ(differ, 0u);
  }
  // Bands of every size hand each row once, in order, as the whole decode has it.
  const base::ByteView bytes = whole.sensor.file.contents->view();
  for (uint32_t band : {2u, 6u, 100u, 4096u}) {
    uint32_t next = 0;
    std::size_t differ = 0;
    const raw::SampleBandSink sink = [&](uint32_t first, base::PlaneView<const uint16_t> rows) {
      EXPECT_EQ(first, next);
      if (first + rows.height() < 707) {
        EXPECT_EQ(rows.height() % 2, 0u);
      }
      for (std::size_t y = 0; y < rows.height(); ++y) {
        differ += std::memcmp(rows.row(y), &samples[(first + y) * 1003], 1003 * 2) != 0;
      }
      next = first + static_cast<uint32_t>(rows.height());
      return raw::RawStatus();
    };
    auto image =
        raw::decode_raw_pixels_in_bands(bytes, whole.sensor.file.info, band, sink, nullptr);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(next, 707u) << band;
    EXPECT_EQ(differ, 0u) << band;
    EXPECT_EQ(image->samples.width(), 0u);
  }
  // The reduced developments of both reads agree to the last bit.
  for (uint32_t factor : {2u, 6u}) {
    auto a = develop_raw_photo_reduced(open_raw_photo(path).value(), factor, nullptr);
    auto b = develop_raw_photo_reduced(open_raw_photo_ranges(path).value(), factor, nullptr);
    ASSERT_TRUE(a && b);
    const auto av = a->image.pixels.base_view(), bv = b->image.pixels.base_view();
    ASSERT_EQ(av.width(), bv.width());
    ASSERT_EQ(av.height(), bv.height());
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t y = 0; y < av.height(); ++y) {
        ASSERT_EQ(std::memcmp(av.row(c, y), bv.row(c, y), av.width() * 4), 0) << factor;
      }
    }
  }
}

// A development narrowed to a part of the sensor (a DNG's default crop, say) is the whole
// development's part: the area widened to the colour table's period (so each photosite keeps its
// colour), and its pixels those of the whole development there, read whole or by its ranges
// (where only the part's rows are kept), at full size away from the demosaic's border and binned
// at 2 everywhere. An area that leaves out less than a tenth of the sensor is developed whole.
// The samples of a part's development (`part`, of `area` at 1 / `scale`) that differ from the
// whole development's there, `margin` pixels in from its edges (where a demosaic reads beyond it).
template <class View>
std::size_t samples_that_differ(const View& part, const View& whole, const raw::Rect& area,
                                std::size_t scale, std::size_t margin) {
  std::size_t differ = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = margin; y + margin < part.height(); ++y) {
      const float* a = part.row(c, y);
      const float* b = whole.row(c, y + area.top / scale) + area.left / scale;
      for (std::size_t x = margin; x + margin < part.width(); ++x) differ += a[x] != b[x];
    }
  }
  return differ;
}

TEST(ReducedDevelop, ADevelopmentNarrowedToAnAreaIsTheWholeOnesPartThere) {
  test::TempDir dir;
  const fs::path path = dir.file("tiled.dng");
  write_tiled_dng(path);
  const OpenedPhoto opened = open_raw_photo(path).value();
  const raw::RawInfo& info = opened.sensor.file.info;
  EXPECT_FALSE(developed_area(info, {0, 0, 1000, 700}).has_value());
  EXPECT_FALSE(developed_area(info, {1003, 0, 10, 10}).has_value());
  const std::optional<raw::Rect> area = developed_area(info, {301, 157, 401, 299});
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, (raw::Rect{300, 156, 402, 300}));
  EXPECT_EQ(developed_area(info, {999, 700, 100, 100}), (raw::Rect{998, 700, 5, 7}));
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full size" : "binned at 2");
    const auto develop = [&](OpenedPhoto photo) {
      return full ? develop_raw_photo(std::move(photo), true, nullptr)
                  : develop_raw_photo_reduced(std::move(photo), 2, nullptr);
    };
    auto whole = develop(open_raw_photo(path).value());
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    const auto wv = whole->image.pixels.base_view();
    const std::size_t scale = full ? 1 : 2, margin = full ? 8 : 0;
    for (const bool ranged : {false, true}) {
      SCOPED_TRACE(ranged ? "by its ranges" : "read whole");
      OpenedPhoto photo = (ranged ? open_raw_photo_ranges(path) : open_raw_photo(path)).value();
      photo.description.default_crop = {200, 100, 350, 200};
      narrow_to_area(photo, *area);
      EXPECT_EQ(photo.description.image_size, (Size2{402, 300}));
      EXPECT_EQ(photo.description.default_crop, (DefaultCrop{200, 100, 50, 44}));
      auto part = develop(std::move(photo));
      ASSERT_TRUE(part.has_value()) << part.error().message;
      const auto pv = part->image.pixels.base_view();
      ASSERT_EQ(pv.width(), 402 / scale);
      ASSERT_EQ(pv.height(), 300 / scale);
      EXPECT_EQ(samples_that_differ(pv, wv, *area, scale, margin), 0u);
    }
  }
}

// A raw that is not a DNG narrowed so is the whole development's part there too, to the last bit:
// its decoder still measures its black levels on the masked photosites left of and above the
// visible area the file gives (the CR2's and the CRW's), never on the image beside the part; an
// ARW (the Sony A55's head over curve-coded rows of random bytes) is decoded in bands, from its
// bytes read whole and from the file by its ranges.
TEST(ReducedDevelop, ARawThatIsNotADngNarrowedToAnAreaIsTheWholeOnesPartThere) {
  test::TempDir dir;
  const fs::path arw = dir.file("a55.arw");
  const fs::path a55 = shared_sample("metadata-only") / testing::kA55Head.name;
  if (fs::exists(a55)) {
    constexpr uint32_t kWidth = 1280, kHeight = 800;
    std::mt19937 rng(5);
    std::vector<uint8_t> rows(uint64_t{kWidth} * kHeight);
    for (uint8_t& b : rows) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(testing::write_head_with_sensor(a55, testing::kA55Head.raw_ifd, arw, kWidth,
                                                kHeight, rows.size(), rows));
  }
  struct Raw {
    fs::path path;
    bool ranged;
  };
  int seen = 0;
  for (const Raw& raw : {Raw{kCanon, false}, Raw{shared_sample("Canon_EOS-D30.CRW"), false},
                         Raw{arw, false}, Raw{arw, true}}) {
    const fs::path& path = raw.path;
    if (!fs::exists(path)) continue;
    ++seen;
    SCOPED_TRACE(path.filename().string() + (raw.ranged ? " by its ranges" : " read whole"));
    const auto open = [&] {
      return raw.ranged ? open_raw_photo_ranges(path) : open_raw_photo(path);
    };
    const OpenedPhoto opened = open().value();
    const raw::RawInfo& info = opened.sensor.file.info;
    ASSERT_FALSE(info.is_dng);
    const uint32_t vw = info.visible_width, vh = info.visible_height;
    const std::optional<raw::Rect> area =
        developed_area(info, {vw * 2 / 5 + 1, vh / 3 + 1, vw / 3, vh / 4});
    ASSERT_TRUE(area.has_value()) << "the raw is developed narrowed";
    EXPECT_EQ(area->left % 2 + area->top % 2, 0u) << "the colour table's period";
    for (const bool full : {true, false}) {
      SCOPED_TRACE(full ? "full size" : "binned at 2");
      const auto develop = [&](OpenedPhoto photo) {
        return full ? develop_raw_photo(std::move(photo), true, nullptr)
                    : develop_raw_photo_reduced(std::move(photo), 2, nullptr);
      };
      auto whole = develop(open().value());
      ASSERT_TRUE(whole.has_value()) << whole.error().message;
      OpenedPhoto photo = open().value();
      EXPECT_EQ(photo.sensor.file.contents->reader() != nullptr, raw.ranged);
      narrow_to_area(photo, *area);
      auto part = develop(std::move(photo));
      ASSERT_TRUE(part.has_value()) << part.error().message;
      const auto wv = whole->image.pixels.base_view();
      const auto pv = part->image.pixels.base_view();
      const std::size_t scale = full ? 1 : 2, margin = full ? 8 : 0;
      ASSERT_EQ(pv.width(), area->width / scale);
      ASSERT_EQ(pv.height(), area->height / scale);
      EXPECT_EQ(samples_that_differ(pv, wv, *area, scale, margin), 0u);
    }
  }
  if (seen == 0) GTEST_SKIP() << "no raw samples";
}

// A decoded image narrowed to a part of its visible area keeps each photosite's black offset: its
// black table (a RAF's black pattern, indexed from the visible origin) is turned to the part's
// origin, whatever the table's period against the part's offset.
TEST(ReducedDevelop, ANarrowedDecodeTurnsItsBlackTableToThePartsOrigin) {
  const auto offset_at = [](const raw::RawImage& image, std::size_t x, std::size_t y) {
    return image
        .black_table[(y % image.black_rows) * image.black_columns + x % image.black_columns];
  };
  struct Case {
    uint32_t rows, columns;
    raw::Rect area;
  };
  for (const Case& c : {Case{3, 5, {6, 4, 20, 12}}, Case{2, 2, {8, 6, 10, 10}},
                        Case{6, 6, {0, 0, 12, 30}}, Case{1, 7, {13, 29, 1, 1}}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
    raw::RawImage whole;
    whole.width = 50;
    whole.height = 40;
    whole.visible_left = 4;
    whole.visible_top = 2;
    whole.visible_width = 40;
    whole.visible_height = 30;
    whole.black_rows = c.rows;
    whole.black_columns = c.columns;
    for (uint32_t i = 0; i < c.rows * c.columns; ++i) whole.black_table.push_back(100.0f + i);
    raw::RawImage part;
    part.width = whole.width;
    part.height = whole.height;
    part.visible_left = whole.visible_left;
    part.visible_top = whole.visible_top;
    part.visible_width = whole.visible_width;
    part.visible_height = whole.visible_height;
    part.black_rows = whole.black_rows;
    part.black_columns = whole.black_columns;
    part.black_table = whole.black_table;
    narrow_decoded_image(part, c.area);
    EXPECT_EQ(part.visible_left, 4 + c.area.left);
    EXPECT_EQ(part.visible_top, 2 + c.area.top);
    EXPECT_EQ(part.visible_width, c.area.width);
    EXPECT_EQ(part.visible_height, c.area.height);
    ASSERT_EQ(part.black_table.size(), whole.black_table.size());
    for (std::size_t y = 0; y < c.area.height; ++y) {
      for (std::size_t x = 0; x < c.area.width; ++x) {
        ASSERT_EQ(offset_at(part, x, y), offset_at(whole, x + c.area.left, y + c.area.top))
            << x << ", " << y;
      }
    }
  }
}

// A NEF and an ARW of 17000 × 16000 pixels whose coded data (a byte a pixel, 272 MB) is more
// than a file read whole may be: their opening reads the head and leaves the data in the file,
// and their reduced development reads it as its bands need it, each within a small part of the
// data's size; cut after the opening, the development fails rather than decode zeros.
TEST(ReducedDevelop, ANefAndArwAboveTheWholeReadLeaveTheirCodedDataInTheFile) {
  constexpr uint32_t kWidth = 17000, kHeight = 16000;
  constexpr uint64_t kStrip = uint64_t{kWidth} * kHeight;
  static_assert(kStrip > RawReadLimits::kPreferRangesAbove);
  for (const testing::RawHead& head : {testing::kD7100Head, testing::kA55Head}) {
    const fs::path source = shared_sample("metadata-only") / head.name;
    if (!fs::exists(source)) GTEST_SKIP() << "../shared/rawsamples is not there";
    SCOPED_TRACE(head.name);
    test::TempDir dir;
    const fs::path path = dir.file("big.raw");
    ASSERT_TRUE(
        testing::write_head_with_sensor(source, head.raw_ifd, path, kWidth, kHeight, kStrip));
    std::optional<DecodeResult<OpenedPhoto>> opened;
    const auto open_growth = base::testing::peak_growth_kib([&] { opened = open_raw_photo(path); });
    ASSERT_TRUE(*opened) << (*opened).error().message;
    EXPECT_NE((*opened)->sensor.file.contents->reader(), nullptr);
    std::optional<DecodeResult<DevelopedPhoto>> developed;
    const auto develop_growth = base::testing::peak_growth_kib(
        [&] { developed = develop_raw_photo_reduced(std::move(**opened), 16, nullptr); });
    ASSERT_TRUE(*developed) << (*developed).error().message;
    EXPECT_GT((*developed)->image.pixels.width(), 0u);
    EXPECT_LE((*developed)->image.pixels.width(), (kWidth + 15) / 16);
    if (open_growth && develop_growth) {
      EXPECT_LT(*open_growth, kStrip / 1024 / 16) << "KiB grown by the opening";
      EXPECT_LT(*develop_growth, kStrip / 1024 / 8) << "KiB grown by the development";
    }
    auto again = open_raw_photo(path);
    ASSERT_TRUE(again) << again.error().message;
    fs::resize_file(path, kStrip / 2);
    auto cut = develop_raw_photo_reduced(std::move(*again), 16, nullptr);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message.find("could not be read"), std::string::npos)
        << cut.error().message;
  }
}

// Where the decode streams, the factor weighs what the decode holds beside the binned image (its
// bands, its rows levelled, the coded data read for a band): a 500-megapixel sensor at 4096 takes
// the factor after the one its binned image alone would allow. A DNG whose image is one
// compressed strip, decoded whole, holds about its samples twice whatever the factor, so its
// factor is the one that covers the long edge and never the largest there is.
TEST(ReducedDevelop, TheFactorWeighsWhatTheBandedDecodeHolds) {
  test::TempDir dir;
  const fs::path path = dir.file("tiled.dng");
  write_tiled_dng(path);
  const raw::RawInfo tiled = open_raw_photo(path).value().sensor.file.info;
  const auto& layout = *std::get<std::shared_ptr<const raw::DngLayout>>(tiled.layout.payload);
  struct Case {
    uint32_t width, height, edge;
    bool whole_strip;
    uint32_t expected;
  };
  for (const Case& c : {Case{23200, 17400, 4096, false, 6}, Case{22000, 22700, 4096, false, 8},
                        Case{14204, 10652, 2048, true, 6}, Case{22000, 22700, 2048, true, 10}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) +
                 (c.whole_strip ? " in one compressed strip" : " in tiles"));
    auto big = std::make_shared<raw::DngLayout>(layout);
    big->width = big->tile_width = c.width;
    big->height = c.height;
    big->tile_height = c.whole_strip ? c.height : 512;
    big->compression = c.whole_strip ? raw::kDngJpeg : raw::kDngUncompressed;
    raw::RawInfo info = tiled;
    info.layout.payload = std::shared_ptr<const raw::DngLayout>(big);
    info.visible_width = info.sensor_width = c.width;
    info.visible_height = info.sensor_height = c.height;
    ASSERT_TRUE(raw::banded_decode_levels(info));
    const uint32_t f = reduction_for_long_edge(info, c.edge);
    EXPECT_EQ(f, c.expected);
    const uint64_t binned = uint64_t{(c.width + f - 1) / f} * ((c.height + f - 1) / f);
    if (!c.whole_strip) {
      EXPECT_LE(binned * 36 + banded_decode_bytes(info, f), kReducedDevelopmentMostBytes);
    }
  }
}

TEST(ReducedDevelop, ADngCutShortOrChangedUnderItsRangedReadIsAnError) {
  test::TempDir dir;
  const fs::path path = dir.file("tiled.dng");
  write_tiled_dng(path);
  auto ranged = open_raw_photo_ranges(path);
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  // Cut after the opening: the band that needs the lost tiles fails, nothing is made of zeros.
  fs::resize_file(path, (1 << 16) + 512 * 512 * 2);
  auto developed = develop_raw_photo_reduced(std::move(*ranged), 4, nullptr);
  ASSERT_FALSE(developed.has_value());
  EXPECT_NE(developed.error().message.find("could not be read"), std::string::npos)
      << developed.error().message;
}

}  // namespace
}  // namespace trevanoke::decode
