// The DNG helpers of partial reads and of the reduced decode: the value ranges a partial reader
// loads (against exiftool's own offsets), the linear-raw preview IFD chosen for a size (on a DNG
// of previews written by tifffile, decoded and compared with its source), the white per sample,
// the sample positions and the grid averages with their hole filling.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <regex>
#include <set>

#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/containers/dng_reduced.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {
namespace {

using testing::dng_fixture;
using testing::dng_fixture_npy;
using testing::real_sample;
using testing::view_of;

// ---------------------------------------------------------------------------------------------
// Data ranges

// What exiftool -v3 says of the out-of-line values of the strip, tile, linearisation and opcode
// tags (its hex dump starts at the value's file offset), or nothing without exiftool.
std::optional<std::set<std::pair<uint64_t, uint64_t>>> exiftool_ranges(const std::string& path) {
  if (!std::filesystem::exists("/usr/bin/exiftool")) return std::nullopt;
  const std::string command = "/usr/bin/exiftool -v3 '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, n);
  pclose(pipe);
  static const std::regex tag(
      R"(Tag 0x(0111|0117|0144|0145|c618|c740|c741) \((\d+) bytes[^\n]*\n[ |]*([0-9a-f]+):)");
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator();
       ++it) {
    const uint64_t size = std::stoull((*it)[2]);
    if (size >= 5 && size <= 4'194'304) out.insert({std::stoull((*it)[3], nullptr, 16), size});
  }
  return out;
}

std::set<std::pair<uint64_t, uint64_t>> our_ranges(const tiff::TiffReader& reader) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (const tiff::ByteRange& r : dng_data_ranges(reader)) out.insert({r.offset, r.length});
  return out;
}

TEST(DngDataRanges, TheValueRangesExiftoolReports) {
  const std::string dir = testing::dng_fixture_dir();
  std::vector<std::string> paths;
  if (!dir.empty()) {
    for (const char* name : {"deflate_pred2.dng", "crop_opcodes.dng", "previews.dng"})
      paths.push_back(dir + "/" + name);
  }
  for (const char* name :
       {"Blackmagic_PocketCinema4K_12bit.dng", "metadata-only/exiv2_iPhone_IMG_1361.dng",
        "metadata-only/filetype_fixture-Leica-M10.dng", "metadata-only/exiftool_DNG.dng"}) {
    const std::string path = std::string(testing::kRawSamples) + "/" + name;
    if (std::filesystem::exists(path)) paths.push_back(path);
  }
  if (paths.empty()) GTEST_SKIP() << "no DNG files";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto theirs = exiftool_ranges(path);
    if (!theirs) GTEST_SKIP() << "exiftool absent";
    // The whole files have values out of line (the metadata-only ones may keep one tile).
    if (path.find("metadata-only") == std::string::npos) {
      EXPECT_FALSE(theirs->empty());
    }
    const auto file = testing::read_file(path);
    auto reader = tiff::open_tiff_block(view_of(file), 0);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(our_ranges(*reader), *theirs);
  }
}

TEST(DngDataRanges, OneTileNeedsNoRangeAndOffsetsCountFromTheBlock) {
  // The converted Canon keeps one tile: its offset and count (4 bytes each) lie in the IFD.
  if (auto canon = real_sample("metadata-only/exiftool_DNG.dng")) {
    auto reader = tiff::open_tiff_block(view_of(*canon), 0);
    ASSERT_TRUE(reader.has_value());
    for (const tiff::ByteRange& r : dng_data_ranges(*reader)) {
      EXPECT_GE(r.length, 5u);
    }
    const tiff::TiffIfd* raw = nullptr;
    for (const auto& ifd : reader->ifds) {
      if (ifd.find(tiff::kTagTileOffsets) != nullptr) raw = &ifd;
    }
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->find(tiff::kTagTileOffsets)->byte_size(), 4u);
  }
  // The same block 100 bytes into a file: every range moves with the block's base.
  auto file = dng_fixture("deflate_pred2.dng");
  if (!file) GTEST_SKIP() << "fixture tools absent";
  std::vector<uint8_t> shifted(100 + file->size(), 0xEE);
  std::copy(file->begin(), file->end(), shifted.begin() + 100);
  auto at0 = tiff::open_tiff_block(view_of(*file), 0);
  auto at100 = tiff::open_tiff_block(view_of(shifted), 100);
  ASSERT_TRUE(at0.has_value() && at100.has_value());
  const auto a = dng_data_ranges(*at0), b = dng_data_ranges(*at100);
  ASSERT_EQ(a.size(), 2u);  // TileOffsets and TileByteCounts: 150 tiles, 600 bytes each
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].length, 600u);
    EXPECT_EQ(b[i].offset, a[i].offset + 100);
    EXPECT_EQ(b[i].length, a[i].length);
  }
}

// ---------------------------------------------------------------------------------------------
// The linear-raw preview IFD

TEST(DngMetadata, ThePreviewOfTheRequestedSize) {
  auto file = dng_fixture("previews.dng");
  if (!file) GTEST_SKIP() << "fixture tools absent";
  auto reader = tiff::open_tiff_block(view_of(*file), 0);
  auto info = parse_raw_container(view_of(*file));
  ASSERT_TRUE(reader.has_value() && info.has_value());
  ASSERT_EQ(info->visible_width, 1536u);
  struct Case {
    uint32_t requested, width, height;
  };
  // The raw image is 3:2. 255 × 170 is below every target (at least 256); 400 × 251 is 6% off
  // the aspect; the Deflate 350 × 233 (no SampleFormat) is the smallest that fits at most.
  for (const Case c : {Case{0, 350, 233}, Case{300, 350, 233}, Case{351, 512, 341},
                       Case{400, 512, 341}, Case{513, 512, 341}, Case{5000, 512, 341}}) {
    // (The target stops at 512, so 512 × 341 stays the choice for every larger request.)
    SCOPED_TRACE(c.requested);
    auto preview = dng_metadata(*reader, *info, c.requested);
    ASSERT_TRUE(preview.has_value());
    const DngLayout& l = preview->layout;
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
    EXPECT_EQ(l.samples_per_pixel, 3u);
    EXPECT_EQ(l.bits_per_sample, 16u);
    EXPECT_EQ(l.compression, c.width == 350 ? 8u : 1u);
    EXPECT_EQ(preview->visible, (Rect{0, 0, c.width, c.height}));
    EXPECT_EQ(l.mask, nullptr);
    // Its samples decode to the image the preview was written from.
    auto source = dng_fixture_npy("preview_" + std::to_string(c.width) + "x" +
                                  std::to_string(c.height) + ".npy");
    ASSERT_TRUE(source.has_value());
    auto plane = base::Plane<uint16_t>::filled(uint64_t{l.width} * 3, l.height, 0);
    ASSERT_TRUE(plane.has_value());
    ASSERT_TRUE(decode_dng_image(dng_image_params(l), view_of(*file), nullptr, plane->view()));
    uint64_t differ = 0;
    for (uint64_t y = 0; y < l.height; ++y) {
      for (uint64_t x = 0; x < uint64_t{l.width} * 3; ++x)
        differ += (*plane)(x, y) != source->values[y * l.width * 3 + x];
    }
    EXPECT_EQ(differ, 0u);
  }
  // A monochrome record, and one whose unset marker is set, never take a preview.
  RawInfo mono = *info;
  mono.monochrome_linear = true;
  EXPECT_FALSE(dng_metadata(*reader, mono, 300).has_value());
  RawInfo marked = *info;
  marked.unset_marker = 1;
  EXPECT_FALSE(dng_metadata(*reader, marked, 300).has_value());
  // Another aspect (the visible area made square) takes none of these 3:2 previews.
  RawInfo square = *info;
  square.visible_width = square.visible_height;
  EXPECT_FALSE(dng_metadata(*reader, square, 300).has_value());
}

TEST(DngMetadata, RealFilesWithoutALinearRawPreview) {
  // Their reduced-resolution images are RGB or YCbCr; the iPhone's raw image itself is linear
  // raw but full resolution.
  for (const char* name :
       {"Blackmagic_PocketCinema4K_12bit.dng", "metadata-only/exiv2_iPhone_IMG_1361.dng",
        "metadata-only/filetype_fixture-Leica-M10.dng"}) {
    SCOPED_TRACE(name);
    auto file = real_sample(name);
    if (!file) GTEST_SKIP() << "rawsamples absent";
    auto reader = tiff::open_tiff_block(view_of(*file), 0);
    auto info = parse_raw_container(view_of(*file));
    ASSERT_TRUE(reader.has_value() && info.has_value());
    EXPECT_FALSE(dng_metadata(*reader, *info, 300).has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Reduced-image helpers

TEST(DngReduced, WhitePerSample) {
  DngLayout l;
  l.samples_per_pixel = 3;
  l.white_level = {4095};
  EXPECT_EQ(dng_white_per_sample(l), (std::vector<uint32_t>{4095, 4095, 4095}));
  l.white_level = {1000, 2000};
  EXPECT_EQ(dng_white_per_sample(l), (std::vector<uint32_t>{1000, 2000, 2000}));
  l.white_level.clear();
  l.bits_per_sample = 14;
  EXPECT_EQ(dng_white_per_sample(l), (std::vector<uint32_t>{16383, 16383, 16383}));
  l.bits_per_sample = 32;  // integers stop at 16 bits
  EXPECT_EQ(dng_white_per_sample(l)[0], 65535u);
  l.sample_format = 3;
  EXPECT_EQ(dng_white_per_sample(l), (std::vector<uint32_t>{1, 1, 1}));
  l.samples_per_pixel = 0;  // counts as one
  EXPECT_EQ(dng_white_per_sample(l).size(), 1u);
}

TEST(DngReduced, SamplePositions) {
  struct Case {
    uint64_t a, b, c;
    std::vector<uint64_t> want;
  };
  for (const Case& c :
       {Case{10, 20, 3, {10, 15, 19}}, Case{10, 20, 1, {15}}, Case{10, 12, 5, {10, 11}},
        Case{5, 5, 3, {}}, Case{9, 5, 3, {}}, Case{0, 1, 0, {0}}, Case{0, 5, 0, {2}},
        Case{0, 100, 5, {0, 25, 50, 74, 99}}, Case{0, 10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    SCOPED_TRACE(std::to_string(c.a) + ".." + std::to_string(c.b) + " x" + std::to_string(c.c));
    EXPECT_EQ(dng_sample_positions(c.a, c.b, c.c), c.want);
  }
  // A range too long for 64-bit products still spreads to its ends.
  const auto far = dng_sample_positions(0, UINT64_MAX, 3);
  EXPECT_EQ(far, (std::vector<uint64_t>{0, UINT64_MAX / 2, UINT64_MAX - 1}));
}

using Cell = std::array<float, 3>;

TEST(DngReduced, GridAverageFillsEveryHoleFromItsNeighbours) {
  // 3 × 1, the middle cell alone known: all three take it.
  {
    const std::vector<float> sums = {0, 0, 0, 30, 60, -9, 0, 0, 0};
    const auto g = dng_grid_average(sums, std::vector<uint32_t>{0, 3, 0}, 3, 1);
    for (const Cell& c : g.cells) EXPECT_EQ(c, (Cell{10, 20, 0})) << "negative means become 0";
  }
  // 3 × 3 with the centre and the bottom-right corner known. Forward: the centre runs right
  // and down, so the corner keeps its own value; backward: the first rows take from the right
  // and from below.
  {
    std::vector<float> sums(27, 0);
    std::vector<uint32_t> counts(9, 0);
    auto set = [&](int i, float v) {
      sums[3 * i] = sums[3 * i + 1] = sums[3 * i + 2] = v * 2;
      counts[i] = 2;
    };
    set(4, 5);  // centre
    set(8, 7);  // bottom right
    const auto g = dng_grid_average(sums, counts, 3, 3);
    const float want[9] = {5, 5, 5, 5, 5, 5, 5, 5, 7};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(g.cells[i][0], want[i]) << i;
  }
  // Only the bottom-left cell known: the backward pass brings it to the top rows.
  {
    std::vector<float> sums(12, 0);
    std::vector<uint32_t> counts(4, 0);
    sums[6] = 4, sums[7] = 8, sums[8] = 12, counts[2] = 4;
    const auto g = dng_grid_average(sums, counts, 2, 2);
    for (const Cell& c : g.cells) EXPECT_EQ(c, (Cell{1, 2, 3}));
  }
  // Nothing known: all 0; an empty grid: no cells.
  {
    const auto g = dng_grid_average(std::vector<float>(12, 5), std::vector<uint32_t>(4, 0), 2, 2);
    for (const Cell& c : g.cells) EXPECT_EQ(c, (Cell{0, 0, 0}));
    EXPECT_TRUE(dng_grid_average({}, {}, 0, 5).cells.empty());
  }
}

TEST(DngReduced, GridAveragePerChannelNeedsAllThreeCounts) {
  // Cell 0 has red and blue but no green: it takes its right neighbour whole.
  const std::vector<float> sums = {10, 99, 30, 4, 8, 12};
  const std::vector<uint32_t> counts = {2, 0, 3, 4, 4, 2};
  const auto g = dng_grid_average_per_channel(sums, counts, 2, 1);
  EXPECT_EQ(g.cells[0], (Cell{1, 2, 6}));
  EXPECT_EQ(g.cells[1], (Cell{1, 2, 6}));
  // Each channel by its own count.
  const auto one = dng_grid_average_per_channel(std::vector<float>{9, 8, 7},
                                                std::vector<uint32_t>{3, 2, 7}, 1, 1);
  EXPECT_EQ(one.cells[0], (Cell{3, 4, 1}));
}

}  // namespace
}  // namespace trevanoke::raw

// ---------------------------------------------------------------------------------------------
// The reduced decode of lossy tiles

namespace trevanoke::raw {
namespace {

// The lossy fixture (768 × 512, 8-bit RGB in 256 × 256 cjpeg tiles) with djpeg's decoding of
// it, and a reader over the file's bytes that records the ranges asked for.
struct LossyFixture {
  std::vector<uint8_t> file;
  RawInfo info;
  testing::NpyArray djpeg;
  std::vector<std::pair<uint64_t, uint32_t>> asked;

  DngRangeReader reader() {
    return [this](uint64_t offset, uint32_t length) -> std::optional<base::ByteView> {
      asked.emplace_back(offset, length);
      auto bytes = view_of(file).sub(offset, length);
      if (!bytes) return std::nullopt;
      return *bytes;
    };
  }
  // djpeg's mean of a rectangle of one channel, on the scale of 0 to 1.
  double mean(uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, uint64_t c) const {
    double sum = 0;
    for (uint64_t y = y0; y < y0 + h; ++y) {
      for (uint64_t x = x0; x < x0 + w; ++x) sum += djpeg.values[(y * 768 + x) * 3 + c];
    }
    return sum / double(w * h) / 255.0;
  }
};

std::optional<LossyFixture> lossy_fixture() {
  auto file = dng_fixture("lossy_jpeg.dng");
  auto djpeg = dng_fixture_npy("lossy_djpeg.npy");
  if (!file || !djpeg) return std::nullopt;
  auto info = parse_raw_container(view_of(*file));
  if (!info) return std::nullopt;
  return LossyFixture{std::move(*file), std::move(*info), std::move(*djpeg), {}};
}

TEST(DngReducedDecode, LossyTilesAveragedIntoTheGrid) {
  auto f = lossy_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  auto reduced = decode_dng_tiles(f->info, std::nullopt, f->reader(), f->file.size(), 384, nullptr);
  ASSERT_TRUE(reduced.has_value()) << reduced.error().display();
  ASSERT_TRUE(reduced->has_value());
  const DngReducedImage& r = **reduced;
  ASSERT_EQ(r.width, 384u);
  ASSERT_EQ(r.height, 256u);
  ASSERT_EQ(r.pixels.size(), 3u * 384 * 256);
  EXPECT_EQ(f->asked.size(), 6u);  // every tile: each covers many grid cells
  // Each cell the mean of its 2 × 2 pixels; two DCT decoders differ by a few levels at most in
  // a sample, and the mean of four by less.
  double worst = 0;
  for (uint64_t y = 0; y < 256; ++y) {
    for (uint64_t x = 0; x < 384; ++x) {
      for (uint64_t c = 0; c < 3; ++c) {
        const double want = f->mean(2 * x, 2 * y, 2, 2, c);
        worst = std::max(worst, std::abs(double(r.pixels[(y * 384 + x) * 3 + c]) - want));
      }
    }
  }
  EXPECT_LE(worst, 4.0 / 255.0);
  // The record describes the grid: its size, no colour filter.
  EXPECT_EQ(r.info.sensor_width, 384u);
  EXPECT_EQ(r.info.visible_width, 384u);
  EXPECT_EQ(r.info.visible_height, 256u);
  EXPECT_EQ(r.info.visible_left, 0u);
  EXPECT_FALSE(r.info.cfa.has_value());
}

TEST(DngReducedDecode, ASmallGridReadsOnlyTheTilesItPicks) {
  auto f = lossy_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  // A 2 × 1 grid over 3 × 2 tiles: the middle tile row (1) and the first and last columns.
  auto reduced = decode_dng_tiles(f->info, std::nullopt, f->reader(), f->file.size(), 2, nullptr);
  ASSERT_TRUE(reduced.has_value() && reduced->has_value());
  const DngReducedImage& r = **reduced;
  ASSERT_EQ(r.width, 2u);
  ASSERT_EQ(r.height, 1u);
  const auto& tiles = std::get<std::shared_ptr<const DngLayout>>(f->info.layout.payload)->tiles;
  ASSERT_EQ(f->asked.size(), 2u);
  EXPECT_EQ(f->asked[0], std::make_pair(tiles[3].offset, tiles[3].length));
  EXPECT_EQ(f->asked[1], std::make_pair(tiles[5].offset, tiles[5].length));
  // Each cell holds the one picked tile inside it, not the whole cell.
  for (uint64_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(r.pixels[c], f->mean(0, 256, 256, 256, c), 1.0 / 255.0);
    EXPECT_NEAR(r.pixels[3 + c], f->mean(512, 256, 256, 256, c), 1.0 / 255.0);
  }
}

TEST(DngReducedDecode, RefusalsAndErrors) {
  auto f = lossy_fixture();
  if (!f) GTEST_SKIP() << "fixture tools absent";
  // A file shorter than its last tile: Corrupt, never a grid of zeros.
  const auto& tiles = std::get<std::shared_ptr<const DngLayout>>(f->info.layout.payload)->tiles;
  const uint64_t cut = tiles.back().offset + tiles.back().length - 1;
  auto short_file = decode_dng_tiles(f->info, std::nullopt, f->reader(), cut, 384, nullptr);
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error(),
            RawError::corrupt(fmt::format("{} bytes at {} past the end of the file",
                                          tiles.back().length, tiles.back().offset)));
  // A damaged tile is the tile decoder's error.
  auto damaged = *f;
  std::fill_n(damaged.file.begin() + static_cast<std::ptrdiff_t>(tiles[0].offset), 4, 0);
  auto bad = decode_dng_tiles(damaged.info, std::nullopt, damaged.reader(), damaged.file.size(),
                              384, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, RawErrorKind::kCorrupt);
  // A failed read gives nothing (the caller opens the whole file).
  const DngRangeReader failing = [](uint64_t, uint32_t) { return std::optional<base::ByteView>(); };
  auto unread = decode_dng_tiles(f->info, std::nullopt, failing, f->file.size(), 384, nullptr);
  ASSERT_TRUE(unread.has_value());
  EXPECT_FALSE(unread->has_value());
  // A tile size its bytes could never hold is refused before its buffer is allocated.
  RawInfo huge = f->info;
  auto layout = std::make_shared<DngLayout>(
      *std::get<std::shared_ptr<const DngLayout>>(f->info.layout.payload));
  layout->tile_width = layout->tile_height = 60000;
  layout->tiles.resize(1);
  huge.layout.payload = std::shared_ptr<const DngLayout>(layout);
  auto too_large = decode_dng_tiles(huge, std::nullopt, f->reader(), f->file.size(), 384, nullptr);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, RawErrorKind::kTooLarge);
  // A long edge beyond a preview's: nothing.
  auto wide = decode_dng_tiles(f->info, std::nullopt, f->reader(), f->file.size(), 100000, nullptr);
  ASSERT_TRUE(wide.has_value());
  EXPECT_FALSE(wide->has_value());
  // Cancelled before the first tile.
  base::CancelFlag cancel;
  cancel.cancel();
  auto stopped = decode_dng_tiles(f->info, std::nullopt, f->reader(), f->file.size(), 384, &cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, RawErrorKind::kCancelled);
}

TEST(DngReducedDecode, OnlyLossyTiles) {
  // Lossless JPEG, uncompressed and Deflate tiles, and a preview of uncompressed strips: nothing.
  for (const char* name : {"ljpeg_tiles.dng", "tiled16.dng", "deflate_pred2.dng", "previews.dng"}) {
    SCOPED_TRACE(name);
    auto file = dng_fixture(name);
    if (!file) GTEST_SKIP() << "fixture tools absent";
    auto info = parse_raw_container(view_of(*file));
    ASSERT_TRUE(info.has_value());
    auto reader = tiff::open_tiff_block(view_of(*file), 0);
    ASSERT_TRUE(reader.has_value());
    const DngRangeReader read = [&](uint64_t o, uint32_t n) -> std::optional<base::ByteView> {
      auto b = view_of(*file).sub(o, n);
      if (!b) return std::nullopt;
      return *b;
    };
    auto reduced = decode_dng_tiles(*info, dng_metadata(*reader, *info, 384), read, file->size(),
                                    384, nullptr);
    ASSERT_TRUE(reduced.has_value()) << reduced.error().display();
    EXPECT_FALSE(reduced->has_value());
  }
}

}  // namespace
}  // namespace trevanoke::raw
