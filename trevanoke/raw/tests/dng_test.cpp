// The DNG road: real camera DNGs (identification, decoding and clean refusals), DNGs of every
// compression written by tifffile, libtiff, cjxl and cjpeg from the EOS 30D samples, and the
// faults the tile decoders guard against (sizes from headers, truncated tiles, predictors).
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/containers/dng_colour.h"
#include "trevanoke/raw/decompressors/dng_jxl.h"
#include "trevanoke/raw/decompressors/dng_tiles.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {
namespace {

using testing::dng_fixture;
using testing::dng_fixture_npy;
using testing::kRawSamples;
using testing::read_file;
using testing::real_sample;
using testing::view_of;

// The DNG layout sits in a variant inside RawInfo, so std::get throws std::bad_variant_access for
// the info of another container. The reference points into the shared layout, so the info (or
// another owner of that layout) must outlive it; the tests therefore keep info in a local.
const DngLayout& dng_layout(const RawInfo& info) {
  return *std::get<std::shared_ptr<const DngLayout>>(info.layout.payload);
}

// ---------------------------------------------------------------------------------------------
// Real camera files

TEST(DngRealFiles, BlackmagicLosslessJpegIdentifiesAndDecodes) {
  auto file = real_sample("Blackmagic_PocketCinema4K_12bit.dng");
  if (!file) GTEST_SKIP() << "rawsamples absent";
  auto info = parse_raw_container(view_of(*file));
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kDngLjpeg);
  EXPECT_EQ(info->make_as_written, "Blackmagic");  // from UniqueCameraModel: no Make tag
  EXPECT_EQ(info->sensor_width, 4128u);
  EXPECT_EQ(info->sensor_height, 2176u);
  auto image = decode_raw_pixels(view_of(*file), *info, nullptr);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view_of(*file), *info);
  EXPECT_EQ(image->samples.width(), 4128u);
  EXPECT_EQ(image->samples.height(), 2176u);
}

TEST(DngRealFiles, GoProVc5IsRecognisedAndRefused) {
  auto file = real_sample("GoPro_HERO7-Black_GOPR8513.GPR");
  if (!file) GTEST_SKIP() << "rawsamples absent";
  auto info = parse_raw_container(view_of(*file));
  ASSERT_TRUE(info.has_value()) << info.error().display();
  // Parsing succeeds and records the plan; the refusal comes only from decode_raw_pixels. A file
  // that cannot be decoded still gives its metadata.
  EXPECT_EQ(info->plan, DecodePlan::kDngVc5);
  auto image = decode_raw_pixels(view_of(*file), *info, nullptr);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), RawError::unsupported("DNG of VC5-coded data (GoPro GPR)"));
}

// Metadata-only files: their names and geometry read, and their cut data refused cleanly.
TEST(DngRealFiles, MetadataOnlyFilesIdentifyAndRefuseTheirMissingData) {
  struct Case {
    const char* name;
    const char* make;
  };
  for (const Case& c : {Case{"metadata-only/exiv2_iPhone_IMG_1361.dng", "Apple"},
                        Case{"metadata-only/filetype_fixture-Leica-M10.dng", "Leica"}}) {
    SCOPED_TRACE(c.name);
    auto file = real_sample(c.name);
    if (!file) GTEST_SKIP() << "rawsamples absent";
    auto info = parse_raw_container(view_of(*file));
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->make, c.make);
    EXPECT_TRUE(info->is_dng);
    auto image = decode_raw_pixels(view_of(*file), *info, nullptr);
    ASSERT_FALSE(image.has_value());
    // Which data error comes back depends on how each file was cut, so only one kind is ruled out:
    // parsing has already accepted the file as raw.
    EXPECT_NE(image.error().kind, RawErrorKind::kNotRaw);
  }
}

// The converted Canon keeps one of its 140 tiles: a structural fault of the container.
TEST(DngRealFiles, PrunedTileListIsCorrupt) {
  auto file = real_sample("metadata-only/exiftool_DNG.dng");
  if (!file) GTEST_SKIP() << "rawsamples absent";
  auto info = parse_raw_container(view_of(*file));
  // The fault must show while parsing, before any decode is tried, because the tile list has to
  // agree with the image geometry.
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), RawError::corrupt("DNG tile count"));
}

// ---------------------------------------------------------------------------------------------
// Fixtures from independent writers, compared with the source samples

struct Decoded {
  RawInfo info;
  RawImage image;
};
// Returns nothing in two cases that callers may treat alike: the fixture is absent, which records
// no failure, or parsing or decoding failed, which the EXPECT has already recorded. A GTEST_SKIP
// after the second still leaves the test failed, since googletest ranks a failure above a skip.
std::optional<Decoded> decode_fixture(const std::string& name, bool jxl_full = false) {
  auto file = dng_fixture(name, jxl_full);
  if (!file) return std::nullopt;
  auto info = read_raw_info(view_of(*file));
  // The streamed operands are evaluated only when the expectation fails, so error() is not asked
  // of a result that holds a value.
  EXPECT_TRUE(info.has_value()) << name << ": " << info.error().display();
  if (!info) return std::nullopt;
  auto image = decode_raw_pixels(view_of(*file), *info, nullptr);
  EXPECT_TRUE(image.has_value()) << name << ": " << image.error().display();
  if (!image) return std::nullopt;
  testing::expect_decodes_from_sensor_ranges(view_of(*file), *info);
  return Decoded{std::move(*info), std::move(*image)};
}

// Compares a plane with a flat row-by-row array and returns how many samples differ. The array is
// indexed with the plane's own width and is not checked for length, so it must hold at least width
// × height values.
uint64_t mismatches(const base::Plane<uint16_t>& ours, const std::vector<uint16_t>& theirs) {
  uint64_t bad = 0;
  for (std::size_t y = 0; y < ours.height(); ++y) {
    for (std::size_t x = 0; x < ours.width(); ++x) {
      const uint16_t b = theirs[y * ours.width() + x];
      // The increment stands after the &&, so it runs for each differing sample but not for equal
      // ones. With 7 differences, 5 are reported one by one and 7 is returned, which keeps a
      // wholly wrong image from flooding the log.
      if (ours(x, y) != b && bad++ < 5) {
        ADD_FAILURE() << "sample " << x << "," << y << ": " << ours(x, y) << " vs " << b;
      }
    }
  }
  return bad;
}

TEST(DngFixtures, EveryIntegerCompressionGivesTheSourceSamples) {
  auto source = dng_fixture_npy("samples.npy");
  if (!source) GTEST_SKIP() << "fixture tools absent";
  for (const char* name : {"uncompressed16.dng", "tiled16_be.dng", "deflate_pred2.dng"}) {
    SCOPED_TRACE(name);
    auto d = decode_fixture(name);
    // Once the source samples exist, a DNG that gives nothing is a failure here and not a skip.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->info.make, "Canon");
    EXPECT_EQ(d->info.model, "EOS 30D");
    // The array's shape is rows first, so shape[1] is the width. Both sizes are asserted before
    // mismatches, which would otherwise index the array with a wrong width.
    ASSERT_EQ(d->image.samples.width(), source->shape[1]);
    ASSERT_EQ(d->image.samples.height(), source->shape[0]);
    EXPECT_EQ(mismatches(d->image.samples, source->values), 0u);
    EXPECT_EQ(d->image.white, 4095u);
    EXPECT_EQ(d->image.black, (std::array<uint32_t, 4>{128, 128, 128, 128}));
  }
}

TEST(DngFixtures, FloatsWithTheFloatingPointPredictor) {
  auto source = dng_fixture_npy("samples.npy");
  auto d = decode_fixture("float_pred3.dng");
  if (!source || !d) GTEST_SKIP() << "fixture tools absent";
  EXPECT_EQ(d->info.plan, DecodePlan::kDngDeflate);
  // The sample kind tells which plane of the image is filled: this test reads float_samples, while
  // the integer tests read samples.
  ASSERT_EQ(d->image.sample_kind, SampleKind::kF32);
  const auto& f = d->image.float_samples;
  uint64_t bad = 0;
  for (std::size_t y = 0; y < f.height(); ++y) {
    for (std::size_t x = 0; x < f.width(); ++x) {
      // Exact comparison is right here: a float has a 24-bit significand and holds any 16-bit
      // integer without rounding.
      bad += f(x, y) != static_cast<float>(source->values[y * f.width() + x]);
    }
  }
  EXPECT_EQ(bad, 0u);
}

TEST(DngFixtures, LinearRawOfThreeSamples) {
  auto rgb = dng_fixture_npy("linear_rgb.npy");
  auto d = decode_fixture("linear_rgb.dng");
  if (!rgb || !d) GTEST_SKIP() << "fixture tools absent";
  EXPECT_FALSE(d->info.cfa.has_value());
  // Three samples per pixel and no colour filter array: each pixel already has its three values.
  // The image width below counts pixels, while mismatches walks the plane sample by sample.
  EXPECT_EQ(d->image.samples_per_pixel, 3u);
  EXPECT_EQ(d->image.width, rgb->shape[1]);
  EXPECT_EQ(mismatches(d->image.samples, rgb->values), 0u);
}

TEST(DngFixtures, JpegXlTiles) {
  auto region = dng_fixture_npy("jxl_region.npy");
  auto d = decode_fixture("jxl_tiles.dng");
  if (!region || !d) GTEST_SKIP() << "fixture tools absent";
  EXPECT_EQ(d->info.plan, DecodePlan::kDngJxl);
  EXPECT_EQ(mismatches(d->image.samples, region->values), 0u);
}

TEST(DngFixtures, LosslessJpegTilesOfAnotherEncoder) {
  // GDCM's streams: one 16-bit component of 256 columns per tile; the region's right and bottom
  // tiles lie inside it, the whole-sensor file's hang over both edges.
  auto region = dng_fixture_npy("ljpeg_region.npy");
  auto d = decode_fixture("ljpeg_tiles.dng");
  if (!region || !d) GTEST_SKIP() << "fixture tools absent";
  EXPECT_EQ(d->info.plan, DecodePlan::kDngLjpeg);
  // Only the product of the sizes is compared, which is enough to keep the indexing in mismatches
  // inside the array.
  ASSERT_EQ(d->image.samples.width() * d->image.samples.height(), region->values.size());
  EXPECT_EQ(mismatches(d->image.samples, region->values), 0u);
}

TEST(DngFixtures, LossyJpegTilesMatchDjpeg) {
  auto reference = dng_fixture_npy("lossy_djpeg.npy");
  auto d = decode_fixture("lossy_jpeg.dng");
  if (!reference || !d) GTEST_SKIP() << "fixture tools absent";
  EXPECT_EQ(d->info.plan, DecodePlan::kDngLossyJpeg);
  int worst = 0;
  uint64_t total = 0;
  const std::size_t w = d->image.samples.width(), h = d->image.samples.height();
  // Guards the flat indexing of the reference below, as this loop does not go through mismatches.
  ASSERT_EQ(w * h, reference->values.size());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Both samples are widened to int, so the difference can go below zero before abs is taken.
      const int diff = std::abs(int{d->image.samples(x, y)} - int{reference->values[y * w + x]});
      worst = std::max(worst, diff);
      total += diff;
    }
  }
  // Two DCT decoders: their inverse transforms round differently in a few samples.
  EXPECT_LE(worst, 4);
  // The mean catches what the worst case lets through: an image with each sample one level too
  // high has a worst difference of 1 but a mean of 1.0, and fails here.
  EXPECT_LT(static_cast<double>(total) / (w * h), 0.5);
}

// A DefaultCropOrigin of (0, 0) with a smaller DefaultCropSize is a real crop; the repeating
// black pattern and the opcode list are read.
TEST(DngFixtures, CropAtTheOriginLevelsAndOpcodes) {
  auto d = decode_fixture("crop_opcodes.dng");
  if (!d) GTEST_SKIP() << "fixture tools absent";
  EXPECT_EQ(d->info.default_crop, (Rect{0, 0, 3500, 2300}));
  EXPECT_EQ(d->image.black, (std::array<uint32_t, 4>{126, 127, 129, 128}));
  // The same four levels as above in another order: the table keeps 128 before 129, the array of
  // four has them swapped. One cannot be copied into the other index by index.
  EXPECT_EQ(d->image.black_table, (std::vector<float>{126, 127, 128, 129}));
  const DngLayout& l = dng_layout(d->info);
  // Asserted, not expected, because the next lines index both entries. The order matters too: the
  // opcodes stay in the order of the list.
  ASSERT_EQ(l.opcodes2.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<DngFixBadPixelsConstant>(l.opcodes2[0]));
  const auto& table = std::get<DngMapTable>(l.opcodes2[1]);
  EXPECT_EQ(table.table.size(), 4096u);
  EXPECT_EQ(table.area, (DngOpcodeArea{8, 0, 16, 3596, 0, 1, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Tile decoder faults

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& raw) {
  // compress takes the buffer's capacity in n and writes the stream's true size back. Without the
  // resize after it, the unused end of the buffer would count as part of the tile.
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
  out.resize(n);
  return out;
}

// One 16-bit little-endian Deflate tile of 8 × 4 samples (2 samples per pixel) in a file.
struct OneTile {
  std::vector<uint8_t> file;
  std::vector<DngTileRange> tiles;
  DngImageParams params;
};
// Builds the tile from samples that already have the predictor applied; the predictor argument
// only goes into the parameters. The geometry is fixed at 4 × 4 pixels of 2 samples, so the
// decoder expects 32 samples or 64 bytes, whatever the length of the input.
OneTile deflate_tile(const std::vector<uint16_t>& encoded, uint32_t predictor) {
  OneTile t;
  std::vector<uint8_t> raw;
  for (uint16_t v : encoded) {
    // Low byte first, to match the byte order DngImageParams has by default, since no order is set
    // below.
    raw.push_back(static_cast<uint8_t>(v));
    raw.push_back(static_cast<uint8_t>(v >> 8));
  }
  t.file = zlib_compress(raw);
  // The whole file is the one tile, starting at offset 0.
  t.tiles = {{0, static_cast<uint32_t>(t.file.size())}};
  t.params.width = 4;
  t.params.height = 4;
  t.params.samples_per_pixel = 2;
  t.params.tile_width = 4;
  t.params.tile_height = 4;
  t.params.bits_per_sample = 16;
  t.params.compression = kDngDeflate;
  t.params.predictor = predictor;
  t.params.tiles = t.tiles;
  return t;
}

// Decodes into a plane whose width counts samples, not pixels (4 × 2 = 8 here), and flattens it
// for comparison. An error from the decoder is handed back to the caller, so the same helper
// serves the tests of refusals.
RawResult<std::vector<uint16_t>> decode_one(const OneTile& t) {
  auto plane = base::Plane<uint16_t>::filled(t.params.width * t.params.samples_per_pixel,
                                             t.params.height, 0);
  TREVANOKE_TRY(decode_dng_image(t.params, view_of(t.file), nullptr, plane->view()));
  return testing::samples_of(plane->const_view());
}

// Horizontal differencing over 1, 2 and 4 pixels (predictors 2, 34892, 34893) undone exactly.
TEST(DngTileFaults, IntegerDeflatePredictorsDecodeOrAreRefused) {
  // 32 distinct values from 3 to 30910, so a sample restored from the wrong neighbour cannot match
  // by chance.
  std::vector<uint16_t> original(32);
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<uint16_t>(i * 997 + 3);
  for (auto [predictor, pixels] : {std::pair{2u, 1u}, {34892u, 2u}, {34893u, 4u}}) {
    SCOPED_TRACE(predictor);
    std::vector<uint16_t> encoded = original;
    // The distance in samples between a value and the one it is predicted from, the same colour
    // some pixels to the left: 2, 4 and 8 for the three predictors.
    const std::size_t stride = pixels * 2;
    for (std::size_t row = 0; row < 4; ++row) {
      // Each row starts afresh, and its first stride samples stay as they are. With predictor 2,
      // sample 2 of row 0 becomes 1997 - 3 = 1994. With 34893 the stride of 8 equals the row, so
      // nothing is differenced. The unsigned k cannot wrap, as the loop ends at stride, which is
      // at least 2.
      for (std::size_t k = 7; k >= stride; --k) {
        encoded[row * 8 + k] =
            static_cast<uint16_t>(original[row * 8 + k] - original[row * 8 + k - stride]);
      }
    }
    auto decoded = decode_one(deflate_tile(encoded, predictor));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, original);
  }
  // Predictor 3 works on floating-point samples, so on 16-bit integers it is refused by name
  // instead of giving wrong values. The float fixture above covers the case where it is accepted.
  auto refused = decode_one(deflate_tile(original, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RawError::unsupported("DNG predictor 3"));
}

TEST(DngTileFaults, TruncatedOrOverlongDeflateTilesAreCorrupt) {
  std::vector<uint16_t> samples(32, 1234);
  OneTile t = deflate_tile(samples, 1);
  t.file.resize(t.file.size() / 2);
  // The range must shrink with the file. Left at its old length it would reach past the end, and
  // the decoder would report that instead of the broken stream.
  t.tiles[0].length = static_cast<uint32_t>(t.file.size());
  auto cut = decode_one(t);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, RawErrorKind::kCorrupt);
  // The message names the tile, so that a user can tell which part of a file is damaged.
  EXPECT_NE(cut.error().message.find("tile 0"), std::string::npos) << cut.error().message;

  // A valid stream of 40 samples inflates to 80 bytes where the tile holds 64. The surplus is an
  // error and is not silently dropped.
  OneTile longer = deflate_tile(std::vector<uint16_t>(40, 7), 1);
  auto over = decode_one(longer);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), RawError::corrupt("DNG Deflate tile"));
}

// The sample of a one-strip image at x, y: gradients with a little texture, so that it is
// neither constant nor noise.
uint16_t strip_sample(uint64_t x, uint64_t y) {
  // The sum is formed in 64 bits and cut to its low 16. At x = 2047, y = 6143 it is 14329 + 79859
  // + 392960 + 0 = 487148, which leaves 28396. The test recomputes samples with this function, so
  // it needs no copy of the source.
  return static_cast<uint16_t>(x * 7 + y * 13 + ((x * y) >> 5) + ((x ^ y) & 15));
}

// An uncompressed little-endian 16-bit grey TIFF of strip_sample in one strip.
std::vector<uint8_t> plain_one_strip_tiff(uint32_t width, uint32_t height) {
  // The TIFF header: little-endian mark, the number 42 and the offset 8 of the first directory,
  // which follows at once.
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The offset of the samples: the header of 8 bytes, an entry count of 2, nine entries of 12 and
  // the 4-byte offset of the next directory, 122 in all. It must change with the number of
  // entries.
  const uint32_t data = 8 + 2 + 9 * 12 + 4;
  const uint64_t length = uint64_t{width} * height * 2;
  // Entries are (tag, type, value) with type 3 for SHORT and 4 for LONG. TIFF wants them in
  // ascending order of tag, so a new one has to go in its place.
  const std::array<std::array<uint32_t, 3>, 9> entries = {
      {{256, 4, width},
       {257, 4, height},
       {258, 3, 16},
       {259, 3, 1},
       {262, 3, 1},
       {273, 4, data},
       {277, 3, 1},
       {278, 4, height},
       {279, 4, static_cast<uint32_t>(length)}}};
  put(entries.size(), 2);
  for (const auto& [tag, type, value] : entries) {
    put(tag, 2);
    put(type, 2);
    // Each entry holds one value, stored in the entry itself. Writing a SHORT as four
    // little-endian bytes puts it in the first two, where TIFF expects it.
    put(1, 4);
    put(value, 4);
  }
  // A next-directory offset of 0 ends the chain.
  put(0, 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) put(strip_sample(x, y), 2);
  }
  return out;
}

// A 16-bit image of 2048 × 6144 samples (24 MiB inflated) in one Deflate strip with horizontal
// differencing, made by libtiff's tiffcp from an uncompressed TIFF, decoded in bands of 50 rows
// and whole: both give the samples libtiff was given, and the banded decode never holds the
// inflated strip (its peak stays a small part of it). A strip cut short is still corrupt.
TEST(DngTileFaults, AOneStripDeflateImageIsInflatedBandByBand) {
  // The shell returns a non-zero status when tiffcp is not on the path, and the test is then
  // skipped.
  if (std::system("command -v tiffcp > /dev/null 2>&1") != 0) GTEST_SKIP() << "libtiff-tools";
  constexpr uint32_t kWidth = 2048, kHeight = 6144;
  const std::string dir = ::testing::TempDir();
  const std::string plain = dir + "/one_strip_plain.tif", zip = dir + "/one_strip_zip.tif";
  {
    const std::vector<uint8_t> bytes = plain_one_strip_tiff(kWidth, kHeight);
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Closing flushes the file; tiffcp, a separate process, reads it next.
    std::fclose(f);
  }
  // zip:2 asks for Deflate with horizontal differencing, and -r with the full height puts all the
  // rows in a single strip. The lines below check that the tool really wrote such a file.
  ASSERT_EQ(std::system(
                ("tiffcp -c zip:2 -r " + std::to_string(kHeight) + " '" + plain + "' '" + zip + "'")
                    .c_str()),
            0);
  const std::vector<uint8_t> file = read_file(zip);
  auto tiff = tiff::open_tiff_block(view_of(file), 0);
  ASSERT_TRUE(tiff.has_value());
  // Tags 273 and 279 are the strip's offset and byte count. With one strip each holds one number,
  // which serves directly as the tile range.
  const auto offset = tiff::tiff_read_uint_tag(*tiff, tiff->ifd0(), 273);
  const auto length = tiff::tiff_read_uint_tag(*tiff, tiff->ifd0(), 279);
  ASSERT_TRUE(offset && length);
  ASSERT_EQ(tiff::tiff_read_uint_tag(*tiff, tiff->ifd0(), 317), 2u) << "horizontal differencing";
  // At most 3145728 bytes for a strip that inflates to 25165824, one eighth.
  ASSERT_LT(*length, kWidth * kHeight / 4) << "the strip compresses";
  DngImageParams p;
  // The strip is described as one tile the size of the image, the form in which the decoder takes
  // strips.
  p.width = p.tile_width = kWidth;
  p.height = p.tile_height = kHeight;
  p.samples_per_pixel = 1;
  p.bits_per_sample = 16;
  p.little_endian = true;
  p.compression = kDngDeflate;
  p.predictor = 2;
  // p.tiles only views this vector, so it has to live as long as p is used.
  const std::vector<DngTileRange> strip = {{*offset, *length}};
  p.tiles = strip;

  uint64_t bad = 0, rows_seen = 0;
  // Each band comes with the number of its first row, and the expected value is computed from
  // first + y. A band with right samples but a wrong row number therefore counts as bad.
  const SampleBandSink sink = [&](uint32_t first, base::PlaneView<const uint16_t> rows) {
    for (uint64_t y = 0; y < rows.height(); ++y) {
      for (uint64_t x = 0; x < kWidth; ++x) bad += rows.row(y)[x] != strip_sample(x, first + y);
    }
    // Checked against the height afterwards, because bands that were never delivered would leave
    // bad at 0.
    rows_seen += rows.height();
    return RawStatus();
  };
  std::optional<RawStatus> banded;
  const auto growth = base::testing::peak_growth_kib([&] {
    banded = decode_dng_image_in_bands(p, view_of(file), nullptr, {}, 50, sink, nullptr);
  });
  ASSERT_TRUE(*banded) << banded->error().display();
  EXPECT_EQ(rows_seen, kHeight);
  EXPECT_EQ(bad, 0u);
  // 24576 KiB for the whole strip, so the limit below is 6144 KiB. A decoder that inflated the
  // strip at once would exceed it about four times over.
  const uint64_t inflated_kib = uint64_t{kWidth} * kHeight * 2 / 1024;
  // Growth may come back empty; the memory limit is then not tested, but the samples still are.
  if (growth) {
    EXPECT_LT(*growth, inflated_kib / 4) << "peak growth KiB";
  }

  auto whole = base::Plane<uint16_t>::filled(kWidth, kHeight, 0);
  ASSERT_TRUE(whole);
  const RawStatus decoded = decode_dng_image(p, view_of(file), nullptr, whole->view());
  ASSERT_TRUE(decoded) << decoded.error().display();
  uint64_t whole_bad = 0;
  for (uint64_t y = 0; y < kHeight; ++y) {
    for (uint64_t x = 0; x < kWidth; ++x) whole_bad += (*whole)(x, y) != strip_sample(x, y);
  }
  EXPECT_EQ(whole_bad, 0u);

  DngImageParams cut = p;
  // A vector of its own, since cut starts as a copy of p and shares its span: editing the first
  // vector would change p as well.
  const std::vector<DngTileRange> half = {{*offset, *length / 2}};
  cut.tiles = half;
  // The sink is reused and may get the rows that precede the cut. Its counters have been checked
  // by now and are not read again.
  const RawStatus short_strip =
      decode_dng_image_in_bands(cut, view_of(file), nullptr, {}, 50, sink, nullptr);
  ASSERT_FALSE(short_strip);
  EXPECT_EQ(short_strip.error().kind, RawErrorKind::kCorrupt);
  EXPECT_NE(short_strip.error().message.find("tile 0"), std::string::npos)
      << short_strip.error().message;
  std::remove(plain.c_str());
  std::remove(zip.c_str());
}

TEST(DngTileFaults, HeaderSizesMustBePlausibleAgainstTheData) {
  std::vector<uint8_t> file(64, 0);
  std::vector<DngTileRange> tiles = {{0, 64}};
  DngImageParams p;
  // 60000 × 20000 samples of 16 bits are 2.4 GB, claimed by a file of 64 bytes. The check has to
  // refuse this for each compression, as a small header could otherwise cause a huge allocation.
  p.width = 60000;
  p.height = 20000;
  p.tile_width = 60000;
  p.tile_height = 20000;
  p.bits_per_sample = 16;
  p.tiles = tiles;
  for (uint32_t compression :
       {kDngUncompressed, kDngDeflate, kDngJpeg, kDngLossyJpeg, kDngJpegXl}) {
    p.compression = compression;
    auto status = check_dng_data_plausible(p, view_of(file));
    ASSERT_FALSE(status.has_value()) << compression;
    EXPECT_EQ(status.error().kind, RawErrorKind::kTooLarge);
  }
  // The exact fit: 4 × 8 samples of 2 bytes are the 64 bytes the file has, so the check must not
  // refuse equality.
  p.width = p.tile_width = 4;
  p.height = p.tile_height = 8;
  p.compression = kDngUncompressed;
  EXPECT_TRUE(check_dng_data_plausible(p, view_of(file)).has_value());
}

TEST(DngTileFaults, ShortUncompressedTileAndCancelAndTilesPastTheFile) {
  std::vector<uint8_t> file(40, 1);
  std::vector<DngTileRange> tiles = {{0, 40}};
  DngImageParams p;
  p.width = p.tile_width = 4;
  p.height = p.tile_height = 8;  // needs 64 bytes
  p.bits_per_sample = 16;
  p.tiles = tiles;
  auto plane = base::Plane<uint16_t>::filled(4, 8, 0);
  auto status = decode_dng_image(p, view_of(file), nullptr, plane->view());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), RawError::corrupt("DNG uncompressed tile 0 ends after 40 of 64 bytes"));

  // 4 × 5 × 2 = 40 bytes, just what the file holds. The tile is now valid, so the two errors that
  // follow can come only from the cancel flag and the range.
  p.height = p.tile_height = 5;
  auto fits = base::Plane<uint16_t>::filled(4, 5, 0);
  CancelFlag flag;
  // Set before the call, so even an image of a single tile has to look at the flag. A null flag,
  // as in the other calls, means that decoding cannot be cancelled.
  flag.cancel();
  EXPECT_EQ(decode_dng_image(p, view_of(file), &flag, fits->view()).error(), RawError::cancelled());

  // p.tiles views this vector, so the change reaches the decoder. The range 30 to 70 leaves the
  // 40-byte file, and the error carries offset and length.
  tiles[0] = {30, 40};
  EXPECT_EQ(decode_dng_image(p, view_of(file), nullptr, fits->view()).error(),
            past_end_error(30, 40));
}

TEST(DngTileFaults, JpegTilesMustMatchTheirTileAndEndAfterTheirSamples) {
  auto file = real_sample("Blackmagic_PocketCinema4K_12bit.dng");
  if (!file) GTEST_SKIP() << "rawsamples absent";
  auto info = parse_raw_container(view_of(*file));
  ASSERT_TRUE(info.has_value());
  const DngLayout& l = dng_layout(*info);
  DngImageParams p = dng_image_params(l);
  const DngTileRange first = l.tiles[0];
  // The first tile is copied into a buffer of its own, so its range starts at 0, and the image is
  // then shrunk to that tile.
  std::vector<uint8_t> tile(file->begin() + first.offset,
                            file->begin() + first.offset + first.length);
  std::vector<DngTileRange> one = {{0, first.length}};
  p.tiles = one;
  p.width = p.tile_width;
  p.height = p.tile_height;
  auto plane = base::Plane<uint16_t>::filled(p.tile_row_samples(), p.tile_height, 0);
  // The unchanged tile must decode first; only then do the refusals below prove anything about the
  // changes made.
  ASSERT_TRUE(decode_dng_image(p, view_of(tile), nullptr, plane->view()).has_value());

  DngImageParams wider = p;
  // Image and tile width are doubled together, so the geometry stays consistent in itself and only
  // the JPEG's own size disagrees. The plane grows as well, so that its size is not what gets
  // refused.
  wider.width = wider.tile_width = p.tile_width * 2;
  auto wide_plane = base::Plane<uint16_t>::filled(wider.tile_row_samples(), p.tile_height, 0);
  auto refused = decode_dng_image(wider, view_of(tile), nullptr, wide_plane->view());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RawErrorKind::kCorrupt);

  std::vector<uint8_t> cut(tile.begin(), tile.begin() + tile.size() / 2);
  // p.tiles still views this vector, so p now describes the shortened tile and the range stays
  // inside the cut data.
  one[0].length = static_cast<uint32_t>(cut.size());
  auto truncated = decode_dng_image(p, view_of(cut), nullptr, plane->view());
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), RawError::corrupt("DNG JPEG tile 0 ends before its last sample"));
}

TEST(DngTileFaults, JpegXlLimitsAndSizes) {
  // The limit is 64 bytes per sample but at least 16 MiB. For 256 × 256 × 1 the product is only 4
  // MiB, so the minimum applies; the next case gives 3 GiB and is used as it is.
  EXPECT_EQ(dng_jxl_allocation_limit(256, 256, 1), uint64_t{16} << 20);
  EXPECT_EQ(dng_jxl_allocation_limit(4096, 4096, 3), uint64_t{64} * 4096 * 4096 * 3);
  // A product that overflows gets the smallest limit, not none.
  EXPECT_EQ(dng_jxl_allocation_limit(uint64_t{1} << 40, uint64_t{1} << 30, 3), uint64_t{16} << 20);
  // The first primary has a y of 0. Turning such a chromaticity into XYZ divides by y, so it is
  // refused.
  EXPECT_EQ(dng_jxl_tile_primaries(0.64, 0, 0.3, 0.6, 0.15, 0.06).error(),
            RawError::corrupt("DNG JPEG XL tile primaries"));
  auto file = dng_fixture("jxl_tiles.dng");
  if (!file) GTEST_SKIP() << "fixture tools absent";
  auto info = parse_raw_container(view_of(*file));
  ASSERT_TRUE(info.has_value());
  const DngTileRange t = dng_layout(*info).tiles[0];
  // A view into the file's bytes and not a copy, so file must stay alive through all the decodes
  // below.
  const base::ByteView bytes(file->data() + t.offset, t.length);
  auto ok = decode_dng_jxl_tile(bytes, 256, 256, 1);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->width, 256u);
  // The size and channel count come from the DNG's tags and must match what the stream itself
  // says. Each mismatch has its own error.
  EXPECT_EQ(decode_dng_jxl_tile(bytes, 128, 256, 1).error(),
            RawError::corrupt("DNG JPEG XL tile size"));
  EXPECT_EQ(decode_dng_jxl_tile(bytes, 256, 256, 3).error(),
            RawError::corrupt("DNG JPEG XL tile channels"));
  EXPECT_EQ(decode_dng_jxl_tile(base::ByteView(bytes.data(), 20), 256, 256, 1).error().kind,
            RawErrorKind::kCorrupt);

  // Row by row with libjxl spreading the tile over the pool, as an image of one tile decodes:
  // the same values (exact words for this 16-bit tile) and every row delivered once.
  std::vector<uint16_t> words(256 * 256, 0);
  // Rows may arrive from several threads, hence atomic counters. The samples need no lock, because
  // each call writes its own place in words.
  std::vector<std::atomic<int>> deliveries(256);
  DngJxlSink sink;
  sink.words = [&](uint64_t x, uint64_t y, uint64_t n, const uint16_t* v) {
    std::copy_n(v, n, words.data() + y * 256 + x);
    // Counts samples and not calls, so a row may come in one run or several. A complete row gives
    // 256, a repeated one 512, a missing one 0.
    deliveries[y] += static_cast<int>(n);
  };
  auto rows = decode_dng_jxl_tile_rows(bytes, 256, 256, 1, sink, true);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->width, 256u);
  for (uint64_t y = 0; y < 256; ++y) EXPECT_EQ(deliveries[y].load(), 256) << y;
  uint64_t differ = 0;
  // The whole-tile decoder gives its samples as floats, so they are rounded to the nearest integer
  // before they are compared with the words.
  for (uint64_t i = 0; i < words.size(); ++i) differ += words[i] != std::nearbyint(ok->samples[i]);
  EXPECT_EQ(differ, 0u);

  // An image of that one tile (libjxl spreading it over the pool), 200 x 100 of it inside the
  // image: the same samples, cut at the image's edges.
  DngImageParams one = dng_image_params(dng_layout(*info));
  one.width = 200;
  one.height = 100;
  one.tiles = std::span<const DngTileRange>(&t, 1);
  auto plane = base::Plane<uint16_t>::filled(200, 100, 0);
  ASSERT_TRUE(plane.has_value());
  ASSERT_TRUE(decode_dng_image(one, view_of(*file), nullptr, plane->view()).has_value());
  differ = 0;
  for (uint64_t y = 0; y < 100; ++y) {
    // The two sides have different row lengths: 256 samples in words, 200 in the plane.
    for (uint64_t x = 0; x < 200; ++x) differ += (*plane)(x, y) != words[y * 256 + x];
  }
  EXPECT_EQ(differ, 0u);
}

// ---------------------------------------------------------------------------------------------
// Sample unpacking and floats

TEST(DngSamples, PackedRowsStartOnByteBoundaries) {
  // Two rows of three 12-bit samples: 4.5 bytes each, so 5 bytes per row.
  const std::vector<uint8_t> bytes = {0xAB, 0xCD, 0xEF, 0x12, 0x30, 0x45, 0x67, 0x89, 0xAB, 0xC0};
  auto plane = base::Plane<uint16_t>::filled(3, 2, 0);
  // The first row takes AB CD EF 12 3 and leaves the low half of the fifth byte as padding. The
  // second starts at 45; reading straight on would make its first sample 0x045 and not 0x456.
  ASSERT_TRUE(unpack_dng_samples(view_of(bytes), 12, true, plane->view()).has_value());
  EXPECT_EQ(testing::samples_of(plane->const_view()),
            (std::vector<uint16_t>{0xABC, 0xDEF, 0x123, 0x456, 0x789, 0xABC}));
  // High bits come first: AB CD EF 12 is 1010101111 0011011110 1111000100 and two spare bits,
  // hence 0x2AF, 0x0DE and 0x3C4. Bytes beyond the rows needed are ignored.
  auto ten = base::Plane<uint16_t>::filled(3, 1, 0);
  ASSERT_TRUE(unpack_dng_samples(view_of(bytes), 10, true, ten->view()).has_value());
  EXPECT_EQ(testing::samples_of(ten->const_view()), (std::vector<uint16_t>{0x2AF, 0x0DE, 0x3C4}));
  EXPECT_EQ(unpack_dng_samples(view_of(bytes), 17, true, ten->view()).error(),
            RawError::unsupported("DNG with 17-bit samples"));
}

TEST(DngSamples, FloatsOfSixteenTwentyFourAndThirtyTwoBits) {
  std::vector<float> out(3);
  // Big-endian 24-bit floats with 7 exponent bits, a bias of 63 and 16 fraction bits. 3F0000 is
  // 2^0 = 1; 000001 is the smallest subnormal, 2^-62 × 2^-16 = 2^-78; 7F0001 has a full exponent
  // and a non-zero fraction, so it is a NaN.
  const std::vector<uint8_t> fp24 = {0x3F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x01};
  ASSERT_TRUE(convert_dng_floats(view_of(fp24), 24, false, out).has_value());
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], std::ldexp(1.0f, -78));
  EXPECT_EQ(out[2], 0.0f);  // NaN stored as 0
  // Little-endian halves 0x3C00 and 0xC000, which are 1 and -2. They fill two of three places:
  // input shorter than the output is no error, and the third value is 0.
  const std::vector<uint8_t> half = {0x00, 0x3C, 0x00, 0xC0};
  ASSERT_TRUE(convert_dng_floats(view_of(half), 16, true, out).has_value());
  EXPECT_EQ(out, (std::vector<float>{1.0f, -2.0f, 0.0f}));
  EXPECT_EQ(convert_dng_floats(view_of(half), 8, true, out).error(),
            RawError::unsupported("DNG with 8-bit floats"));
}

// ---------------------------------------------------------------------------------------------
// Opcode lists, private data, matrices

void put32(std::vector<uint8_t>& v, uint32_t x) {
  // Highest byte first: opcode lists are big-endian whatever the byte order of the DNG around
  // them.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
// Writes the bits of an IEEE double, high word first. The memcpy reads them without breaking the
// aliasing rules.
void put64(std::vector<uint8_t>& v, double d) {
  uint64_t x;
  std::memcpy(&x, &d, 8);
  put32(v, static_cast<uint32_t>(x >> 32));
  put32(v, static_cast<uint32_t>(x));
}
// One opcode as the list stores it: id, the DNG version it needs, flags, the byte count of its
// parameters, then the parameters. The count is what lets a reader step over an opcode it does not
// use.
void opcode(std::vector<uint8_t>& v, uint32_t id, uint32_t version, const std::vector<uint8_t>& p) {
  put32(v, id);
  put32(v, version);
  put32(v, 0);
  put32(v, static_cast<uint32_t>(p.size()));
  v.insert(v.end(), p.begin(), p.end());
}
std::vector<uint8_t> area(uint32_t extra_count) {
  std::vector<uint8_t> p;
  // In the DNG order: top, left, bottom, right, first plane, number of planes, row pitch, column
  // pitch. The word after it depends on the opcode: a number of values or a polynomial degree.
  for (uint32_t x : {0u, 0u, 4u, 4u, 0u, 1u, 1u, 1u}) put32(p, x);
  put32(p, extra_count);
  return p;
}

TEST(DngOpcodeLists, StrictReadingRules) {
  std::vector<uint8_t> bad_pixels;
  put32(bad_pixels, 0);
  put32(bad_pixels, 1);
  std::vector<uint8_t> vignette;
  for (int i = 0; i < 7; ++i) put64(vignette, 0.5);
  std::vector<uint8_t> gain_ones = area(0);
  // A gain map has no count after its area, so the ninth word is cut off again; 8 × 4 = 32 bytes
  // remain.
  gain_ones.resize(32);
  for (uint32_t x : {1u, 1u}) put32(gain_ones, x);
  for (int i = 0; i < 4; ++i) put64(gain_ones, 1.0);
  put32(gain_ones, 1);
  put32(gain_ones, 0x3F800000);  // a single gain of 1.0
  std::vector<uint8_t> delta = area(1);
  put32(delta, 0x3F800000);

  std::vector<uint8_t> list;
  put32(list, 6);
  opcode(list, 1, 0x01030000, {1, 2, 3, 4});  // a warp: skipped
  opcode(list, 4, 0x01070101, bad_pixels);    // too new: skipped
  opcode(list, 4, 0x01070100, bad_pixels);    // kept
  opcode(list, 3, 0x01030000, vignette);      // kept in list 1 only
  opcode(list, 9, 0x01030000, gain_ones);     // all ones: dropped
  opcode(list, 11, 0x01030000, delta);        // DeltaPerColumn
  // The flag says whether this is list 2. Three of the six opcodes stay in list 1; list 2 also
  // loses the vignette, which leaves the 2 checked below.
  auto one = read_dng_opcode_list(list, false);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<DngFixBadPixelsConstant>(one[0]));
  EXPECT_TRUE(std::holds_alternative<DngFixVignetteRadial>(one[1]));
  const auto& rc = std::get<DngRowColumnAdjust>(one[2]);
  EXPECT_FALSE(rc.per_row);
  EXPECT_FALSE(rc.scale);
  EXPECT_EQ(rc.values, std::vector<float>{1.0f});
  EXPECT_EQ(read_dng_opcode_list(list, true).size(), 2u);

  // Nine is above the highest degree DNG allows a polynomial, and no coefficients follow. Unlike
  // an opcode that is skipped, a damaged one empties the whole list, so the good opcode before it
  // goes too.
  std::vector<uint8_t> poly = area(9);  // degree 9
  std::vector<uint8_t> damaged;
  put32(damaged, 2);
  opcode(damaged, 4, 0x01030000, bad_pixels);
  opcode(damaged, 8, 0x01030000, poly);
  EXPECT_TRUE(read_dng_opcode_list(damaged, false).empty());
  std::vector<uint8_t> short_list;
  // Announces two opcodes and holds one; the list is dropped as a whole and not read as far as it
  // goes.
  put32(short_list, 2);
  opcode(short_list, 4, 0x01030000, bad_pixels);
  EXPECT_TRUE(read_dng_opcode_list(short_list, false).empty());
}

TEST(DngPrivateData, FujifilmValuesAConverterKept) {
  auto file = dng_fixture("private_data.dng");
  if (!file) GTEST_SKIP() << "fixture tools absent";
  auto info = parse_raw_container(view_of(*file));
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->dynamic_range, 400u);
  EXPECT_FLOAT_EQ(info->exposure_bias, -200.0f / 300.0f);
  // Without the private data both keep their defaults.
  auto plain = parse_raw_container(view_of(*dng_fixture("uncompressed16.dng")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->dynamic_range, 65535u);
  EXPECT_EQ(plain->exposure_bias, -999.0f);
}

// The maker notes a DNG keeps in DNGPrivateData: a Pentax camera's own note, a converter's
// Nikon and Fujifilm notes (exiftool reads the same values from these fixtures).
TEST(DngPrivateData, MakerNotesOfPentaxNikonAndFujifilm) {
  struct Case {
    const char* file;
    // Empty where no look name may be found, which the comparison with look_name checks as
    // strictly as a name.
    std::optional<std::string> look;
    uint32_t maker_value;
    float iso;
  };
  const Case cases[] = {
      {"pentax_private.dng", "Landscape", 3 * 256 + 44, 200.0f},
      {"nikon_private.dng", "LANDSCAPE", 0, 0.0f},
      {"private_data.dng", "CLASSIC CHROME", 0, 0.0f},
      {"uncompressed16.dng", std::nullopt, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto file = dng_fixture(c.file);
    // Leaves the whole test, not just this case, so the cases after a missing fixture do not run.
    if (!file) GTEST_SKIP() << "fixture tools absent";
    auto info = parse_raw_container(view_of(*file));
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->look_name, c.look);
    EXPECT_EQ(info->maker_value, c.maker_value);
    EXPECT_EQ(info->iso, c.iso);
    // A Pentax note ends the step: the Fujifilm and RAF readers add nothing to it.
    if (std::string(c.file) == "pentax_private.dng") {
      EXPECT_EQ(info->dynamic_range, 65535u);
      EXPECT_EQ(info->exposure_bias, -999.0f);
    }
  }
}

// Real DNGs: the converted Canon keeps a Canon note in "MakN" and the phone and Leica files none
// of these notes; none of them gets a look name or a maker value from the private data.
TEST(DngPrivateData, RealFilesGiveNothingOfOtherMakers) {
  for (const char* name : {"Blackmagic_PocketCinema4K_12bit.dng", "metadata-only/exiftool_DNG.dng",
                           "metadata-only/exiv2_iPhone_IMG_1361.dng",
                           "metadata-only/filetype_fixture-Leica-M10.dng"}) {
    SCOPED_TRACE(name);
    auto file = real_sample(name);
    if (!file) GTEST_SKIP() << "rawsamples absent";
    auto info = parse_raw_container(view_of(*file));
    // A file that parse_raw_container refuses is passed over without a failure; exiftool_DNG.dng
    // is one, refused for its tile count.
    if (!info) continue;  // the Leica file is cut inside its IFDs
    EXPECT_FALSE(info->look_name.has_value());
    EXPECT_EQ(info->maker_value, 0u);
    EXPECT_EQ(info->dynamic_range, 65535u);
  }
}

TEST(DngPrivateData, FujifilmFilmSimulationNames) {
  // "FUJIFILM", the IFD offset 12, then SHORT entries of (tag, value).
  auto note = [](std::vector<std::pair<uint16_t, uint16_t>> entries) {
    std::vector<uint8_t> n = {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 12, 0, 0, 0};
    // The entry count has two bytes, and only the low one is filled, so a note can have up to 255
    // entries.
    n.push_back(static_cast<uint8_t>(entries.size()));
    n.push_back(0);
    for (auto [tag, value] : entries) {
      // A 12-byte entry: the tag, type 3 (SHORT), a count of 1, and the value in the first two
      // bytes of the value field.
      n.insert(n.end(), {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), 3, 0, 1, 0, 0,
                         0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0});
    }
    n.insert(n.end(), {0, 0, 0, 0});
    return n;
  };
  struct Case {
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{{0x1401, 0x000}}, "PROVIA/Standard"},
      {{{0x1401, 0x200}}, "Velvia/Vivid"},
      {{{0x1401, 0x501}}, "PRO Neg. Hi"},
      {{{0x1401, 0x123}}, std::nullopt},  // not a simulation the cameras know
      // A monochrome shot's filter, recorded in the colour setting, names it first.
      {{{0x1003, 0x502}, {0x1401, 0x000}}, "ACROS+Ye FILTER"},
      {{{0x1003, 0x100}, {0x1401, 0x700}}, "ETERNA/Cinema"},  // a colour boost is no simulation
      {{{0x1003, 0x310}}, "SEPIA"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto bytes = note(c.entries);
    EXPECT_EQ(fuji_film_simulation_name(view_of(bytes)), c.name);
  }
  // Not a Fujifilm note, or its IFD outside the bytes.
  auto other = note({{0x1401, 0x600}});
  other[0] = 'X';
  EXPECT_FALSE(fuji_film_simulation_name(view_of(other)));
  auto outside = note({{0x1401, 0x600}});
  // Byte 8 is the low byte of the directory's offset. The note has 12 + 2 + 12 + 4 = 30 bytes, so
  // 200 lies outside it.
  outside[8] = 200;
  EXPECT_FALSE(fuji_film_simulation_name(view_of(outside)));
}

TEST(DngPrivateData, RafHeaderExposureBias) {
  // "MM", the offset o = 2 of the directory part, its length at o + 6, the directory at o + 10.
  auto block = [](std::vector<uint8_t> dir, uint32_t length) {
    // With o = 2 the length falls at byte 8, just after these eight bytes, and the directory at
    // byte 12.
    std::vector<uint8_t> b = {'M', 'M', 0, 0, 0, 2, 0, 0};
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
    b.insert(b.end(), dir.begin(), dir.end());
    return b;
  };
  auto bias = [](const std::vector<uint8_t>& b) { return raf_header_exposure_bias(view_of(b)); };
  // A big-endian count of 2, then entries of tag, size and data. Tag 0x9650 holds two signed
  // 16-bit numbers: 0xFF9C is -100, and divided by 100 it gives -1. The entry before it shows that
  // others are stepped over by their size.
  const std::vector<uint8_t> two = {
      0,    0,    0, 2, 0x01, 0x00, 0, 1,  0x55,
      0x96, 0x50, 0, 4, 0xFF, 0x9C, 0, 100};  // another tag, then -100 / 100
  EXPECT_EQ(bias(block(two, static_cast<uint32_t>(two.size()))), -1.0f);
  // The length bounds the directory; a zero denominator, "II" and a short block give nothing.
  EXPECT_FALSE(bias(block(two, 12)));
  auto zero = two;
  // Byte 16 is the low byte of the denominator; the high one is 0 already.
  zero[16] = 0;
  EXPECT_FALSE(bias(block(zero, static_cast<uint32_t>(zero.size()))));
  auto ii = block(two, static_cast<uint32_t>(two.size()));
  ii[0] = ii[1] = 'I';
  EXPECT_FALSE(bias(ii));
  EXPECT_FALSE(bias(std::vector<uint8_t>{'M', 'M', 0, 0, 0, 50}));
  // A count larger than the entries present stops at the end of the directory.
  auto more = two;
  more[3] = 9;
  EXPECT_EQ(bias(block(more, static_cast<uint32_t>(more.size()))), -1.0f);
}

TEST(DngPrivateData, BlocksByTag) {
  // The data starts with "Adobe" and a zero byte. Blocks follow, each with a four-character tag, a
  // big-endian length and that many bytes, with no padding after an odd length: "RAF " comes
  // straight after the three bytes of "MakN".
  std::vector<uint8_t> data = {'A', 'd', 'o', 'b', 'e', 0};
  for (char c : std::string("MakN")) data.push_back(static_cast<uint8_t>(c));
  put32(data, 3);
  data.insert(data.end(), {7, 8, 9});
  for (char c : std::string("RAF ")) data.push_back(static_cast<uint8_t>(c));
  put32(data, 1);
  data.push_back(5);
  auto makn = dng_private_block(view_of(data), "MakN");
  ASSERT_TRUE(makn.has_value());
  EXPECT_EQ(std::vector<uint8_t>(makn->data(), makn->data() + makn->size()),
            (std::vector<uint8_t>{7, 8, 9}));
  ASSERT_TRUE(dng_private_block(view_of(data), "RAF ").has_value());
  EXPECT_FALSE(dng_private_block(view_of(data), "XXXX").has_value());
  // Byte 21 is the highest byte of the second block's length, which becomes more than 3 billion.
  // The block is refused, not shortened to the data that remains.
  data[21] = 200;  // a block longer than the data
  EXPECT_FALSE(dng_private_block(view_of(data), "RAF ").has_value());
}

TEST(DngColour, IlluminantWeights) {
  // The weight is the share of the first illuminant's matrix. Illuminants 17 and 21 are standard
  // light A at 2856 K and D65 at 6504 K, so each end gives its own matrix whole.
  EXPECT_EQ(dng_illuminant_weight(17, 21, 6504), 0.0);
  EXPECT_EQ(dng_illuminant_weight(17, 21, 2856), 1.0);
  // Interpolation is linear in 1/T: (1/4000 - 1/6504) / (1/2856 - 1/6504) is about 0.490. Linear
  // in T it would be 0.686.
  EXPECT_NEAR(dng_illuminant_weight(17, 21, 4000), 0.490, 0.001);
  // With no second illuminant, or a pair that gives no usable range as in the next two lines, the
  // first matrix is used alone.
  EXPECT_EQ(dng_illuminant_weight(17, std::nullopt, 4000), 1.0);
  EXPECT_EQ(dng_illuminant_weight(1, 4, 4000), 1.0);
  EXPECT_EQ(dng_illuminant_weight(6, 21, 4000), 1.0);
  // Temperatures outside the two illuminants are clamped to the nearer one, never extrapolated.
  EXPECT_EQ(dng_illuminant_weight(17, 21, 2000), 1.0);
  EXPECT_EQ(dng_illuminant_weight(17, 21, 9000), 0.0);
  // 0.25 × 1 + 0.75 × 3 = 2.5 and 0.25 × 2 + 0.75 × 4 = 3.5. The longer matrix is cut to the
  // length of the shorter, so the 5 has no part in it.
  auto blended = dng_blend_matrices(std::vector<double>{1, 2}, std::vector<double>{3, 4, 5}, 0.25);
  EXPECT_EQ(*blended, (std::vector<double>{2.5, 3.5}));
  EXPECT_FALSE(dng_blend_matrices(std::nullopt, std::nullopt, 0.5).has_value());
}

}  // namespace
}  // namespace trevanoke::raw
