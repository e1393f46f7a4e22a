#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"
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

TEST(RawErrors, RecordWhereTheyWereMadeAndKeepABaseErrorsOrigin) {
  const auto line = __LINE__ + 1;
  const RawError made = RawError::corrupt("CR2 slices");
  EXPECT_EQ(made.origin.line(), line);
  EXPECT_EQ(made, RawError::corrupt("CR2 slices"));  // the origin is not compared
  const auto past = past_end_error(1, 2);
  EXPECT_EQ(past.origin.line(), __LINE__ - 1);
  const base::Error low = base::make_error(base::ErrorKind::kTruncated, "Data ends early");
  const RawError converted = low;
  EXPECT_EQ(converted.kind, RawErrorKind::kCorrupt);
  EXPECT_EQ(converted.origin.line(), low.origin.line());
  EXPECT_EQ(RawError(base::make_error(base::ErrorKind::kNotThisFormat, "x")).kind,
            RawErrorKind::kNotRaw);
}

TEST(DecodePlans, SixtyEightDistinctNamesInOrder) {
  std::set<std::string_view> names;
  for (int i = 0; i < kDecodePlanCount; ++i)
    names.insert(decode_plan_name(static_cast<DecodePlan>(i)));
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
    testing::expect_decodes_from_sensor_ranges(view(file), info);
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
            "Corrupt RAW data: ARW6 tile table");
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

// Every plan has exactly one owning family, and the family's name is the plan's prefix except
// where the plan names the file format instead (MEF plans are ERF/MEF's, canon-tif is CR2's).
TEST(DecodePlans, EachPlanBelongsToOneContainer) {
  for (int i = 0; i < kDecodePlanCount; ++i) {
    const auto plan = static_cast<DecodePlan>(i);
    int owners = 0;
    for (int k = 0; k < kContainerKindCount; ++k) {
      owners += plan_belongs_to(static_cast<ContainerKind>(k), plan) ? 1 : 0;
    }
    EXPECT_EQ(owners, 1) << decode_plan_name(plan);
    EXPECT_NE(decode_plan_container(plan), ContainerKind::kNone) << decode_plan_name(plan);
  }
  EXPECT_EQ(decode_plan_container(DecodePlan::kMefPacked), ContainerKind::kErfMef);
  EXPECT_EQ(decode_plan_container(DecodePlan::kCanonTif), ContainerKind::kCr2);
  EXPECT_EQ(decode_plan_container(DecodePlan::kHeaderlessPacked), ContainerKind::kHeaderless);
  EXPECT_FALSE(plan_belongs_to(ContainerKind::kNone, DecodePlan::kCr2Ljpeg));
}

TEST(ProbeTable, EveryFamilyHasAProbeAndAParseAndFilesKnownBySizeComeLast) {
  const auto table = raw_container_table();
  ASSERT_FALSE(table.empty());
  std::set<const RawContainer*> distinct;
  for (const RawContainer* family : table) {
    ASSERT_NE(family, nullptr);
    EXPECT_FALSE(family->name.empty());
    EXPECT_NE(family->probe, nullptr) << family->name;
    EXPECT_NE(family->parse, nullptr) << family->name;
    distinct.insert(family);
  }
  EXPECT_EQ(distinct.size(), table.size());
  EXPECT_EQ(table.back()->name, "headerless");
  EXPECT_FALSE(table.back()->needs_tiff);
}

// A file with a TIFF header whose block cannot be read is damaged: identification stops there
// and does not go on to guess at it by its size, even at a size the header-less table lists.
TEST(ParseRawContainer, ADamagedTiffIsCorruptNotGuessedBySize) {
  std::vector<uint8_t> file(6573120);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ASSERT_TRUE(parse_raw_container(view(file)));  // a header-less file of that size
  const uint8_t header[8] = {'I', 'I', 0x2A, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  std::copy(header, header + 8, file.begin());
  auto damaged = parse_raw_container(view(file));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, RawErrorKind::kCorrupt);
  EXPECT_EQ(damaged.error().display(),
            "Corrupt RAW data: TIFF block: TIFF directory at 4294967280 lies past the end of the "
            "data (6573120 bytes)");
}

// Real raw files whose parsers are not part of this version are named as such, never as files
// that are not raw, and the reason names exactly the files refused: the early DC-series KDCs,
// compressed (DC50) or not (DC120), not Kodak KDC files as a whole, which are read.
TEST(ParseRawContainer, RealFilesOfUnreadFamiliesSaySo) {
  const std::string root = "../shared/rawsamples/";
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"Kodak_DC50_DC0008L.KDC",
       "The image data of Kodak KDC files of the early DC series (DC50, DC120) is not read by this "
       "version"},
      {"Kodak_DC120_P003908_uncompressed.KDC",
       "The image data of Kodak KDC files of the early DC series (DC50, DC120) is not read by this "
       "version"},
      {"metadata-only/exiftool_Sigma.x3f", "Sigma X3F files are not read by this version"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    const std::string path = root + c.file;
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    const auto bytes = testing::read_file(path);
    auto info = read_raw_info(view(bytes));
    ASSERT_FALSE(info) << c.file;
    EXPECT_EQ(info.error().kind, RawErrorKind::kUnsupported) << c.file;
    EXPECT_EQ(info.error().display(), std::string("Unsupported RAW variant: ") + c.reason)
        << c.file;
  }
  if (seen == 0) GTEST_SKIP() << "../shared/rawsamples is not there";
}

// Every container's previews lie inside the file: the iPhone DNG names a 5,364,435-byte preview
// at its own end (offset 64104 of 64104 bytes), and a cut copy of each real file loses the
// previews the cut removed while keeping those before it.
TEST(ParseRawContainer, PreviewsOutsideTheFileAreDroppedForEveryContainer) {
  const std::string root = "../shared/rawsamples/";
  const char* const files[] = {
      "metadata-only/exiv2_iPhone_IMG_1361.dng",
      "metadata-only/filetype_fixture-Leica-M10.dng",
      "metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef",
      "metadata-only/exiftool_CanonRaw.cr3",
      "metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw",
      "metadata-only/exiftool_FujiFilm.raf",
      "metadata-only/exiftool_Panasonic.rw2",
      "Canon_EOS-D30.CRW",
      "Blackmagic_PocketCinema4K_12bit.dng",
  };
  int seen = 0;
  for (const char* name : files) {
    const std::string path = root + name;
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = testing::read_file(path);
    for (const uint64_t size : {uint64_t{bytes.size()}, uint64_t{bytes.size()} * 3 / 4}) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
      auto info = read_raw_info(view(cut));
      if (!info) continue;
      for (const EmbeddedPreview& p : info->previews) {
        EXPECT_LE(p.offset, size);
        EXPECT_LE(p.length, size - p.offset) << "preview at " << p.offset;
      }
    }
  }
  if (seen == 0) GTEST_SKIP() << "../shared/rawsamples is not there";
  const std::string iphone = root + "metadata-only/exiv2_iPhone_IMG_1361.dng";
  const auto bytes = testing::read_file(iphone);
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  for (const EmbeddedPreview& p : info->previews) EXPECT_NE(p.offset, 64104u);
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

// Sensor data that a cut file no longer holds is damage, not a request too large to serve, and
// the refusal names the length the file declares.
TEST(DecodeRawPixels, DataOfACutFileIsCorruptAndNamesItsDeclaredLength) {
  const std::string root = "../shared/rawsamples/";
  struct Case {
    const char* file;
    uint64_t keep;  // bytes kept of the file; 0 keeps all
    const char* message;
  };
  const Case cases[] = {
      // The D7100's strip of 25,365,397 bytes starts past the pruned file's end.
      {"metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef", 0,
       "Corrupt RAW data: 25365397 bytes at 3477504 past the end of the file"},
      // The Blackmagic DNG's first lossless JPEG tile begins at 10240; 51,200 bytes hold its start.
      {"Blackmagic_PocketCinema4K_12bit.dng", 51200,
       "Corrupt RAW data: 849001 bytes at 10240 past the end of the file"},
      // The Minolta's 1,792 rows of 3,364 packed bytes begin at 2580.
      {"metadata-only/exiftool_Minolta.mrw", 2340,
       "Corrupt RAW data: 12054048 bytes at 2580 past the end of the file"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    const std::string path = root + c.file;
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> bytes = testing::read_file(path);
    if (c.keep != 0) bytes.resize(c.keep);
    auto info = read_raw_info(view(bytes));
    ASSERT_TRUE(info) << info.error().display();
    auto image = decode_raw_pixels(view(bytes), *info, nullptr);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, RawErrorKind::kCorrupt);
    EXPECT_EQ(image.error().display(), c.message);
  }
  if (seen == 0) GTEST_SKIP() << "../shared/rawsamples is not there";
}

// A real file of every container cut short, wherever the cut falls (in its directories, its
// maker data or its sensor data), is refused as corrupt: by identification when its layout is
// gone, by the decoder when its samples are, never as too large, unsupported or not raw.
TEST(DecodeRawPixels, EveryContainerCutShortIsCorrupt) {
  struct Case {
    std::string path;
    std::vector<double> cuts;  // fractions of the file kept
  };
  const std::vector<double> all = {0.1, 0.3, 0.5, 0.7, 0.9};
  const std::string shared = "../shared/rawsamples/", meta = shared + "metadata-only/";
  const Case cases[] = {
      {"/usr/share/doc/rawtran/IMG_5952.CR2", all},
      {shared + "Canon_EOS-D30.CRW", all},
      {shared + "Blackmagic_PocketCinema4K_12bit.dng", all},
      {meta + "exiftool_CanonRaw.cr3", all},
      {meta + "exiftool_DNG.dng", all},
      {meta + "exiv2_iPhone_IMG_1361.dng", all},
      {meta + "filetype_fixture-Leica-M10.dng", all},
      // At 1.6 % the Nikon's SubIFD of its raw image (at 183,808) is cut off.
      {meta + "imagemeta_Nikon-D7100_NEF.exif.nef", {0.016, 0.1, 0.3, 0.5, 0.7, 0.9}},
      {meta + "exiftool_FujiFilm.raf", all},
      {meta + "exiftool_Panasonic.rw2", all},
      {meta + "exiftool_Minolta.mrw", all},
      {meta + "imagemeta_Sony-SLT-A55_ARW.exif.arw", all},
      // Cut at 90 % the Phase One's header is whole, and its kind of data is not decoded.
      {meta + "exiftool_PhaseOne.iiq", {0.1, 0.3, 0.5, 0.7}},
  };
  int seen = 0;
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.path)) continue;
    ++seen;
    const std::vector<uint8_t> whole = testing::read_file(c.path);
    for (double cut : c.cuts) {
      const auto keep = static_cast<std::size_t>(static_cast<double>(whole.size()) * cut);
      SCOPED_TRACE(c.path + " cut to " + std::to_string(keep) + " bytes");
      const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(keep));
      auto info = read_raw_info(view(bytes));
      RawError error;
      if (!info) {
        error = info.error();
      } else {
        auto image = decode_raw_pixels(view(bytes), *info, nullptr);
        ASSERT_FALSE(image);
        error = image.error();
      }
      EXPECT_EQ(error.kind, RawErrorKind::kCorrupt) << error.display();
    }
  }
  if (seen == 0) GTEST_SKIP() << "no real raw files here";
}

// A real NEF and ARW whose files end inside their sensor strips (the pruned files given back
// zero bytes up to a point inside the strip) are refused as cut short. The NEF's 7 MB once
// decoded as a whole picture from zero bits, the ARW's 9 MB was refused as too large.
TEST(DecodeRawPixels, AFileEndingInsideItsStripIsCorrupt) {
  struct Case {
    const char* file;
    uint64_t size;  // the file's bytes after padding with zeros
    const char* message;
  };
  const Case cases[] = {
      // The strip of 25,365,397 bytes begins at 3,477,504.
      {"metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef", 3477504 + 7000000,
       "Corrupt RAW data: NEF data ends after 7000000 of 25365397 bytes"},
      // The strip of 16,163,840 bytes begins at 1,310,720.
      {"metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw", 1310720 + 9000000,
       "Corrupt RAW data: ARW data ends after 9000000 of 16163840 bytes"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    const std::string path = std::string("../shared/rawsamples/") + c.file;
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> bytes = testing::read_file(path);
    ASSERT_LT(bytes.size(), c.size);
    bytes.resize(c.size, 0);
    auto info = read_raw_info(view(bytes));
    ASSERT_TRUE(info) << info.error().display();
    auto image = decode_raw_pixels(view(bytes), *info, nullptr);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().display(), c.message);
  }
  if (seen == 0) GTEST_SKIP() << "../shared/rawsamples is not there";
}

// A NEF strip that the file ends inside is decoded from what is there, and refused as cut short
// when that cannot hold the image; a whole strip too short for its header stays too large.
TEST(DecodeRawPixels, ANefStripTheFileEndsInsideIsCorrupt) {
  RawInfo info;
  auto layout = std::make_shared<NefLayout>();
  layout->width = 4000;
  layout->height = 3000;
  layout->bits = 12;
  info.layout.payload = std::shared_ptr<const NefLayout>(layout);
  info.plan = DecodePlan::kNefHuffman;
  const std::vector<uint8_t> file(4096, 0x55);
  layout->strips = {StripRange{96, 60000}};
  EXPECT_EQ(decode_raw_pixels(view(file), info, nullptr).error().display(),
            "Corrupt RAW data: NEF data ends after 4000 of 60000 bytes");
  layout->strips = {StripRange{96, 4000}};
  EXPECT_EQ(decode_raw_pixels(view(file), info, nullptr).error().kind, RawErrorKind::kTooLarge);
  layout->strips = {StripRange{5000, 60000}};
  EXPECT_EQ(decode_raw_pixels(view(file), info, nullptr).error().display(),
            "Corrupt RAW data: 60000 bytes at 5000 past the end of the file");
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
            "Corrupt RAW data: 1 bytes at 0 past the end of the file");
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
  EXPECT_EQ(nef.error().display(), "Unsupported RAW variant: NEF without a raw image");
  tiff::testing::TiffBuilder d;
  d.set_first(d.add_ifd({d.bytes(50706, 1, {1, 4, 0, 0})}));
  EXPECT_EQ(parse_raw_container(view(d.data())).error().kind, RawErrorKind::kUnsupported);
  std::vector<uint8_t> raf(200, 0);
  std::string_view magic = "FUJIFILMCCD-RAW 0201";
  std::copy(magic.begin(), magic.end(), raf.begin());
  EXPECT_EQ(parse_raw_container(view(raf)).error().display(), "Corrupt RAW data: RAF raw size");
  // A plain TIFF matches no container and no listed size: not raw.
  tiff::testing::TiffBuilder p;
  p.set_first(p.add_ifd({p.ascii(271, "ACME"), p.shorts(256, {4})}));
  EXPECT_EQ(parse_raw_container(view(p.data())).error().kind, RawErrorKind::kNotRaw);
}

}  // namespace
}  // namespace trevanoke::raw
