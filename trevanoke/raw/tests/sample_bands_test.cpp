// Banded decodes (decode_raw_pixels_in_bands): the bands hold exactly decode_raw_pixels'
// samples for real files of every kind the sample folders hold, for the real Nikon D7100 and
// Sony A55 heads given sensor data, and for each NEF and ARW layout; damage gives the whole
// decode's errors; and a large declared sensor decodes in bands in far less memory than its
// samples take.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/raw/decompressors/coded_data.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/bands.h"
#include "trevanoke/raw/tests/decompress/nef_encoder.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

const std::string kShared = "../shared/rawsamples/";
const std::string kD7100 = kShared + "metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef";
const std::string kA55 = kShared + "metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw";
// The raw image directories of the two heads (both little-endian TIFF).
constexpr uint64_t kD7100RawIfd = 183928;
constexpr uint64_t kA55RawIfd = 119956;

// Sets the value of one entry of the IFD at `ifd` (a SHORT or LONG of count 1).
void set_entry(std::vector<uint8_t>& file, uint64_t ifd, uint16_t tag, uint32_t value) {
  const uint16_t n = base::load_le<uint16_t>(file.data() + ifd);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t* e = file.data() + ifd + 2 + 12 * i;
    if (base::load_le<uint16_t>(e) != tag) continue;
    if (base::load_le<uint16_t>(e + 2) == 3) {
      ASSERT_LE(value, 65535u);
      base::store<uint16_t>(e + 8, static_cast<uint16_t>(value), base::ByteOrder::kLittle);
    } else {
      base::store<uint32_t>(e + 8, value, base::ByteOrder::kLittle);
    }
    return;
  }
  FAIL() << "no tag " << tag << " in the IFD at " << ifd;
}

// A real head declaring a width × height sensor whose strip of `strip` bytes (at the head's
// strip offset) is `data`, then zeros.
std::vector<uint8_t> head_with_sensor(const std::string& path, uint64_t ifd, uint32_t width,
                                      uint32_t height, uint64_t strip,
                                      const std::vector<uint8_t>& data) {
  std::vector<uint8_t> file = testing::read_file(path);
  set_entry(file, ifd, 0x100, width);
  set_entry(file, ifd, 0x101, height);
  set_entry(file, ifd, 0x116, height);
  set_entry(file, ifd, 0x117, static_cast<uint32_t>(strip));
  const uint16_t n = base::load_le<uint16_t>(file.data() + ifd);
  uint64_t offset = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* e = file.data() + ifd + 2 + 12 * i;
    if (base::load_le<uint16_t>(e) == 0x111) offset = base::load_le<uint32_t>(e + 8);
  }
  EXPECT_GE(offset, 1u);
  file.resize(std::max<uint64_t>(file.size(), offset + strip), 0);
  std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return file;
}

std::vector<uint16_t> random_samples(uint64_t count, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> out(count);
  for (uint16_t& v : out) v = static_cast<uint16_t>(rng() & ((1u << bits) - 1));
  return out;
}

std::vector<uint8_t> random_bytes(uint64_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(count);
  for (uint8_t& v : out) v = static_cast<uint8_t>(rng());
  return out;
}

// The tree the D7100's compression data selects: its 14-bit data is lossless or lossy.
testing::NefTree d7100_tree(const RawInfo& info) {
  const auto& layout = *std::get<std::shared_ptr<const NefLayout>>(info.layout.payload);
  if (layout.compression && layout.compression->version[0] == 0x46) {
    return testing::nef_lossless14_tree();
  }
  return {
      {0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0},
      {0x05, 0x06, 0x04, 0x07, 0x08, 0x03, 0x09, 0x02, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}};
}

// The D7100's head with a Huffman-coded stream of random samples for a width × height sensor.
std::vector<uint8_t> d7100_with_samples(uint32_t width, uint32_t height, uint32_t seed) {
  const std::vector<uint8_t> head = testing::read_file(kD7100);
  const auto info = read_raw_info(view(head));
  EXPECT_TRUE(info) << info.error().display();
  if (!info) return {};
  const std::vector<uint16_t> image = random_samples(uint64_t{width} * height, 14, seed);
  const std::vector<uint8_t> stream =
      testing::encode_nef_huffman(image, width, height, d7100_tree(*info));
  return head_with_sensor(kD7100, kD7100RawIfd, width, height, stream.size(), stream);
}

// Full camera files of three containers, and the two heads given sensor data: the Nikon's
// Huffman-coded stream long enough that the whole decode takes the speculative parallel path,
// while the bands come from the serial one.
TEST(DecodeInBands, RealFilesGiveTheWholeDecodesSamples) {
  if (!std::filesystem::exists(kD7100)) GTEST_SKIP() << "../shared/rawsamples is not there";
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const std::string& path :
       {std::string("/usr/share/doc/rawtran/IMG_5952.CR2"), kShared + "Canon_EOS-D30.CRW",
        kShared + "Blackmagic_PocketCinema4K_12bit.dng"}) {
    if (std::filesystem::exists(path)) files.emplace_back(path, testing::read_file(path));
  }
  files.emplace_back("D7100 head, 1602 x 1202", d7100_with_samples(1602, 1202, 7));
  files.emplace_back(
      "A55 head, its 4928 x 3280 curve-coded rows",
      head_with_sensor(kA55, kA55RawIfd, 4928, 3280, 4928 * 3280, random_bytes(4928 * 3280, 3)));
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto info = read_raw_info(view(bytes));
    ASSERT_TRUE(info) << info.error().display();
    testing::expect_bands_match_whole(view(bytes), *info);
  }
}

// Each NEF and ARW layout, with data that ends early (rows past it keep zero) and data that is
// whole: the bands hold the whole decode's samples.
TEST(DecodeInBands, EveryNefAndArwLayoutGivesTheWholeDecodesSamples) {
  struct Case {
    const char* name;
    DecodePlan plan;
    uint8_t packing;  // NEF plain packing
    uint32_t bits;
    uint64_t row_bytes;
  };
  constexpr uint32_t W = 64, H = 37;
  const Case nef_cases[] = {
      {"nef words", DecodePlan::kNefUnpacked, 0, 16, 2 * W},
      {"nef words >> 4", DecodePlan::kNefUnpacked, 1, 12, 2 * W},
      {"nef little-endian words", DecodePlan::kNefUnpacked, 3, 14, 2 * W},
      {"nef packed 12", DecodePlan::kNefPacked, 5, 12, 12 * W / 8},
      {"nef packed 14 lsb", DecodePlan::kNefPacked14, 6, 14, 14 * W / 8},
      {"nef packed 12 swapped", DecodePlan::kNefPacked, 7, 12, 12 * W / 8},
      {"nef packed 12 filler", DecodePlan::kNefPacked, 8, 12, 12 * W / 8 + W / 10},
      {"nef packed 12 interlaced", DecodePlan::kNefPacked, 9, 12, 12 * W / 8},
      {"nef small raw", DecodePlan::kNefSmallRaw, 0, 12, 3 * W},
  };
  for (const Case& c : nef_cases) {
    for (const uint64_t keep : {c.row_bytes * H, c.row_bytes * H / 3 + 5}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(keep) + " bytes");
      const std::vector<uint8_t> file = random_bytes(keep, keep);
      auto layout = std::make_shared<NefLayout>();
      layout->strips = {{0, keep}};
      layout->width = W;
      layout->height = H;
      layout->bits = c.bits;
      layout->row_bytes = c.row_bytes;
      layout->packing = c.packing;
      layout->little_endian = true;
      layout->black = {1, 2, 3, 4};
      layout->white = 4000;
      RawInfo info;
      info.plan = c.plan;
      info.layout.payload = std::shared_ptr<const NefLayout>(layout);
      info.visible_width = W - 2;
      info.visible_height = H - 1;
      testing::expect_bands_match_whole(view(file), info);
    }
  }
  const std::pair<const char*, DecodePlan> arw_cases[] = {
      {"arw curve", DecodePlan::kArwCurve},
      {"arw uncompressed", DecodePlan::kArwUncompressed},
      {"arw packed", DecodePlan::kArwPacked},
  };
  for (const auto& [name, plan] : arw_cases) {
    const uint64_t bytes = plan == DecodePlan::kArwCurve          ? W * H
                           : plan == DecodePlan::kArwUncompressed ? 2 * W * H
                                                                  : 3 * W * H / 2;
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = random_bytes(bytes + 100, 11);
    RawInfo info;
    info.plan = plan;
    info.white = 16000;
    info.black = {5, 6, 7, 8};
    // A width that is not a multiple of the curve-coded groups of 32.
    info.layout.payload = ArwLayout{{{100, bytes}}, 0x0300'0200'0100'0080ull, W + 8, H - 5};
    testing::expect_bands_match_whole(view(file), info);
  }
}

// Damage gives the whole decode's error at every band size: a strip the file ends inside, a
// head without its data, a high efficiency NEF (decoded whole) that is not one.
TEST(DecodeInBands, DamageGivesTheWholeDecodesErrors) {
  if (!std::filesystem::exists(kD7100)) GTEST_SKIP() << "../shared/rawsamples is not there";
  const std::vector<uint8_t> nef = d7100_with_samples(600, 400, 9);
  auto info = read_raw_info(view(nef));
  ASSERT_TRUE(info) << info.error().display();
  {
    SCOPED_TRACE("a file that ends inside its strip");
    const std::vector<uint8_t> cut(nef.begin(), nef.end() - 1000);
    testing::expect_bands_match_whole(view(cut), *info);
  }
  for (const std::string& path : {kD7100, kA55}) {
    SCOPED_TRACE(path + " without its sensor data");
    const std::vector<uint8_t> head = testing::read_file(path);
    auto head_info = read_raw_info(view(head));
    ASSERT_TRUE(head_info) << head_info.error().display();
    testing::expect_bands_match_whole(view(head), *head_info);
  }
  {
    SCOPED_TRACE("not high efficiency data");
    RawInfo he = *info;
    he.plan = DecodePlan::kNefHighEfficiency;
    testing::expect_bands_match_whole(view(nef), he);
  }
}

// The sink's error, and a cancel made while a band is handed, end the decode at once, on the
// streaming decoders (the NEF's serial rows, the ARW's curve-coded runs) and on a kind decoded
// whole (the CR2).
TEST(DecodeInBands, TheSinksErrorAndACancelStopTheDecode) {
  if (!std::filesystem::exists(kD7100)) GTEST_SKIP() << "../shared/rawsamples is not there";
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  files.emplace_back("D7100", d7100_with_samples(600, 400, 5));
  files.emplace_back(
      "A55", head_with_sensor(kA55, kA55RawIfd, 640, 400, 640 * 400, random_bytes(640 * 400, 4)));
  const std::string cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (std::filesystem::exists(cr2)) files.emplace_back("CR2", testing::read_file(cr2));
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto info = read_raw_info(view(bytes));
    ASSERT_TRUE(info) << info.error().display();
    const CancelFlag cancel;
    for (const bool cancelling : {false, true}) {
      int handed = 0;
      const SampleBandSink sink = [&](uint32_t, base::PlaneView<const uint16_t>) -> RawStatus {
        if (++handed < 3) return {};
        if (!cancelling) return corrupt("the sink's own error");
        cancel.cancel();
        return {};
      };
      auto image = decode_raw_pixels_in_bands(view(bytes), *info, 64, sink, &cancel);
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().display(),
                cancelling ? "Decoding cancelled" : "Corrupt RAW data: the sink's own error");
      // A cancel is seen at the next band's start, or the next poll inside it.
      EXPECT_LE(handed, cancelling ? 4 : 3);
    }
  }
}

using base::testing::peak_growth_kib;

// The real heads declaring sensors of 60 and 48 megapixels over sparse data (zeros, which both
// codings decode) are decoded in bands of 16 rows within a small part of the 120 and 96 MB
// their samples take whole; with their data left in the file, each read takes no more than a
// window of it.
TEST(DecodeInBands, ALargeNefAndArwDecodeInFarLessMemoryThanTheirSamples) {
  if (!std::filesystem::exists(kD7100)) GTEST_SKIP() << "../shared/rawsamples is not there";
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  // Every Huffman sample takes at least 2 bits, so the strip holds a quarter byte a sample.
  Case cases[] = {
      {"NEF 10000 x 6000",
       head_with_sensor(kD7100, kD7100RawIfd, 10000, 6000, uint64_t{10000} * 6000 / 4, {})},
      {"ARW 8000 x 6000",
       head_with_sensor(kA55, kA55RawIfd, 8000, 6000, uint64_t{8000} * 6000, {})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = read_raw_info(view(c.file));
    ASSERT_TRUE(info) << info.error().display();
    const uint64_t samples_kib = uint64_t{info->sensor_width} * info->sensor_height * 2 / 1024;
    testing::LeftInFile in_file(view(c.file), *info);
    for (const bool left : {false, true}) {
      SCOPED_TRACE(left ? "left in the file" : "held");
      uint64_t rows = 0;
      RawResult<RawImage> image = RawImage{};
      const SampleBandSink sink = [&](uint32_t, base::PlaneView<const uint16_t> band) -> RawStatus {
        rows += band.height();
        return {};
      };
      const auto growth = peak_growth_kib([&] {
        image = left ? decode_raw_pixels_in_bands(in_file.view(), *info, 16, sink, nullptr,
                                                  &in_file.reader)
                     : decode_raw_pixels_in_bands(view(c.file), *info, 16, sink, nullptr);
      });
      ASSERT_TRUE(image) << image.error().display();
      EXPECT_EQ(rows, info->sensor_height);
      if (left) {
        EXPECT_GT(in_file.reads, 1u);
        EXPECT_LE(in_file.largest, kCodedWindowBytes);
      }
      if (!growth) GTEST_SKIP() << "the peak resident size cannot be reset here";
      EXPECT_LT(*growth, samples_kib / 16) << "of " << samples_kib << " KiB of samples";
    }
  }
}

}  // namespace
}  // namespace trevanoke::raw
