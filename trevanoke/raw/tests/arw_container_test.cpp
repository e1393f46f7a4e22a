// The ARW parser: the real Sony SLT-A55 file of the sample folder (image data cut) against
// LibRaw's raw-identify -v and exiftool (its decrypted SR2 sub-IFD values), and small built files
// for the plan rules and the decode path of each plan.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tbb/task_arena.h>

#include <filesystem>
#include <functional>
#include <random>

#include "trevanoke/raw/containers/arw.h"
#include "trevanoke/raw/decompressors/sony.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/bands.h"
#include "trevanoke/raw/tests/decompress/ljpeg_writer.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using U128 = unsigned __int128;

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

constexpr const char* kA55 =
    "../shared/rawsamples/metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw";

class SonyA55 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kA55)) GTEST_SKIP() << "../shared/rawsamples is not there";
    bytes_ = testing::read_file(kA55);
  }
  std::vector<uint8_t> bytes_;
};

TEST_F(SonyA55, IdentifiesAsLibRawAndExiftoolDo) {
  auto info = read_raw_info(view(bytes_));
  ASSERT_TRUE(info) << info.error().display();
  // raw-identify -v: Sony SLT-A55, 4928 x 3280, RGGB, flip 0, ISO 100, 1/100 s, f/13, 30 mm,
  // black 512, as shot 2500 1024 1600 1024; raw-identify -u: sony_arw2_load_raw (curve-coded).
  EXPECT_EQ(info->make, "Sony");
  EXPECT_EQ(info->model, "SLT-A55");
  EXPECT_EQ(info->make_as_written, "SONY");
  EXPECT_EQ(info->model_as_written, "SLT-A55V");
  EXPECT_EQ(info->plan, DecodePlan::kArwCurve);
  EXPECT_EQ(info->sensor_width, 4928u);
  EXPECT_EQ(info->sensor_height, 3280u);
  EXPECT_EQ(info->flip, 0u);
  ASSERT_TRUE(info->cfa);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_FLOAT_EQ(info->iso, 100.0f);
  EXPECT_NEAR(info->exposure_time, 0.01, 1e-7);
  EXPECT_FLOAT_EQ(info->f_number, 13.0f);
  EXPECT_FLOAT_EQ(info->focal_length, 30.0f);
  EXPECT_EQ(info->lens_model, "DT 18-200mm F3.5-6.3");
  // The maker note (no header, the IFD at its start): raw-identify -v LensID 191, exiftool
  // LensType 191 and CreativeStyle Standard.
  EXPECT_EQ(info->lens_code, 191u);
  EXPECT_EQ(info->look_name, "Standard");
  // exiftool: AspectRatio 3:2 (camera settings at 0xa18e, byte 10 = 4), the sensor's own: no
  // aspect crop; ColorSpace sRGB (byte 14 = 1).
  EXPECT_EQ(info->aspect_crop, kNoCrop);
  EXPECT_EQ(info->color_space, 0u);
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{512, 512, 512, 512}));
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{2500, 1024, 1600, 1024}));
  // exiftool: SonyToneCurve 8000 10400 12900 14100, StripOffsets 1310720, StripByteCounts
  // 16163840 (= 4928 × 3280).
  const auto& l = std::get<ArwLayout>(info->layout.payload);
  EXPECT_EQ(l.curve_knots, 8000ull | 10400ull << 16 | 12900ull << 32 | 14100ull << 48);
  ASSERT_EQ(l.strips.size(), 1u);
  EXPECT_EQ(l.strips[0], (StripRange{1310720, 16163840}));
  EXPECT_EQ(l.width, 4928u);
  EXPECT_EQ(l.height, 3280u);
  // exiftool: SR2SubIFD WhiteLevel 15360 15360 15360 (raw-identify's linearity limit); without it
  // the white would be the top of the knot curve (steps 1, 2, 4, 8 and 16 past 2000, 2600, 3225
  // and 3525).
  EXPECT_EQ(info->white, 15360u);
  EXPECT_EQ(arw_curve_from_points(l.curve_knots)[4095], 17220u);
}

// The same file with the camera settings' aspect ratio set to 16:9 (byte 10 = 8) and its colour
// space to Adobe RGB (byte 14 = 2): the centred 16:9 crop of the 4928 x 3280 sensor, 4928 x 2772
// from row 254, and colour-space code 1; an unknown colour space leaves the code unrecorded.
TEST_F(SonyA55, TheCameraSettingsGiveTheAspectCropAndColourSpace) {
  std::vector<uint8_t> wide = bytes_;
  ASSERT_EQ(wide[0xA18E + 10], 4);
  ASSERT_EQ(wide[0xA18E + 14], 1);
  wide[0xA18E + 10] = 8;
  wide[0xA18E + 14] = 2;
  auto info = read_raw_info(view(wide));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->aspect_crop, (Rect{0, 254, 4928, 2772}));
  EXPECT_EQ(info->color_space, 1u);
  wide[0xA18E + 14] = 7;
  info = read_raw_info(view(wide));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->color_space, 2u);
}

TEST_F(SonyA55, PreviewsAreTheBytesExiftoolExtracts) {
  auto info = read_raw_info(view(bytes_));
  ASSERT_TRUE(info);
  // exiftool -b: PreviewImage 1616 x 1080 at 163891 (1129868 bytes), ThumbnailImage 160 x 120 at
  // 47796 (4193 bytes).
  ASSERT_EQ(info->previews.size(), 2u);
  EXPECT_EQ(info->previews[0], (EmbeddedPreview{163891, 1129868, 1616ull * 1080}));
  EXPECT_EQ(info->previews[1], (EmbeddedPreview{47796, 4193, 160ull * 120}));
  for (const EmbeddedPreview& p : info->previews) {
    EXPECT_EQ(bytes_[p.offset], 0xFF);
    EXPECT_EQ(bytes_[p.offset + 1], 0xD8);
  }
}

TEST_F(SonyA55, TheCutImageDataIsRefusedCleanly) {
  auto info = read_raw_info(view(bytes_));
  ASSERT_TRUE(info);
  auto image = decode_raw_pixels(view(bytes_), *info, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(),
            "Corrupt RAW data: 16163840 bytes at 1310720 past the end of the file");
}

TEST(SonyDecrypt, IsItsOwnInverseAndDependsOnTheKey) {
  std::vector<uint8_t> data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto a = data;
  sony_decrypt(a, 0x44332211);
  EXPECT_NE(a, data);
  auto b = data;
  sony_decrypt(b, 0x44332212);
  EXPECT_NE(a, b);
  sony_decrypt(a, 0x44332211);
  EXPECT_EQ(a, data);
}

// ---------------------------------------------------------------------------------------------
// Built files

struct ArwSpec {
  uint32_t width = 64, height = 4, bits = 12, compression = 32767;
  std::vector<uint8_t> strip;
  std::optional<std::vector<uint16_t>> knots;
};

std::vector<uint8_t> arw_file(const ArwSpec& s) {
  TiffBuilder b;
  const uint32_t at = b.append(s.strip);
  std::vector<Entry> raw = {b.longs(254, {0}),
                            b.longs(256, {s.width}),
                            b.longs(257, {s.height}),
                            b.shorts(258, {static_cast<uint16_t>(s.bits)}),
                            b.shorts(259, {static_cast<uint16_t>(s.compression)}),
                            b.shorts(262, {32803}),
                            b.longs(273, {at}),
                            b.longs(279, {static_cast<uint32_t>(s.strip.size())})};
  if (s.knots) {
    const auto& k = *s.knots;
    raw.push_back(b.shorts(0x7010, {k[0], k[1], k[2], k[3]}));
  }
  const uint32_t raw_at = b.add_ifd(raw);
  b.set_first(b.add_ifd({b.ascii(271, "SONY"), b.ascii(272, "DSLR-A700"), b.longs(330, {raw_at})}));
  return b.data();
}

RawResult<std::vector<uint16_t>> decode(const ArwSpec& s, DecodePlan expected_plan) {
  const auto bytes = arw_file(s);
  TREVANOKE_ASSIGN_OR_RETURN(RawInfo info, read_raw_info(view(bytes)));
  EXPECT_EQ(info.plan, expected_plan);
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, decode_raw_pixels(view(bytes), info, nullptr));
  testing::expect_decodes_from_sensor_ranges(view(bytes), info);
  return testing::samples_of(image.samples.view());
}

TEST(ParseArw, EachPlanDecodesThroughTheDispatcher) {
  // 14-bit words: the strip is twice the pixels.
  ArwSpec s;
  s.width = 4;
  s.height = 2;
  for (uint16_t v : {1, 2, 3, 4, 5, 6, 7, 16383}) {
    s.strip.push_back(static_cast<uint8_t>(v));
    s.strip.push_back(static_cast<uint8_t>(v >> 8));
  }
  auto words = decode(s, DecodePlan::kArwUncompressed);
  ASSERT_TRUE(words) << words.error().display();
  EXPECT_EQ(*words, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 16383}));

  // 12-bit packed: every pair in three bytes read as one little-endian number, low sample first.
  s.strip = {0x21, 0x43, 0x65, 0xBA, 0xDC, 0xFE, 0, 0, 0, 0, 0, 0};
  auto packed = decode(s, DecodePlan::kArwPacked);
  ASSERT_TRUE(packed) << packed.error().display();
  EXPECT_EQ(*packed, (std::vector<uint16_t>{0x321, 0x654, 0xCBA, 0xFED, 0, 0, 0, 0}));

  // Curve-coded rows with knots all at the top: the identity curve over 2 × the 11-bit value.
  s.width = 32;
  s.height = 1;
  s.strip.assign(32, 0);
  // Block of the even columns: max 100 at position 0, min 10 at position 1, deltas 1, 2, ...
  U128 block = 100 | (static_cast<U128>(10) << 11) | (static_cast<U128>(0) << 22) |
               (static_cast<U128>(1) << 26);
  for (uint32_t i = 0; i < 14; ++i) block |= static_cast<U128>(i + 1) << (30 + 7 * i);
  for (int i = 0; i < 16; ++i) s.strip[i] = static_cast<uint8_t>(block >> (8 * i));
  s.knots = std::vector<uint16_t>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  auto curve = decode(s, DecodePlan::kArwCurve);
  ASSERT_TRUE(curve) << curve.error().display();
  EXPECT_EQ((*curve)[0], 200u);
  EXPECT_EQ((*curve)[2], 20u);
  EXPECT_EQ((*curve)[4], 22u);
  EXPECT_EQ((*curve)[30], 2 * (10u + 14));
  EXPECT_EQ((*curve)[1], 0u);  // the odd columns' block holds zeros

  // Any other size is the first coding, whose columns run 8 rows past the image.
  s.strip.assign(10, 0);
  auto v1 = decode(s, DecodePlan::kArwV1);
  ASSERT_TRUE(v1) << v1.error().display();
  EXPECT_EQ(v1->size(), 32u * 9);
}

// ---------------------------------------------------------------------------------------------
// Lossless JPEG tiles

// One tile's stream, predictor 1: each frame component its own plane of w × h samples, predicted
// from the left, the first column from above, the first sample from 2^(precision - 1).
std::vector<uint8_t> ljpeg_tile(
    uint16_t w, uint16_t h, std::size_t components,
    const std::function<uint16_t(std::size_t, uint64_t, uint64_t)>& at) {
  testing::BitWriter bits;
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      for (std::size_t k = 0; k < components; ++k) {
        const int32_t pred = x > 0 ? at(k, x - 1, y) : y > 0 ? at(k, 0, y - 1) : 1 << 13;
        testing::put_diff(bits, int32_t{at(k, x, y)} - pred);
      }
    }
  }
  bits.flush();
  std::vector<testing::WriterComponent> comps;
  for (std::size_t k = 0; k < components; ++k) comps.push_back({static_cast<uint8_t>(k + 1), 1, 1});
  return testing::ljpeg_stream(w, h, 14, 1, 0, 0, comps, bits.out);
}

struct TiledArw {
  std::vector<uint8_t> file;
  std::vector<uint16_t> image;  // the samples the file holds, row after row
};

// A 14-bit ARW of width × height samples in tiles of 16 × 8: four-component streams of 8 × 4
// (each MCU a 2 × 2 cell), or two-component streams of 8 × 8 (each MCU row a tile row). Samples
// of tiles past the image's edges are noise the decoder must drop.
TiledArw tiled_arw(uint32_t width, uint32_t height, bool cells, uint32_t seed) {
  constexpr uint32_t kTileW = 16, kTileH = 8;
  std::mt19937 rng(seed);
  TiledArw out;
  out.image.resize(uint64_t{width} * height);
  for (uint16_t& v : out.image) v = static_cast<uint16_t>(rng() % 16384);
  const uint32_t across = (width + kTileW - 1) / kTileW, down = (height + kTileH - 1) / kTileH;
  TiffBuilder b;
  std::vector<uint32_t> offsets, counts;
  for (uint32_t t = 0; t < across * down; ++t) {
    const uint64_t x0 = t % across * kTileW, y0 = t / across * kTileH;
    std::vector<uint16_t> noise(kTileW * kTileH);
    for (uint16_t& v : noise) v = static_cast<uint16_t>(rng() % 16384);
    const auto sample = [&](uint64_t x, uint64_t y) {
      return x0 + x < width && y0 + y < height ? out.image[(y0 + y) * width + x0 + x]
                                               : noise[y * kTileW + x];
    };
    const auto stream =
        cells ? ljpeg_tile(kTileW / 2, kTileH / 2, 4,
                           [&](std::size_t k, uint64_t x, uint64_t y) {
                             return sample(2 * x + k % 2, 2 * y + k / 2);
                           })
              : ljpeg_tile(kTileW / 2, kTileH, 2, [&](std::size_t k, uint64_t x, uint64_t y) {
                  return sample(2 * x + k, y);
                });
    offsets.push_back(b.append(stream));
    counts.push_back(static_cast<uint32_t>(stream.size()));
  }
  const auto list = [&](uint16_t tag, const std::vector<uint32_t>& v) {
    std::vector<uint8_t> bytes(4 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      base::store<uint32_t>(bytes.data() + 4 * i, v[i], b.order());
    return Entry{tag, 4, static_cast<uint32_t>(v.size()), bytes};
  };
  const uint32_t raw = b.add_ifd({b.longs(254, {0}), b.longs(256, {width}), b.longs(257, {height}),
                                  b.shorts(258, {14}), b.shorts(259, {7}), b.shorts(262, {32803}),
                                  b.longs(322, {kTileW}), b.longs(323, {kTileH}),
                                  list(324, offsets), list(325, counts)});
  b.set_first(b.add_ifd({b.ascii(271, "SONY"), b.ascii(272, "ILCE-1"), b.longs(330, {raw})}));
  out.file = b.data();
  return out;
}

// Both stream forms decode to the samples they were made from, sample for sample, with tiles
// that cross the right and bottom edges cut, under one thread and under many.
TEST(ParseArw, LosslessJpegTilesDecodeToTheirSamples) {
  for (const bool cells : {true, false}) {
    for (const auto& [w, h] : {std::pair{40u, 12u}, std::pair{32u, 16u}, std::pair{6u, 3u}}) {
      SCOPED_TRACE(fmt::format("cells {} {} x {}", cells, w, h));
      const TiledArw arw = tiled_arw(w, h, cells, w * 31 + h);
      auto info = read_raw_info(view(arw.file));
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(info->plan, DecodePlan::kArwLjpeg);
      EXPECT_EQ(info->bits, 14u);
      for (const int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        auto image =
            arena.execute([&] { return decode_raw_pixels(view(arw.file), *info, nullptr); });
        ASSERT_TRUE(image) << image.error().display();
        testing::expect_decodes_from_sensor_ranges(view(arw.file), *info);
        EXPECT_EQ(testing::samples_of(image->samples.view()), arw.image) << threads;
        // In bands of whole tile rows, the same samples.
        arena.execute([&] { testing::expect_bands_match_whole(view(arw.file), *info); });
      }
    }
  }
}

// Damaged tile lists: too few tiles, a tile of another size, a tile past the end of the file,
// a tile with fewer bits than samples; the first damaged tile's error is the one reported.
TEST(ParseArw, DamagedLosslessJpegTilesAreRefused) {
  const TiledArw arw = tiled_arw(40, 12, true, 5);
  auto info = read_raw_info(view(arw.file));
  ASSERT_TRUE(info) << info.error().display();
  const auto& layout = std::get<ArwLayout>(info->layout.payload);
  ASSERT_EQ(layout.strips.size(), 6u);
  const auto decode_with = [&](const std::function<void(ArwLayout&)>& change) {
    RawInfo damaged = *info;
    ArwLayout l = layout;
    change(l);
    damaged.layout.payload = l;
    testing::expect_bands_match_whole(view(arw.file), damaged);
    auto image = decode_raw_pixels(view(arw.file), damaged, nullptr);
    return image ? std::string("decoded") : image.error().display();
  };
  EXPECT_EQ(decode_with([](ArwLayout& l) { l.strips.pop_back(); }),
            "Corrupt RAW data: ARW lossless JPEG tiles: 5 of 6");
  // Tile 4 replaced by a stream of another size, tile 2 by one that ends early: tile 2 answers.
  const std::vector<uint8_t> small =
      ljpeg_tile(4, 4, 4, [](std::size_t, uint64_t, uint64_t) { return uint16_t{0}; });
  std::vector<uint8_t> file = arw.file;
  const uint64_t small_at = file.size();
  file.insert(file.end(), small.begin(), small.end());
  RawInfo other = *info;
  ArwLayout l = layout;
  l.strips[4] = {small_at, small.size()};
  other.layout.payload = l;
  testing::expect_bands_match_whole(view(file), other);
  auto image = decode_raw_pixels(view(file), other, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(), "Corrupt RAW data: ARW lossless JPEG tile 4");
  l.strips[2].length = 90;  // the 78 header bytes and 96 bits for 128 samples
  other.layout.payload = l;
  testing::expect_bands_match_whole(view(file), other);
  image = decode_raw_pixels(view(file), other, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(), "Corrupt RAW data: ARW lossless JPEG tile 2 ends early");
  EXPECT_EQ(decode_with([&](ArwLayout& t) { t.strips[1].offset = arw.file.size() - 10; }),
            fmt::format("Corrupt RAW data: {} bytes at {} past the end of the file",
                        layout.strips[1].length, arw.file.size() - 10));
}

TEST(ParseArw, BitDepthsOutsideSixteenBitsAreRefused) {
  ArwSpec s;
  s.bits = 0;
  s.strip.assign(128, 0);
  for (uint32_t bits : {0u, 17u, 32780u}) {
    s.bits = bits;
    const auto bytes = arw_file(s);
    EXPECT_EQ(read_raw_info(view(bytes)).error().display(),
              fmt::format("Unsupported RAW variant: ARW of {}-bit samples", bits));
  }
}

TEST(ParseArw, AHeaderSizeTheDataCannotHoldIsRefusedBeforeAllocating) {
  ArwSpec s;
  s.width = 20000;
  s.height = 20000;
  s.strip.assign(100, 0);
  const auto bytes = arw_file(s);
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kArwV1);
  EXPECT_EQ(decode_raw_pixels(view(bytes), *info, nullptr).error().display(),
            "RAW too large: image samples for the data");
}

}  // namespace
}  // namespace trevanoke::raw
