#include <gtest/gtest.h>

#include <set>

#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

TEST(RawErrors, Texts) {
  EXPECT_EQ(RawError::not_raw().display(), "Unsupported file format or not RAW file");
  EXPECT_EQ(RawError::unsupported("DNG compression 9").display(),
            "Unsupported RAW variant: DNG compression 9");
  EXPECT_EQ(RawError::corrupt("empty image").display(), "Corrupt RAW data: empty image");
  EXPECT_EQ(RawError::too_large("image side").display(), "RAW too large: image side");
  EXPECT_EQ(RawError::cancelled().display(), "Decoding cancelled");
  EXPECT_EQ(thumbnail_error_message(ThumbnailError::kNoThumbnail), "No thumbnail in file");
  EXPECT_EQ(thumbnail_error_message(ThumbnailError::kNotJpeg), "Embedded preview is not JPEG");
  EXPECT_EQ(past_end_error(12, 34).message, "34 bytes at 12 past the end of the file");
  EXPECT_EQ(check_image_size(0, 5).error().message, "empty image");
  EXPECT_EQ(check_image_size(65536, 5).error().message, "image side");
  EXPECT_EQ(check_image_size(65535, 65535).error().message, "image samples");
  EXPECT_TRUE(check_image_size(40000, 40000));
}

TEST(DecodePlans, SixtyEightDistinctNamesInOrder) {
  std::set<std::string_view> names;
  for (int i = 0; i < kDecodePlanCount; ++i) {
    const auto plan = static_cast<DecodePlan>(i);
    names.insert(decode_plan_name(plan));
    EXPECT_EQ(decode_plan_from_name(decode_plan_name(plan)), plan);
  }
  EXPECT_EQ(names.size(), 68u);
  EXPECT_EQ(decode_plan_name(DecodePlan::kDngUncompressed), "dng-uncompressed");
  EXPECT_EQ(decode_plan_name(DecodePlan::kCr2Ljpeg), "cr2-ljpeg");
  EXPECT_EQ(static_cast<int>(DecodePlan::kCr2Ljpeg), 47);
  EXPECT_EQ(static_cast<int>(DecodePlan::kHeaderlessPacked), 50);
  EXPECT_EQ(decode_plan_name(DecodePlan::kKdcPacked), "kdc-packed");
  EXPECT_EQ(static_cast<int>(ContainerKind::kKdc), 21);
}

// The camera facts name the bodies whose 12-bit lossy NEF files take the built-in curve; the
// dispatcher passes the choice to the decoder.
TEST(DecodeRawPixels, NefCurveChoiceComesFromTheCameraFacts) {
  for (const char* model : {"D3", "D300", "D700"}) {
    FactsQuery q("Nikon", model, 4288, 2848);
    EXPECT_EQ(next_facts_nef_builtin_curve(q), true) << model;
    FactsQuery dng("Nikon", model, 4288, 2848, true);
    EXPECT_FALSE(next_facts_nef_builtin_curve(dng)) << model;
  }
  FactsQuery d90("Nikon", "D90", 4288, 2848);
  EXPECT_FALSE(next_facts_nef_builtin_curve(d90));

  auto nef = std::make_shared<NefLayout>();
  nef->width = 8;
  nef->height = 4;
  nef->bits = 12;
  nef->compression = NefCompression{};
  nef->compression->version = {0x44, 0x20};
  nef->compression->curve = {0, 1000, 2000, 4095};
  nef->compression->curve_size = 4;
  nef->compression->predictors = {300, 300, 300, 300};
  std::vector<uint8_t> file(64, 0x5A);
  nef->strips = {{0, file.size()}};
  auto samples = [&](const char* model) {
    RawInfo info;
    info.make = "Nikon";
    info.model = model;
    info.plan = DecodePlan::kNefHuffman;
    info.layout.payload = std::shared_ptr<const NefLayout>(nef);
    auto image = decode_raw_pixels(view(file), info, nullptr);
    EXPECT_TRUE(image) << image.error().display();
    return image ? testing::samples_of(image->samples.view()) : std::vector<uint16_t>{};
  };
  auto direct = [&](bool builtin) {
    auto image = nef_decode({DecodePlan::kNefHuffman, builtin}, *nef, view(file), nullptr);
    EXPECT_TRUE(image);
    return image ? testing::samples_of(image->samples.view()) : std::vector<uint16_t>{};
  };
  EXPECT_EQ(samples("D300"), direct(true));
  EXPECT_EQ(samples("D90"), direct(false));
  EXPECT_NE(direct(true), direct(false));
}

TEST(DecodeRawPixels, RefusesAPlanOfAnotherFamily) {
  RawInfo info;
  info.layout.payload = Cr2Layout{};
  info.plan = DecodePlan::kNefHuffman;
  auto r = decode_raw_pixels(base::ByteView(), info, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Unsupported RAW variant: nef-huffman with another container's plan");
  ArwLayout arw;
  arw.width = 4;
  arw.height = 4;
  arw.strips = {StripRange{0, 16}};
  info.layout.payload = arw;
  info.plan = DecodePlan::kArwV6;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Unsupported RAW variant: ARW sensor data (arw-v6)");
  info.layout.payload = ArwLayout{};
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Corrupt RAW data: empty image");
  info.layout.payload = std::shared_ptr<const DngLayout>();
  info.plan = DecodePlan::kDngVc5;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Unsupported RAW variant: DNG of VC5-coded data (GoPro GPR)");
  EXPECT_TRUE(plan_belongs_to(ContainerKind::kCr2, DecodePlan::kCanonTif));
  EXPECT_FALSE(plan_belongs_to(ContainerKind::kErfMef, DecodePlan::kCr2Ljpeg));
}

TEST(DecodeRawPixels, NefPlansGoToTheNefDecoderAfterTheSizeChecks) {
  RawInfo info;
  auto layout = std::make_shared<NefLayout>();
  info.layout.payload = std::shared_ptr<const NefLayout>(layout);
  info.plan = DecodePlan::kNefUnpacked;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Corrupt RAW data: empty image");
  layout->width = 70000;
  layout->height = 2;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "RAW too large: image side");
  // A strip past the end of the file is the NEF decoder's own refusal.
  layout->width = 4;
  layout->height = 2;
  layout->bits = 16;
  layout->row_bytes = 8;
  layout->strips = {StripRange{100, 16}};
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().kind,
            RawErrorKind::kCorrupt);
  info.layout.payload = std::shared_ptr<const NefLayout>();
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Corrupt RAW data: NEF without its layout");
}

TEST(DecodeRawPixels, LayoutChecksComeBeforeAFamilyWithoutItsDecoder) {
  RawInfo info;
  Rw2Layout rw2;
  rw2.format = 4;
  rw2.width = 8;
  rw2.height = 4;
  rw2.strip_offsets = {0, 10};
  rw2.strip_x = {0, 4};
  rw2.strip_y = {0, 0};
  rw2.strip_bits = {1, 1};
  rw2.strip_width = {4, 4};
  rw2.strip_height = {4};
  info.layout.payload = rw2;
  info.plan = DecodePlan::kRw2Huffman;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Corrupt RAW data: RW2 strip lists");
  rw2.strip_height = {4, 2};
  info.layout.payload = rw2;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Unsupported RAW variant: RW2 strips in several rows");
  rw2.strip_height = {4, 4};
  info.layout.payload = rw2;
  EXPECT_EQ(decode_raw_pixels(base::ByteView(), info, nullptr).error().display(),
            "Unsupported RAW variant: RW2 sensor data (rw2-huffman)");
  Cr3Layout cr3;
  cr3.width = 16;
  cr3.height = 16;
  cr3.offset = 10;
  cr3.length = 100;
  info.layout.payload = cr3;
  info.plan = DecodePlan::kCr3Lossless;
  std::vector<uint8_t> small(50);
  EXPECT_EQ(decode_raw_pixels(view(small), info, nullptr).error().display(),
            "Corrupt RAW data: 100 bytes at 10 past the end of the file");
}

TEST(ParseRawContainer, ContainersWithoutAParserSayWhich) {
  tiff::testing::TiffBuilder b;
  b.set_first(b.add_ifd({b.ascii(271, "NIKON CORPORATION"), b.ascii(272, "NIKON D3")}));
  auto nef = parse_raw_container(view(b.data()));
  ASSERT_FALSE(nef);
  EXPECT_EQ(nef.error().display(),
            "Unsupported RAW variant: Nikon NEF files are not read by this version");
  tiff::testing::TiffBuilder d;
  d.set_first(d.add_ifd({d.bytes(50706, 1, {1, 4, 0, 0})}));
  EXPECT_EQ(parse_raw_container(view(d.data())).error().kind, RawErrorKind::kUnsupported);
  std::vector<uint8_t> raf(200, 0);
  std::string_view magic = "FUJIFILMCCD-RAW 0201";
  std::copy(magic.begin(), magic.end(), raf.begin());
  EXPECT_EQ(parse_raw_container(view(raf)).error().kind, RawErrorKind::kUnsupported);
  // A plain TIFF matches no container and no listed size: not raw.
  tiff::testing::TiffBuilder p;
  p.set_first(p.add_ifd({p.ascii(271, "ACME"), p.shorts(256, {4})}));
  EXPECT_EQ(parse_raw_container(view(p.data())).error().kind, RawErrorKind::kNotRaw);
}

}  // namespace
}  // namespace trevanoke::raw
