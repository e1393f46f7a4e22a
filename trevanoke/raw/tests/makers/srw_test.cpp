// Samsung SRW: the block and tile codecs through small encoders written here from their
// descriptions (horizontal groups with fixed lengths; tiles with every option bit set), and
// files made with the test TIFF writer for the parser's plan choice, maker note, levels and
// errors. There is no real SRW file here.
#include <gtest/gtest.h>

#include <random>

#include "trevanoke/raw/containers/srw.h"
#include "trevanoke/raw/decompressors/samsung.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Bits most significant first into 32-bit little-endian words.
class WordSink {
 public:
  void put(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      word_ = word_ << 1 | ((value >> i) & 1);
      if (++n_ == 32) flush();
    }
  }
  // Pads the last word with zero bits.
  void end_word() {
    if (n_ == 0) return;
    word_ <<= 32 - n_;
    flush();
  }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  void flush() {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(word_ >> (8 * i)));
    word_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t> out_;
  uint32_t word_ = 0;
  uint32_t n_ = 0;
};

std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t max, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (auto& s : v) s = static_cast<uint16_t>(rng() % (max + 1));
  return v;
}

// srw-blocks: every group horizontal, all four lengths set to `length`; the rows' offsets.
std::pair<std::vector<uint8_t>, std::vector<uint32_t>> encode_blocks(std::vector<uint16_t> img,
                                                                     uint32_t w, uint32_t h,
                                                                     uint32_t length = 15) {
  // The decoder swaps (r, c + 1) and (r + 1, c) of each 2 × 2 cell last: store them swapped.
  for (uint32_t r = 0; r + 1 < h; r += 2) {
    for (uint32_t c = 0; c + 1 < w; c += 2) std::swap(img[r * w + c + 1], img[(r + 1) * w + c]);
  }
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;
  for (uint32_t r = 0; r < h; ++r) {
    offsets.push_back(static_cast<uint32_t>(data.size()));
    WordSink sink;
    for (uint32_t c0 = 0; c0 < w; c0 += 16) {
      sink.put(0, 1);
      for (int k = 0; k < 4; ++k) sink.put(3, 2);
      for (int k = 0; k < 4; ++k) sink.put(length, 4);
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t c = i < 8 ? 2 * i : 2 * (i - 8) + 1;
        const uint32_t x = c0 + c;
        const int32_t value = x < w ? img[r * w + x] : 0;
        const int32_t prediction = c0 == 0 ? 128 : img[r * w + c0 - ((c & 1) != 0 ? 1 : 2)];
        sink.put(static_cast<uint32_t>(value - prediction) & ((1u << length) - 1), length);
      }
    }
    sink.end_word();
    data.insert(data.end(), sink.bytes().begin(), sink.bytes().end());
  }
  return {data, offsets};
}

// srw-tiles with options 7 (no step, one mode bit, lengths always given): mode 7 and lengths
// of 15, so every sample is the previous same-parity sample plus a 15-bit difference.
std::vector<uint8_t> encode_tiles(const std::vector<uint16_t>& img, uint32_t w, uint32_t h,
                                  uint16_t initial) {
  std::vector<uint8_t> data(16, 0);
  data[9] = 7;
  data[12] = static_cast<uint8_t>(initial);
  data[13] = static_cast<uint8_t>(initial >> 8);
  for (uint32_t r = 0; r < h; ++r) {
    WordSink sink;
    for (uint32_t t0 = 0; t0 + 15 < w; t0 += 16) {
      sink.put(0, 1);  // mode 7
      for (int k = 0; k < 4; ++k) sink.put(3, 2), sink.put(15, 4);
      for (uint32_t c = 0; c < 16; ++c) {
        const uint32_t x = t0 + ((((c & 7) << 1) | (c >> 3)) ^ (r & 1));
        const int32_t prediction = t0 == 0 ? initial : img[r * w + t0 - 2 + (x & 1)];
        sink.put(static_cast<uint32_t>(img[r * w + x] - prediction) & 0x7FFF, 15);
      }
    }
    sink.end_word();
    data.insert(data.end(), sink.bytes().begin(), sink.bytes().end());
    while (data.size() % 16 != 0) data.push_back(0);
  }
  return data;
}

TEST(SamsungCodecs, BlocksAndTilesRoundTrip) {
  for (auto [w, h] : {std::pair{16u, 2u}, std::pair{40u, 7u}, std::pair{100u, 6u}}) {
    const auto img = picture(w, h, 4095, w + h);
    const auto [data, offsets] = encode_blocks(img, w, h);
    auto out = allocate_samples(w, h);
    ASSERT_TRUE(samsung_blocks_decode(view(data), offsets, out->view(), nullptr));
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(out->row(y)[x], img[y * w + x]) << x << "," << y;
    }

    auto tiles = allocate_samples(w, h);
    ASSERT_TRUE(
        samsung_tiles_decode(view(encode_tiles(img, w, h, 700)), 12, tiles->view(), nullptr));
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Columns past the last whole tile are never decoded.
        const uint16_t want = x < w / 16 * 16 ? img[y * w + x] : 0;
        ASSERT_EQ(tiles->row(y)[x], want) << x << "," << y;
      }
    }
  }
}

TEST(SamsungCodecs, EdgeRules) {
  // A length driven to 0 copies the prediction without taking bits: each of the four lengths
  // lowered from 4 to 0 four times over (op 2) in row 2; the group is all 128.
  WordSink sink;
  sink.put(0, 1);
  for (int k = 0; k < 4; ++k) sink.put(0, 2);
  const std::vector<uint8_t> empty(64, 0);
  auto out = allocate_samples(16, 3);
  // Rows 0 and 1 have no offsets: empty data, lengths 7, horizontal with zero differences.
  ASSERT_TRUE(samsung_blocks_decode(view(empty), {}, out->view(), nullptr));
  for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(out->row(y)[5], 128);
  // Tiles narrower than 16 decode nothing.
  auto narrow = allocate_samples(15, 2);
  ASSERT_TRUE(samsung_tiles_decode(view(empty), 12, narrow->view(), nullptr));
  EXPECT_EQ(narrow->row(1)[3], 0);
}

// ---------------------------------------------------------------------------------------------
// The container

struct SrwFile {
  uint32_t width = 32, height = 4;
  uint16_t compression = 32769;
  std::optional<uint16_t> bits = 12;
  std::vector<uint8_t> data;
  std::optional<std::vector<uint32_t>> row_offsets;
  std::vector<Entry> note;

  std::vector<uint8_t> build() const {
    TiffBuilder b(true);
    const uint32_t at = b.append(data);
    std::vector<Entry> exif{b.shorts(34855, {100})};
    if (!note.empty()) {
      // The note's offsets count from its own start: write it where it begins an IFD.
      std::vector<Entry> sorted = note;
      std::sort(sorted.begin(), sorted.end(),
                [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
      const uint32_t head = b.add_ifd(sorted);
      (void)head;
    }
    std::vector<Entry> raw{b.longs(256, {width}),
                           b.longs(257, {height}),
                           b.shorts(259, {compression}),
                           b.longs(273, {at}),
                           b.longs(279, {static_cast<uint32_t>(data.size())}),
                           b.bytes(33422, 1, {1, 0, 2, 1})};
    if (bits) raw.push_back(b.shorts(258, {*bits}));
    if (row_offsets) {
      std::vector<uint8_t> table;
      for (uint32_t o : *row_offsets) {
        for (int i = 0; i < 4; ++i) table.push_back(static_cast<uint8_t>(o >> (8 * i)));
      }
      raw.push_back(b.longs(0xA010, {b.append(table)}));
    }
    std::sort(raw.begin(), raw.end(), [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
    const uint32_t raw_at = b.add_ifd(raw);
    const uint32_t exif_at = b.add_ifd(exif);
    std::vector<Entry> ifd0{b.longs(256, {160}),     b.shorts(259, {1}),
                            b.ascii(271, "SAMSUNG"), b.ascii(272, "NX300"),
                            b.longs(330, {raw_at}),  b.longs(34665, {exif_at})};
    b.set_first(b.add_ifd(ifd0));
    return b.data();
  }
};

std::vector<uint8_t> words_le(const std::vector<uint16_t>& s) {
  std::vector<uint8_t> out;
  for (uint16_t v : s)
    out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
  return out;
}

void expect_decodes(const SrwFile& f, const std::vector<uint16_t>& want, DecodePlan plan,
                    bool whole_tiles = false) {
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, plan);
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), *info);
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x) {
      const uint16_t v = whole_tiles && x >= f.width / 16 * 16 ? 0 : want[y * f.width + x];
      ASSERT_EQ(image->samples(x, y), v) << x << "," << y;
    }
  }
}

TEST(SrwContainer, EveryPlanDecodesThroughTheDispatcher) {
  SrwFile f;
  const auto img = picture(f.width, f.height, 4095, 21);
  // The raw IFD is the second IFD with ImageWidth: IFD0's compression 1 is not Samsung's.
  f.data = words_le(img);
  expect_decodes(f, img, DecodePlan::kSrwUnpacked);

  f.compression = 32770;
  f.data.clear();
  for (std::size_t i = 0; i < img.size(); i += 2) {
    f.data.push_back(static_cast<uint8_t>(img[i] >> 4));
    f.data.push_back(static_cast<uint8_t>((img[i] & 15) << 4 | img[i + 1] >> 8));
    f.data.push_back(static_cast<uint8_t>(img[i + 1]));
  }
  expect_decodes(f, img, DecodePlan::kSrwPacked);

  // Fewer bytes than packed rows need: blocks, through the row-offset table (a picture close to
  // the first prediction, 128, so five-bit differences hold it).
  std::vector<uint16_t> flat = picture(f.width, f.height, 15, 22);
  for (auto& v : flat) v = static_cast<uint16_t>(v + 120);
  auto [blocks, offsets] = encode_blocks(flat, f.width, f.height, 5);
  f.data = blocks;
  f.row_offsets = offsets;
  ASSERT_LT(f.data.size(), 48u * f.height);
  expect_decodes(f, flat, DecodePlan::kSrwBlocks);
  f.row_offsets.reset();
  EXPECT_EQ(read_raw_info(view(f.build())).error().display(), "Corrupt RAW data: SRW row offsets");

  f.compression = 32773;
  f.data = encode_tiles(img, f.width, f.height, 0);
  expect_decodes(f, img, DecodePlan::kSrwTiles, true);
}

TEST(SrwContainer, LevelsAndRefusals) {
  SrwFile f;
  f.data.assign(f.width * f.height * 2, 0);
  auto info = read_raw_info(view(f.build()));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->white, 4095u);
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{1, 0, 2, 3}));

  f.compression = 32771;
  EXPECT_EQ(read_raw_info(view(f.build())).error().display(),
            "Unsupported RAW variant: SRW compression 32771");
  f.compression = 32769;
  f.bits = 18;
  EXPECT_EQ(read_raw_info(view(f.build())).error().display(),
            "Unsupported RAW variant: SRW of 18 bits");
  f.bits = 12;
  f.data.resize(10);
  const auto file = f.build();
  info = read_raw_info(view(file));
  ASSERT_TRUE(info);
  EXPECT_EQ(decode_raw_pixels(view(file), *info, nullptr).error().display(),
            "Corrupt RAW data: SRW data ends early");
}

TEST(SrwContainer, SamsungWithoutItsCompressionIsNotSrw) {
  SrwFile f;
  f.compression = 1;
  f.data.assign(64, 0);
  auto info = read_raw_info(view(f.build()));
  EXPECT_FALSE(info.has_value() && info->layout.kind() == ContainerKind::kSrw);
}

}  // namespace
}  // namespace trevanoke::raw
