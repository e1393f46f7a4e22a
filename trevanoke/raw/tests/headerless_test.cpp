#include <gtest/gtest.h>

#include <random>

#include "trevanoke/raw/containers/headerless.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

std::vector<uint8_t> noise(std::size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const Headerless* row_of_size(uint64_t size) {
  for (const Headerless& r : camera_facts().headerless) {
    if (r.file_size == size) return &r;
  }
  return nullptr;
}

TEST(IdentifyHeaderless, ByExactSizeOnly) {
  EXPECT_TRUE(identify_headerless_raw(6573120));
  EXPECT_FALSE(identify_headerless_raw(6573119));
  EXPECT_FALSE(identify_headerless_raw(6573121));
  auto info = identify_headerless_raw(10341600);  // PowerShot A720 IS, GBRG at 6, 6
  ASSERT_TRUE(info);
  EXPECT_EQ(info->make, "Canon");
  EXPECT_EQ(info->model, "PowerShot A720 IS");
  EXPECT_EQ(info->sensor_width, 3336u);
  EXPECT_EQ(info->visible_left, 6u);
  EXPECT_EQ(info->visible_width, 3298u);
  EXPECT_EQ(info->plan, DecodePlan::kHeaderlessPacked);
  EXPECT_EQ(info->layout.kind(), ContainerKind::kHeaderless);
  EXPECT_EQ(info->default_crop, kNoCrop);
  EXPECT_EQ(info->aspect_crop, kNoCrop);
  // G B / R G with the blue row's green relabelled; an even shift keeps it.
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{3, 2, 0, 1}));
  auto d10 = identify_headerless_raw(18763488);  // GBRG shifted by 10, 22: unchanged
  ASSERT_TRUE(d10);
  auto a3300 = identify_headerless_raw(30858240);
  ASSERT_TRUE(a3300);
  EXPECT_EQ(a3300->model, "IXUS 160");
}

TEST(ParseRawContainer, HeaderlessStepRefusesOtherFormatsAndEmptyData) {
  // A JPEG of a listed size is not read as a PowerShot.
  std::vector<uint8_t> file = noise(6573120);
  file[0] = 0xFF, file[1] = 0xD8, file[2] = 0xFF;
  auto jpeg = parse_raw_container(view(file));
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().kind, RawErrorKind::kNotRaw);
  for (std::string_view magic : {"\x89PNG\r\n\x1A\n", "GIF89a", "RIFF", "%PDF-", "PK\x03\x04"}) {
    std::copy(magic.begin(), magic.end(), file.begin());
    EXPECT_EQ(parse_raw_container(view(file)).error().kind, RawErrorKind::kNotRaw);
  }
  // A zero-filled file of a listed size holds no sensor data: refused, not decoded as black.
  std::vector<uint8_t> zeros(6573120, 0);
  auto blank = parse_raw_container(view(zeros));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "Corrupt RAW data: headerless data holds no samples");
  // Any other content of that size is identified.
  auto ok = parse_raw_container(view(noise(6573120)));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->model, "PowerShot S2 IS");
  // Sizes that no row lists are not raw; nor are files shorter than 3 bytes.
  EXPECT_EQ(parse_raw_container(view(noise(1000))).error().kind, RawErrorKind::kNotRaw);
  EXPECT_EQ(parse_raw_container(view(std::vector<uint8_t>{1, 2})).error().kind,
            RawErrorKind::kNotRaw);
}

TEST(DecodeHeaderless, SamsungWb550ShiftsTenBitSamples) {
  std::vector<uint8_t> file = noise(24000000, 7);
  // Sample (0, 0): the 16-bit little-endian word 0xFFC0 is 1023 after the shift of 6.
  file[0] = 0xC0, file[1] = 0xFF;
  file[2] = 0x40, file[3] = 0x00;  // 1
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->model, "WB550");
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->width, 4000u);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 1023);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 1), 1);
  EXPECT_EQ(image->white, 992u);
  for (uint16_t s : std::span(image->samples.row(0), 4000)) EXPECT_LE(s, 1023);
}

TEST(DecodeHeaderless, ChdkTenBitWordsAndMeasuredBlack) {
  // A PowerShot S2 IS: 10-bit samples MSB first in 16-bit little-endian words; black measured
  // on the 12 columns left of the visible area and the 44 right of it.
  const Headerless* row = row_of_size(6573120);
  ASSERT_NE(row, nullptr);
  std::vector<uint8_t> file = noise(6573120, 3);
  // Fill every row with the repeating pattern: columns < 12 or >= 2628 hold 64, others 512.
  const uint32_t width = 2672, height = 1968, row_bytes = width * 10 / 8;
  for (uint32_t r = 0; r < height; ++r) {
    std::vector<uint16_t> samples(width);
    for (uint32_t c = 0; c < width; ++c) samples[c] = (c < 12 || c >= 2628) ? 64 : 512;
    // Pack MSB first into a bit stream, then swap each 16-bit word into little-endian order.
    std::vector<uint8_t> packed(row_bytes, 0);
    uint64_t bit = 0;
    for (uint16_t s : samples) {
      for (int k = 9; k >= 0; --k, ++bit) {
        if (s >> k & 1) packed[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      }
    }
    for (uint32_t i = 0; i + 1 < row_bytes; i += 2) std::swap(packed[i], packed[i + 1]);
    std::copy(packed.begin(), packed.end(), file.begin() + uint64_t{r} * row_bytes);
  }
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info);
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 64);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 100), 512);
  EXPECT_EQ(image->black, (std::array<uint32_t, 4>{64, 64, 64, 64}));
  EXPECT_EQ(image->white, 1023u);
  EXPECT_EQ(image->visible_left, 12u);
}

TEST(DecodeHeaderless, RowRules) {
  // The Optio S4's 3520-byte rows hold 2346 12-bit samples and a pad byte.
  Headerless s4 = *row_of_size(6114240);
  std::vector<uint8_t> file = noise(6114240, 5);
  file[0] = 0xAB, file[1] = 0xCD, file[2] = 0xEF;  // plain big-endian bit stream
  file[3520] = 0x12, file[3521] = 0x34;
  RawInfo info = *identify_headerless_in(std::span(&s4, 1), file.size());
  auto image = decode_headerless(s4, view(file), info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 0xABC);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 1), 0xDEF);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 2346), 0x123);
  EXPECT_EQ(image->white, 3968u);
  EXPECT_EQ(image->black, (std::array<uint32_t, 4>{}));
  // The same row given as 3519 bytes in 2-byte words is part of a word.
  s4.row_bytes = 3519;
  s4.word = 2;
  auto refused = decode_headerless(s4, view(file), info, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Unsupported RAW variant: headerless rows of part of a word");
  // Rows shorter than the samples.
  s4.row_bytes = 3000;
  s4.word = 1;
  EXPECT_EQ(decode_headerless(s4, view(file), info, nullptr).error().kind,
            RawErrorKind::kUnsupported);
}

TEST(DecodeHeaderless, CurvesAndTheirWhite) {
  // Kodak C603 (header-less form): 8-bit codes through the 256-entry curve.
  const Headerless* c603 = row_of_size(6163328);
  ASSERT_NE(c603, nullptr);
  std::vector<uint8_t> file = noise(6163328, 9);
  file[0] = 255, file[1] = 1;
  RawInfo info = *identify_headerless_raw(file.size());
  auto image = decode_headerless(*c603, view(file), info, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 65535);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 1), 66);
  EXPECT_EQ(image->white, 65535u);
  // An empty curve is no curve: codes stay, white from the bits.
  Headerless plain = *c603;
  plain.curve = std::vector<uint16_t>{};
  plain.curve_at = 0;
  image = decode_headerless(plain, view(file), info, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 255);
  EXPECT_EQ(image->white, 255u);
  // The other C603 form reads its curve at byte 168 of the file; past the end it is corrupt.
  const Headerless* c603b = row_of_size(6166488);
  std::vector<uint8_t> other = noise(6166488, 11);
  for (int i = 0; i < 256; ++i) {
    other[168 + 2 * i] = static_cast<uint8_t>(i * 2);
    other[169 + 2 * i] = 0;
  }
  other[3160] = 100;
  RawInfo oinfo = *identify_headerless_raw(other.size());
  image = decode_headerless(*c603b, view(other), oinfo, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 200);
  Headerless far = *c603b;
  far.curve_at = 6166400;
  auto bad = decode_headerless(far, view(other), oinfo, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Corrupt RAW data: 512 bytes at 6166400 past the end of the file");
}

TEST(DecodeHeaderless, DimageZ2TwoFields) {
  const Headerless* z2 = row_of_size(5869568);
  ASSERT_NE(z2, nullptr);
  std::vector<uint8_t> file = noise(5869568, 13);
  const uint64_t row_bytes = 2288 * 12 / 8;  // 3432, a whole number of 4-byte words
  const uint64_t second = (row_bytes * 855 + 2047) / 2048 * 2048;
  // Row 1 (the first odd row) starts the second field: word 0xABC00000 gives 0xABC.
  file[second + 3] = 0xAB, file[second + 2] = 0xC0, file[second + 1] = 0, file[second] = 0;
  file[3] = 0x12, file[2] = 0x30;  // row 0
  RawInfo info = *identify_headerless_raw(file.size());
  auto image = decode_headerless(*z2, view(file), info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 0x123);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 2288), 0xABC);
}

TEST(DecodeHeaderless, ShortFieldsReadZeroBitsInsideTheirLastWord) {
  // Two fields of 12-bit samples in 16-bit little-endian words; the file ends one byte into the
  // odd row's second word, whose missing byte reads as zero in its own place.
  Headerless h;
  h.file_size = 2051;
  h.raw_size = {4, 2};
  h.bits = 12;
  h.visible = {0, 0, 4, 2};
  h.cfa = "RGGB";
  h.word = 2;
  h.fields = true;
  h.black = 0;
  h.white = 4095;
  std::vector<uint8_t> file = noise(2051, 3);
  file[0] = 0x34, file[1] = 0x12, file[2] = 0xCD, file[3] = 0xAB, file[4] = 0x01, file[5] = 0xEF;
  file[2048] = 0x34, file[2049] = 0x12, file[2050] = 0x56;
  RawInfo info = *identify_headerless_in(std::span(&h, 1), file.size());
  auto image = decode_headerless(h, view(file), info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(testing::samples_of(image->samples.view()),
            (std::vector<uint16_t>{0x123, 0x4AB, 0xCDE, 0xF01, 0x123, 0x400, 0x560, 0}));
}

TEST(DecodeHeaderless, GitupBlackAndSixteenBitWhite) {
  const Headerless* g = row_of_size(23887872);
  ASSERT_NE(g, nullptr);
  std::vector<uint8_t> file = noise(23887872, 17);
  RawInfo info = *identify_headerless_raw(file.size());
  CancelFlag flag;
  auto image = decode_headerless(*g, view(file), info, &flag);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->white, 65535u);
  EXPECT_EQ(image->black, (std::array<uint32_t, 4>{3200, 3200, 3200, 3200}));
  flag.cancel();
  EXPECT_EQ(decode_headerless(*g, view(file), info, &flag).error().kind, RawErrorKind::kCancelled);
}

TEST(MeasureBlackLevels, MaskedColumnsAndSides) {
  // 8 × 2 samples, RGGB: value = 10 × (colour + 1) in columns 0-1, 1000 elsewhere.
  const uint32_t w = 8, h = 2;
  CfaLayout cfa{{0, 1, 3, 2}, 2, 2};
  std::vector<uint16_t> s(w * h, 1000);
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < 2; ++c) s[r * w + c] = uint16_t(10 * (cfa_color_at(cfa, r, c) + 1));
  }
  const auto plane = testing::plane_from(s, w);
  const base::PlaneView<const uint16_t> p = plane.view();
  auto left = measure_black_levels(p, 2, 0, 6, 2, cfa, std::nullopt, 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::array<uint32_t, 4>{10, 20, 30, 40}));
  auto masked = measure_black_levels(p, 2, 0, 6, 2, cfa, MaskedColumns{0, 2}, 0);
  EXPECT_EQ(*masked, (std::array<uint32_t, 4>{10, 20, 30, 40}));
  EXPECT_FALSE(measure_black_levels(p, 0, 0, 8, 2, cfa, std::nullopt, 0));
  EXPECT_FALSE(measure_black_levels(p, 2, 0, 7, 2, cfa, std::nullopt, 0));
  // Two columns right of the area are too few; masked columns clamp to the width.
  auto right = measure_black_levels(p, 0, 0, 6, 2, cfa, std::nullopt, 0);
  EXPECT_FALSE(right);
  EXPECT_TRUE(measure_black_levels(p, 0, 0, 6, 2, cfa, MaskedColumns{6, 100}, 0));
}

TEST(MeasureBlackLevels, EveryRowAndColumnPhaseCounts) {
  // A plane taller than a band of rows, a layout three columns wide (the phase runs across the
  // sides' spans) and one too wide for the plane: the means over both sides, per colour, as a
  // walk over every masked sample gives them.
  std::mt19937 rng(5);
  const uint32_t w = 20, h = 203, left = 7, width = 6, margin = 1;
  std::vector<uint16_t> s(w * h);
  for (auto& v : s) v = static_cast<uint16_t>(rng() % 4096);
  const auto plane = testing::plane_from(s, w);
  for (const CfaLayout& cfa :
       {CfaLayout{{0, 1, 2, 3, 1, 0}, 2, 3}, CfaLayout{std::vector<uint8_t>(2 * 24, 1), 2, 24}}) {
    std::array<uint64_t, 4> sum{}, count{};
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        if (c + margin >= left && c < left + width + margin) continue;
        const uint8_t color = cfa_color_at(cfa, r, c) & 3;
        sum[color] += s[r * w + c];
        ++count[color];
      }
    }
    std::array<uint32_t, 4> want{};
    for (int i = 0; i < 4; ++i) want[i] = count[i] ? uint32_t(sum[i] / count[i]) : 0;
    if (count[3] == 0) want[3] = want[1];
    EXPECT_EQ(measure_black_levels(plane.view(), left, 0, width, h, cfa, std::nullopt, margin),
              want)
        << cfa.columns;
  }
}

}  // namespace
}  // namespace trevanoke::raw
