// Opening raster photos: PNG colour chunks and animation, the pixel limit, JPEG XL descriptions,
// read errors named by the file's extension, the film scanner's linear HDR scans and infrared
// pages, the reduced JPEG preview, every decoder's reduced reads and their weights, TIFF strips
// stored by Deflate, inflated from the file a chunk at a time, and PNGs read from the file.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/raster_preview.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/rendered_open.h"

namespace trevanoke::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes chunk(const char* type, const Bytes& data) {
  Bytes c;
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  const uLong crc =
      crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data.data(), data.size());
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return c;
}

// A real PNG of the PNG suite with chunks inserted after its header chunk.
Bytes png_with(const std::vector<Bytes>& chunks) {
  Bytes png = test::read_bytes("/usr/share/libjxl-testdata/external/pngsuite/ccwn2c08.png");
  if (png.size() < 33) return {};
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

Result<RasterImage> open_bytes(const Bytes& bytes, const std::string& name = "test.png") {
  return decode_raster_bytes(std::make_shared<std::vector<std::uint8_t>>(bytes), name, false, 0);
}

class PngSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_file("/usr/share/libjxl-testdata/external/pngsuite/ccwn2c08.png")) {
      GTEST_SKIP() << "libjxl-testdata is not installed";
    }
  }
};

TEST_F(PngSuite, CicpChunkGivesTheDescriptionOrNarrowRange) {
  auto pq = open_bytes(png_with({chunk("cICP", {9, 16, 0, 1})}));
  ASSERT_TRUE(pq) << pq.error().message;
  EXPECT_EQ(pq->colour.tag, 0);
  EXPECT_EQ(pq->colour.payload, (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_FLOAT_EQ(pq->peak, 49.261086f);
  EXPECT_TRUE(pq->scene_referred);
  EXPECT_FALSE(pq->unsupported_feature);
  auto narrow = open_bytes(png_with({chunk("cICP", {9, 16, 0, 0})}));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->unsupported_feature, "narrow-range");
  auto animated = open_bytes(png_with({chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0})}));
  ASSERT_TRUE(animated);
  EXPECT_EQ(animated->unsupported_feature, "animated");
}

TEST_F(PngSuite, PixelLimitComesBeforeAnyAllocation) {
  Bytes png = test::read_bytes("/usr/share/libjxl-testdata/external/pngsuite/ccwn2c08.png");
  const auto with_size = [&](std::uint32_t w, std::uint32_t h) {
    Bytes ihdr(png.begin() + 16, png.begin() + 29);
    for (int i = 0; i < 4; ++i) {
      ihdr[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
      ihdr[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    Bytes out(png.begin(), png.begin() + 8);
    const Bytes c = chunk("IHDR", ihdr);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
  };
  auto large = open_bytes(with_size(12248, 12248));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message,
            "Image too large to preview: 12248 × 12248 pixels (150.0 megapixels), above the limit "
            "of 150 megapixels");
  EXPECT_TRUE(open_bytes(with_size(15000, 10000)));
  // JPEGs whose frame header claims 16000 × 10000 (a 160 MP camera's) and 20000 × 20000: the
  // refusal says the size and the limit.
  const struct {
    std::uint16_t width, height;
    const char* message;
  } jpegs[] = {
      {16000, 10000,
       "Image too large to preview: 16000 × 10000 pixels (160.0 megapixels), above the limit of "
       "150 megapixels"},
      {20000, 20000,
       "Image too large to preview: 20000 × 20000 pixels (400.0 megapixels), above the limit of "
       "150 megapixels"},
  };
  for (const auto& c : jpegs) {
    Bytes jpeg = test::read_bytes(test::fixture("photo.jpg"));
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
        jpeg[i + 5] = static_cast<std::uint8_t>(c.height >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(c.height);
        jpeg[i + 7] = static_cast<std::uint8_t>(c.width >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(c.width);
        break;
      }
    }
    auto huge = open_bytes(jpeg, "huge.jpg");
    ASSERT_FALSE(huge) << c.width;
    EXPECT_EQ(huge.error().kind, ErrorKind::kTooLarge);
    EXPECT_EQ(huge.error().message, c.message);
  }
}

using base::testing::peak_growth_kib;

// A PNG of the PNG suite whose IHDR says another size, depth and colour type.
Bytes png_declaring(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  Bytes png = test::read_bytes("/usr/share/libjxl-testdata/external/pngsuite/ccwn2c08.png");
  Bytes ihdr(png.begin() + 16, png.begin() + 29);
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  ihdr[8] = depth;
  ihdr[9] = colour;
  Bytes out(png.begin(), png.begin() + 8);
  const Bytes c = chunk("IHDR", ihdr);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

TEST_F(PngSuite, HeaderBeyondTheCapsIsRefusedBeforeAnyRowBuffer) {
  const struct {
    const char* what;
    std::uint32_t width, height;
    std::uint8_t depth, colour;
  } cases[] = {
      {"a row of 200 million grey pixels", 200'000'000, 1, 8, 0},
      {"a row of 2,147,483,647 RGB pixels", 0x7fffffff, 1, 8, 2},
      {"a column of 200 million pixels", 1, 200'000'000, 8, 2},
      {"a row of 20 million 16-bit RGBA pixels (160 MB)", 20'000'000, 1, 16, 6},
      {"a row of 17 million 16-bit grey pixels, with room for alpha", 17'000'000, 1, 16, 0},
  };
  for (const auto& c : cases) {
    const Bytes png = png_declaring(c.width, c.height, c.depth, c.colour);
    std::optional<Result<RasterImage>> opened;
    const auto growth = peak_growth_kib([&] { opened = open_bytes(png); });
    ASSERT_FALSE(*opened) << c.what;
    EXPECT_EQ(opened->error().kind, ErrorKind::kTooLarge) << c.what;
    EXPECT_TRUE(opened->error().message.starts_with("Image too large to preview"))
        << c.what << ": " << opened->error().message;
    if (growth) {
      EXPECT_LT(*growth, 32u << 10) << c.what << ": peak growth KiB";
    }
  }
  // Rows at the caps still open: 8 million 16-bit RGBA pixels is 64 MB.
  EXPECT_TRUE(open_bytes(png_declaring(8'000'000, 1, 16, 6)));
  EXPECT_TRUE(open_bytes(png_declaring(15'000, 10'000, 8, 2)));
}

TEST_F(PngSuite, TextChunksAreNeitherInflatedNorKept) {
  // Eight chunks of 50 MB of text each, compressed to about 50 KB apiece, before and after the
  // image data; the picture is all the decoder gives.
  Bytes text(50'000'000, 'a');
  uLongf packed_size = compressBound(text.size());
  Bytes packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, text.data(), text.size(), 9), Z_OK);
  packed.resize(packed_size);
  Bytes().swap(text);
  // The keyword, its NUL, the fields before the text, then the compressed text.
  const auto text_chunk = [&](std::string_view keyword, const Bytes& fields) {
    Bytes data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.insert(data.end(), fields.begin(), fields.end());
    data.insert(data.end(), packed.begin(), packed.end());
    return data;
  };
  const struct {
    const char* type;
    Bytes data;
  } cases[] = {
      {"zTXt", text_chunk("Comment", {0})},               // method 0
      {"iTXt", text_chunk("Description", {1, 0, 0, 0})},  // compressed, method 0, no language
  };
  for (const auto& c : cases) {
    std::vector<Bytes> chunks(8, chunk(c.type, c.data));
    Bytes png = png_with(chunks);
    // The same chunks after the image data, before IEND.
    png.insert(png.end() - 12, chunks[0].begin(), chunks[0].end());
    std::optional<Result<RasterImage>> opened;
    std::optional<Result<DecodedImage>> image;
    const auto growth = peak_growth_kib([&] {
      opened = open_bytes(png);
      if (*opened) image = (*opened)->decoder->read_image();
    });
    ASSERT_TRUE(*opened) << c.type << ": " << opened->error().message;
    ASSERT_TRUE(image && *image) << c.type;
    EXPECT_EQ((*image)->width(), 32u);
    EXPECT_EQ((*image)->height(), 32u);
    if (growth) {
      EXPECT_LT(*growth, 64u << 10) << c.type << ": peak growth KiB";
    }
  }
}

TEST_F(PngSuite, ColourProfileAboveTheProfileCapIsNeitherInflatedNorKept) {
  // colord's Adobe RGB profile in an iCCP chunk is read and kept.
  const Bytes adobe = test::read_bytes("/usr/share/color/icc/colord/AdobeRGB1998.icc");
  if (!adobe.empty()) {
    uLongf size = compressBound(adobe.size());
    Bytes data{'A', 'd', 'o', 'b', 'e', 0, 0};
    data.resize(7 + size);
    ASSERT_EQ(compress2(data.data() + 7, &size, adobe.data(), adobe.size(), 9), Z_OK);
    data.resize(7 + size);
    auto tagged = open_bytes(png_with({chunk("iCCP", data)}));
    ASSERT_TRUE(tagged) << tagged.error().message;
    EXPECT_EQ(tagged->decoder->icc_profile(), adobe);
  }
  // An iCCP chunk whose profile says it is 300 MB long (a valid RGB display header, no tags,
  // zeros), compressed to about 300 KB; the colour readers refuse any profile above 10 MiB.
  const std::uint32_t declared = 300'000'000;
  Bytes profile(declared, 0);
  for (int i = 0; i < 4; ++i) profile[i] = static_cast<std::uint8_t>(declared >> (24 - 8 * i));
  std::memcpy(profile.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(profile.data() + 36, "acsp", 4);
  profile[8] = 2;
  profile[9] = 0x10;
  uLongf packed_size = compressBound(profile.size());
  Bytes data{'I', 'C', 'C', 0, 0};
  data.resize(5 + packed_size);
  ASSERT_EQ(compress2(data.data() + 5, &packed_size, profile.data(), profile.size(), 9), Z_OK);
  data.resize(5 + packed_size);
  Bytes().swap(profile);
  const Bytes png = png_with({chunk("iCCP", data)});
  std::optional<Result<RasterImage>> opened;
  std::optional<Result<DecodedImage>> image;
  const auto growth = peak_growth_kib([&] {
    opened = open_bytes(png);
    if (*opened) image = (*opened)->decoder->read_image();
  });
  ASSERT_TRUE(*opened) << opened->error().message;
  EXPECT_FALSE((*opened)->decoder->icc_profile());
  ASSERT_TRUE(image && *image);
  EXPECT_EQ((*image)->width(), 32u);
  if (growth) {
    EXPECT_LT(*growth, 64u << 10) << "peak growth KiB";
  }
}

// A little-endian TIFF of one IFD of single-valued entries {tag, type, value} and its data after
// the IFD (by default 16 bytes: a zlib header and zeros), which an entry of value kData points
// at.
constexpr std::uint32_t kData = 0xFFFFFFFF;
Bytes small_tiff(std::vector<std::array<std::uint32_t, 3>> entries,
                 const Bytes& data_bytes = {0x78, 0x9c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
  std::sort(entries.begin(), entries.end());
  const std::uint32_t data = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& [tag, type, value] : entries) {
    put(tag, 2);
    put(type, 2);
    put(1, 4);
    put(value == kData ? data : value, 4);
  }
  put(0, 4);
  out.insert(out.end(), data_bytes.begin(), data_bytes.end());
  return out;
}

// The peak growth allowed where a decoder allocates buffers it never fills: none of them is
// touched, but the address sanitizer marks an eighth of their size in its shadow memory.
#ifdef __SANITIZE_ADDRESS__
constexpr std::uint64_t kBufferGrowthKib = 192u << 10;
#else
constexpr std::uint64_t kBufferGrowthKib = 64u << 10;
#endif

TEST(RasterOpening, SmallTiffsDeclaringLargeBuffersTakeNoMemoryBeforeTheirData) {
  // Deflated, 8-bit or 16-bit or float samples, the 16 bytes as the one strip or tile.
  const auto tiff = [](std::uint32_t w, std::uint32_t h, std::uint32_t photometric,
                       std::uint32_t samples, std::uint32_t bits, bool tiled) {
    std::vector<std::array<std::uint32_t, 3>> e = {
        {256, 4, w},           {257, 4, h},       {258, 3, bits}, {259, 3, 8},
        {262, 3, photometric}, {277, 3, samples}, {284, 3, 1}};
    if (bits == 32) e.push_back({339, 3, 3});
    if (tiled) {
      e.insert(e.end(), {{322, 4, w}, {323, 4, h}, {324, 4, kData}, {325, 4, 16}});
    } else {
      e.insert(e.end(), {{273, 4, kData}, {278, 4, h}, {279, 4, 16}});
    }
    return small_tiff(e);
  };
  const struct {
    const char* what;
    Bytes file;
    bool refused_at_open;  // else opened, and its read fails
  } cases[] = {
      // The TIFF library's RGBA reader: its strip buffer is past the library's allocation cap.
      {"12000 x 12000 CMYK in one strip", tiff(12000, 12000, 5, 4, 8, false), false},
      {"an 8192 x 8192 tile of float RGBA (1 GiB)", tiff(8192, 8192, 2, 4, 32, true), true},
      {"a line of 37,500,000 16-bit RGBA pixels (300 MB)", tiff(37'500'000, 1, 2, 4, 16, false),
       true},
  };
  for (const auto& c : cases) {
    std::optional<Result<RasterImage>> opened;
    std::optional<Result<DecodedImage>> image;
    const auto growth = peak_growth_kib([&] {
      opened = open_bytes(c.file, "large.tif");
      if (*opened) image = (*opened)->decoder->read_image();
    });
    if (c.refused_at_open) {
      ASSERT_FALSE(*opened) << c.what;
      EXPECT_EQ(opened->error().kind, ErrorKind::kTooLarge) << c.what;
      EXPECT_TRUE(opened->error().message.starts_with("Image too large to preview"))
          << c.what << ": " << opened->error().message;
    } else {
      ASSERT_TRUE(*opened) << c.what << ": " << opened->error().message;
      ASSERT_TRUE(image) << c.what;
      EXPECT_FALSE(*image) << c.what;
    }
    if (growth) {
      EXPECT_LT(*growth, kBufferGrowthKib) << c.what << ": peak growth KiB";
    }
  }
  // Within the caps, the same layout still opens: a 2048 x 2048 tile of float RGBA (64 MiB).
  EXPECT_TRUE(open_bytes(tiff(2048, 2048, 2, 4, 32, true), "tile.tif"));
}

TEST(RasterOpening, JpegXlWithPqIsDescribedNotRefused) {
  const std::string path = test::fixture("pq_rgb.jxl");
  auto raster = decode_raster(path, false, 0);
  ASSERT_TRUE(raster) << raster.error().message;
  EXPECT_TRUE(raster->colour.present());
  EXPECT_FLOAT_EQ(raster->peak, 49.261086f);
  EXPECT_FALSE(raster->unsupported_feature);  // the "HDR" note is dropped once described
  auto photo = decode_rendered_photo(path, nullptr);
  ASSERT_TRUE(photo) << photo.error().message;
  ASSERT_TRUE(photo->light);
  EXPECT_EQ(photo->light->transfer, 0);
  EXPECT_GT(photo->light->peak, 1.0f);  // light above SDR white is kept
}

// The SMPTE ST 2084 EOTF of a signal of 0 to 1, in units of SDR white (203 cd/m²).
double pq_light(double signal) {
  const double e = std::pow(signal, 1 / 78.84375);
  return std::pow(std::max(e - 0.8359375, 0.0) / (18.8515625 - 18.6875 * e), 1 / 0.1593017578125) *
         10000 / 203;
}

// Grey HDR photos are described and developed as RGB ones are: libjxl's grey PQ gradient, djxl's
// decode of it as a 16-bit grey PNG labelled PQ by its cICP chunk, that PNG as monochrome AVIFs
// with the PQ and HLG transfers, and its samples as a grey JPEG XL with the HLG transfer. The light
// is neutral and rises along the gradient far above SDR white; that of the PQ files follows the PQ
// curve of djxl's samples (within the AVIF's 10-bit coding).
TEST(RenderedPhoto, GreyHdrPhotosAreDevelopedAsRgbOnesAre) {
  const std::string jxl = "/usr/share/libjxl-testdata/jxl/pq_gradient.jxl";
  // djxl's samples, the PNG's first row (every row of the gradient is the same).
  auto reference = decode_raster(test::fixture("grey_pq.png"), false, 0);
  ASSERT_TRUE(reference) << reference.error().message;
  ASSERT_EQ(reference->decoder->colour_type(), kGrey16);
  auto samples = reference->decoder->read_image();
  ASSERT_TRUE(samples) << samples.error().message;
  const auto& plane = std::get<base::Plane16>(samples->samples());
  ASSERT_EQ(plane.width(), 1088u);
  struct Case {
    std::string path;
    std::uint8_t transfer;
    double tolerance;  // of the light against the PQ curve of djxl's samples, relative
  };
  std::vector<Case> cases = {{test::fixture("grey_pq.png"), 0, 1e-3},
                             {test::fixture("grey_pq.avif"), 0, 0.03},
                             {test::fixture("grey_hlg.avif"), 1, -1},
                             {test::fixture("grey_hlg.jxl"), 1, -1}};
  if (test::have_file(jxl)) cases.insert(cases.begin(), {jxl, 0, 1e-3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto raster = decode_raster(c.path, false, 0);
    ASSERT_TRUE(raster) << raster.error().message;
    EXPECT_TRUE(raster->colour.present());
    EXPECT_FALSE(raster->unsupported_feature);
    auto photo = decode_rendered_photo(c.path, nullptr);
    ASSERT_TRUE(photo) << photo.error().message;
    ASSERT_TRUE(photo->light);
    EXPECT_EQ(photo->light->transfer, c.transfer);
    const base::Image3F& light = photo->light->pixels;
    ASSERT_EQ(light.width(), 1088u);
    ASSERT_EQ(light.height(), 64u);
    EXPECT_GT(photo->light->peak, c.transfer == 0 ? 15.0f : 2.0f);
    float before = -1;
    for (std::size_t x = 0; x < light.width(); x += 17) {
      const float r = light.row(0, 32)[x], g = light.row(1, 32)[x], b = light.row(2, 32)[x];
      EXPECT_NEAR(r, g, 1e-3 + 1e-3 * g) << x;
      EXPECT_NEAR(b, g, 1e-3 + 1e-3 * g) << x;
      EXPECT_GE(g, before - 1e-3f - 0.02f * before) << x;  // the gradient rises left to right
      before = g;
      if (c.tolerance > 0) {
        const double want = pq_light(plane.row(32)[x] / 65535.0);
        EXPECT_NEAR(g, want, 2e-3 + c.tolerance * want) << x;
      }
    }
  }
}

// A development refused for a feature shown only in part says what failed and names the
// feature.
TEST(RenderedPhoto, RefusalsSayWhatCouldNotBeDone) {
  EXPECT_EQ(unsupported_feature_error("animated"),
            "Cannot develop the image: it is animated (\"animated\")");
  EXPECT_EQ(unsupported_feature_error("HDR"),
            "Cannot develop the image: it is HDR (\"HDR\") in a colour encoding whose light this "
            "application cannot work out");
  EXPECT_EQ(unsupported_feature_error(kGreyGainMap),
            "Cannot develop the image: its gain map cannot be applied (\"grey gain-map\")");
}

TEST(RasterOpening, JpegXlHeaderCutShort) {
  const Bytes jxl = test::read_bytes(test::fixture("photo.jxl"));
  auto cut = open_bytes(Bytes(jxl.begin(), jxl.begin() + 5), "cut.jxl");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "The JPEG XL file ends before its header");
}

TEST(RasterOpening, ReadErrorsNameTheFormatOfTheExtension) {
  Bytes jpeg = test::read_bytes(test::fixture("photo.jpg"));
  jpeg.resize(jpeg.size() / 2);  // the scan data ends early
  test::TempDir dir;
  for (const auto& [name, format] : {std::pair{"cut.tif", "TIFF"}, std::pair{"cut", "image"},
                                     std::pair{".jpg", "image"}, std::pair{"cut.JPEG", "JPEG"}}) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    auto raster = decode_raster(path, false, 0);
    ASSERT_TRUE(raster) << raster.error().message;
    auto photo = decode_rendered_photo(path, nullptr);
    ASSERT_FALSE(photo) << name;
    EXPECT_EQ(photo.error().message, std::string("Could not read the ") + format +
                                         " file: The JPEG data ends before the image does");
  }
  auto unknown = open_bytes(Bytes(64, 7), "noise.webp");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "Could not read the WebP file: The image format could not be determined");
}

TEST(ScannerFiles, LinearHdrScansAndInfraredPages) {
  struct Case {
    const char* file;
    bool linear;
    bool infrared;
  };
  const Case cases[] = {
      {"scan_ir.tif", true, true},
      {"scan_two_ir.tif", true, false},       // two infrared pages: neither is trusted
      {"scan_makernotes.tif", false, false},  // GammaMakernotes 2.2
      {"scan_other_software.tif", false, false},
      {"camera16.tif", false, false},
  };
  for (const Case& c : cases) {
    auto raster = decode_raster(test::fixture(c.file), false, 0);
    ASSERT_TRUE(raster) << c.file << ": " << raster.error().message;
    EXPECT_EQ(raster->linear_hdr_scan, c.linear) << c.file;
    auto photo = decode_rendered_photo(test::fixture(c.file), nullptr);
    ASSERT_TRUE(photo) << c.file << ": " << photo.error().message;
    EXPECT_EQ(photo->infrared != nullptr, c.infrared) << c.file;
    if (photo->infrared) {
      EXPECT_EQ(photo->infrared->width(), 64u);
      EXPECT_EQ((*photo->infrared)(5, 3), (5 * 1000 + 3 * 7) & 0xFFFF);
    }
  }
}

TEST(ReducedJpeg, ScaleFollowsTheAskedSize) {
  // 256 × 176: a quarter (64 × 44) serves 64 pixels, a half (128 × 88) serves 100.
  struct Case {
    std::uint32_t asked, width, height;
  };
  for (const Case& c : {Case{64, 64, 44}, Case{10, 64, 44}, Case{65, 128, 88}, Case{128, 128, 88},
                        Case{129, 256, 176}}) {
    auto raster = decode_raster(test::fixture("photo.jpg"), true, c.asked);
    ASSERT_TRUE(raster);
    EXPECT_EQ(raster->decoder->dimensions(), std::pair(c.width, c.height)) << c.asked;
    auto preview = raster_to_srgb8(std::move(*raster), "photo.jpg");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.width);
  }
  // A grey JPEG keeps its full-size decoder.
  auto grey = decode_raster(test::fixture("grey.jpg"), true, 64);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->decoder->dimensions(), std::pair(256u, 176u));
}

TEST(RenderedPhoto, CancelAndNotes) {
  base::CancelFlag cancel;
  cancel.cancel();
  auto cancelled = decode_rendered_photo(test::fixture("photo.jpg"), &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Opening cancelled");
  // An animated WebP is refused for development with its note; its preview shows frame one.
  auto photo = decode_rendered_photo(test::fixture("animated.webp"), nullptr);
  ASSERT_FALSE(photo);
  EXPECT_EQ(photo.error().message, unsupported_feature_error("animated"));
  auto raster = decode_raster(test::fixture("animated.webp"), true, 384);
  ASSERT_TRUE(raster);
  EXPECT_EQ(raster->container, RasterContainer::kAnimatedWebp);
  auto preview = raster_to_srgb8(std::move(*raster), "animated.webp");
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->width, 64u);
}

// A picture of smooth gradients and a few edges, width × height, as a binary 8-bit PPM.
void write_gradient_ppm(const std::string& path, std::uint32_t width, std::uint32_t height) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  std::vector<char> row(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool band = (x / 97 + y / 61) % 2 == 0;
      row[3 * x] = static_cast<char>(x * 255 / width);
      row[3 * x + 1] = static_cast<char>(y * 255 / height);
      row[3 * x + 2] = static_cast<char>(band ? 200 : 40);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

// The picture encoded by each format's own tool: the tool, and the shell command that makes
// {out} from {ppm} (netpbm for PNG and TIFF, libtiff's tiffcp for tiles).
struct Encoded {
  const char* name;
  const char* tool;
  const char* command;
  // Largest mean and single difference, in levels of 8 bits, of the reduced read from the whole
  // image reduced by blocks: the JPEG's reduced read takes libjpeg's own scaled decode and WebP's
  // the library's own scaler (which filters the picture's sharp edges otherwise); the others
  // give the same blocks.
  double mean;
  int max;
};

constexpr Encoded kEncoded[] = {
    {"baseline.jpg", "cjpeg", "cjpeg -quality 92 -outfile {out} {ppm}", 2.5, 60},
    {"progressive.jpg", "cjpeg", "cjpeg -quality 92 -progressive -outfile {out} {ppm}", 2.5, 60},
    {"plain.png", "pnmtopng", "pnmtopng {ppm} > {out}", 0.01, 1},
    {"interlaced.png", "pnmtopng", "pnmtopng -interlace {ppm} > {out}", 0.01, 1},
    {"strips16.tif", "pnmtotiff", "pamdepth 65535 {ppm} | pnmtotiff -flate > {out}", 0.01, 1},
    {"tiles.tif", "tiffcp",
     "pnmtotiff {ppm} > {out}.strips && tiffcp -t -w 64 -l 64 {out}.strips {out}", 0.01, 1},
    {"lossy.webp", "cwebp", "cwebp -quiet -q 92 {ppm} -o {out}", 3.0, 128},
    {"lossless.webp", "cwebp", "cwebp -quiet -lossless {ppm} -o {out}", 3.0, 128},
    {"lossy.jxl", "cjxl", "cjxl --quiet -d 1 {ppm} {out}", 0.6, 2},
    {"lossless.jxl", "cjxl", "cjxl --quiet -d 0 {ppm} {out}", 0.6, 2},
    {"photo.avif", "avifenc", "pnmtopng {ppm} > {out}.png && avifenc -s 10 {out}.png {out}", 0.01,
     1},
    {"photo.heic", "heif-enc", "pnmtopng {ppm} > {out}.png && heif-enc -q 90 {out}.png -o {out}",
     0.01, 1},
};

std::string fill_command(std::string command, const std::string& ppm, const std::string& out) {
  for (std::size_t at; (at = command.find("{ppm}")) != std::string::npos;)
    command.replace(at, 5, test::quote(ppm));
  for (std::size_t at; (at = command.find("{out}")) != std::string::npos;)
    command.replace(at, 5, test::quote(out));
  // In a subshell: its own redirections stand beside the one of test::run.
  return "(" + command + ")";
}

// The mean and largest difference of two images of 8-bit or 16-bit samples, in 8-bit levels.
std::pair<double, int> difference(const DecodedImage& a, const DecodedImage& b) {
  double sum = 0;
  int worst = 0;
  std::size_t n = 0;
  const std::size_t samples = std::size_t{a.width()} * a.type().channels;
  for (std::uint32_t y = 0; y < a.height(); ++y) {
    for (std::size_t i = 0; i < samples; ++i) {
      const double u = a.type().sample == SampleType::kU16
                           ? a.view<std::uint16_t>().row(y)[i] / 257.0
                           : a.view<std::uint8_t>().row(y)[i];
      const double v = b.type().sample == SampleType::kU16
                           ? b.view<std::uint16_t>().row(y)[i] / 257.0
                           : b.view<std::uint8_t>().row(y)[i];
      const double d = std::abs(u - v);
      sum += d;
      worst = std::max(worst, static_cast<int>(d + 0.5));
      ++n;
    }
  }
  return {n ? sum / static_cast<double>(n) : 0.0, worst};
}

// Every decoder's read reduced by a factor gives the image's blocks at the reduced size, as the
// whole image reduced by blocks gives them (within each library's own scaling where it takes
// it), the same colour type and size from the decoder opened on the file's head alone.
TEST(ReducedReads, EveryFormatGivesTheBlocksOfItsWholeImage) {
  test::TempDir dir;
  const std::string ppm = dir.file("picture.ppm");
  write_gradient_ppm(ppm, 643, 419);
  int checked = 0;
  for (const Encoded& e : kEncoded) {
    if (!test::have_tool(e.tool)) continue;
    SCOPED_TRACE(e.name);
    const std::string path = dir.file(e.name);
    ASSERT_TRUE(test::run(fill_command(e.command, ppm, path)));
    ++checked;
    auto head = open_raster_head(path);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->file_bytes, std::filesystem::file_size(path));
    for (std::uint32_t factor : {2u, 3u, 7u}) {
      SCOPED_TRACE(factor);
      auto whole = decode_raster(path, false, 0);
      auto reduced = decode_raster(path, false, 0);
      ASSERT_TRUE(whole && reduced);
      EXPECT_EQ(head->decoder->dimensions(), whole->decoder->dimensions());
      EXPECT_EQ(head->decoder->colour_type(), whole->decoder->colour_type());
      const ColourType type = whole->decoder->colour_type();
      auto image = whole->decoder->read_image();
      ASSERT_TRUE(image) << image.error().message;
      auto expected = reduce_image(*image, factor);
      auto got = reduced->decoder->read_reduced(factor);
      ASSERT_TRUE(expected && got) << (got ? "" : got.error().message);
      EXPECT_EQ(std::pair(got->width(), got->height()),
                reduced_size(image->width(), image->height(), factor));
      EXPECT_EQ(got->type(), type);
      if (got->width() != expected->width() || got->height() != expected->height()) continue;
      const auto [mean, max] = difference(*got, *expected);
      EXPECT_LE(mean, e.mean);
      EXPECT_LE(max, e.max);
    }
  }
  if (checked == 0) GTEST_SKIP() << "no encoder is installed";
}

// A decoder that reads its image in rows holds one block of rows beside its reduced result,
// never the whole image: a 3000 × 2000 picture (36 MB of 16-bit samples) reduced by 8.
TEST(ReducedReads, RowReadersHoldOneBlockOfRows) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's shadow memory hides the decoders' own";
#endif
  test::TempDir dir;
  const std::string ppm = dir.file("picture.ppm");
  write_gradient_ppm(ppm, 3000, 2000);
  for (const Encoded& e : kEncoded) {
    const std::string name = e.name;
    // Not the formats whose libraries decode the whole image first (their decoded planes, a
    // lossless WebP's pixels, a progressive JPEG's coefficients) or whose rows come in passes.
    if (!test::have_tool(e.tool) || name.starts_with("interlaced") || name.ends_with(".jxl") ||
        name.ends_with(".heic") || name.ends_with(".avif") || name == "lossless.webp" ||
        name == "progressive.jpg") {
      continue;
    }
    SCOPED_TRACE(e.name);
    const std::string path = dir.file(e.name);
    ASSERT_TRUE(test::run(fill_command(e.command, ppm, path)));
    auto raster = decode_raster(path, false, 0);
    ASSERT_TRUE(raster);
    const std::uint64_t whole = raster->decoder->total_bytes();
    std::optional<Result<DecodedImage>> got;
    const auto growth = peak_growth_kib([&] { got = raster->decoder->read_reduced(8); });
    ASSERT_TRUE(*got) << (*got).error().message;
    EXPECT_EQ((*got)->width(), 375u);
    if (growth) {
      EXPECT_LT(*growth * 1024, whole / 3) << "peak growth KiB of a read of " << whole << " bytes";
    }
    EXPECT_LT(raster->decoder->reduced_read_bytes(8), whole / 3);
  }
}

// The cost of opening a rendered photo reduced to a long side is weighed from its head, never
// by reading it: a TIFF whose directory follows 36 MB of samples is weighed in some kilobytes,
// and its photo decoded for the long side has the reduced pixels and the image's own size.
TEST(ReducedReads, ARenderedOpenIsWeighedFromTheHeadAndDecodedAtItsLongSide) {
  if (!test::have_tool("pnmtotiff") || !test::have_tool("pamdepth")) {
    GTEST_SKIP() << "netpbm is not installed";
  }
  test::TempDir dir;
  const std::string ppm = dir.file("picture.ppm");
  write_gradient_ppm(ppm, 3000, 2000);
  const std::string path = dir.file("photo.tif");
  ASSERT_TRUE(test::run("(pamdepth 65535 " + test::quote(ppm) + " | pnmtotiff -none > " +
                        test::quote(path) + ")"));
  ASSERT_GT(std::filesystem::file_size(path), 36'000'000u);
  std::optional<DecodeResult<RenderedOpenCost>> cost;
  const auto growth = peak_growth_kib([&] { cost = rendered_open_cost(path, 400); });
  ASSERT_TRUE(*cost) << (*cost).error().message;
  EXPECT_EQ((*cost)->width, 3000u);
  EXPECT_EQ((*cost)->height, 2000u);
  EXPECT_EQ((*cost)->factor, 7u);
  if (growth) {
    EXPECT_LT(*growth, 8u << 10) << "peak growth KiB";
  }
  auto whole = rendered_open_cost(path, 0);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->bytes, 36'000'000u + 3000u * 2000 * 12);
  EXPECT_LT((*cost)->bytes, whole->bytes / 2);

  auto photo = decode_rendered_photo(path, nullptr, 400);
  ASSERT_TRUE(photo) << photo.error().message;
  EXPECT_EQ(photo->width, 429u);
  EXPECT_EQ(photo->height, 286u);
  EXPECT_EQ(photo->full_width, 3000u);
  EXPECT_EQ(photo->full_height, 2000u);
  auto opened = open_rendered_photo_with_unrender(
      path, nullptr, [](DevelopedPhoto&) { return base::Status{}; }, 400);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->description.image_size.width, 3000u);
  EXPECT_EQ(opened->image.width, 429u);
  EXPECT_EQ(opened->image.pixels.width(), 429u);
}

// A TIFF written by libtiff with its samples stored by Deflate in strips of `rows_per_strip`
// rows (the whole image in one by default), with or without a predictor, in either byte order:
// noise that the compression hardly shrinks, so the file is as large as its samples.
struct DeflateLayout {
  const char* what;
  std::uint16_t samples = 3;
  std::uint16_t bits = 16;
  std::uint16_t predictor = PREDICTOR_NONE;
  bool big_endian = false;
  std::uint32_t rows_per_strip = 0;
};

bool write_deflate_tiff(const std::string& path, std::uint32_t width, std::uint32_t height,
                        const DeflateLayout& layout) {
  TIFF* t = TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl");
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
               layout.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  TIFFSetField(t, TIFFTAG_PREDICTOR, layout.predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip ? layout.rows_per_strip : height);
  const std::size_t samples = std::size_t{width} * layout.samples;
  std::vector<std::uint8_t> row(samples * layout.bits / 8);
  std::uint32_t state = 2463534242u;
  bool ok = true;
  for (std::uint32_t y = 0; y < height && ok; ++y) {
    for (std::size_t i = 0; i < samples; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // A gradient under the noise, so the differences of neighbours are what the predictor
      // stores; finite floats of both signs.
      const std::uint32_t v = static_cast<std::uint32_t>(i * 7 + y * 3) + (state & 0x3FF);
      if (layout.bits == 8) {
        row[i] = static_cast<std::uint8_t>(v);
      } else if (layout.bits == 16) {
        const auto s = static_cast<std::uint16_t>(v * 13);
        std::memcpy(&row[2 * i], &s, 2);
      } else {
        const float f = (static_cast<float>(v) - 900.0f) / 700.0f;
        std::memcpy(&row[4 * i], &f, 4);
      }
    }
    ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  TIFFClose(t);
  return ok;
}

// The rows of the file as libtiff's own scanline reader gives them.
std::vector<Bytes> libtiff_rows(const std::string& path) {
  std::vector<Bytes> rows;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return rows;
  std::uint32_t height = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  for (std::uint32_t y = 0; y < height; ++y) {
    Bytes row(static_cast<std::size_t>(TIFFScanlineSize64(t)));
    if (TIFFReadScanline(t, row.data(), y, 0) < 0) break;
    rows.push_back(std::move(row));
  }
  TIFFClose(t);
  return rows;
}

const std::uint8_t* row_bytes_of(const DecodedImage& image, std::uint32_t y) {
  return std::visit(
      [&](const auto& plane) { return reinterpret_cast<const std::uint8_t*>(plane.row(y)); },
      image.samples());
}

// The samples read from Deflate strips, whole and reduced, are libtiff's own, bit for bit: the
// predictors undone across the strips' rows and bands, the samples in the host's order.
TEST(DeflateStrips, SamplesAreTheTiffLibrarys) {
  test::TempDir dir;
  const DeflateLayout layouts[] = {
      {"16-bit RGB in one strip"},
      {"16-bit RGB, horizontal differencing", 3, 16, PREDICTOR_HORIZONTAL},
      {"16-bit RGB, differencing, big-endian", 3, 16, PREDICTOR_HORIZONTAL, true},
      {"16-bit RGB, differencing, strips of 7 rows", 3, 16, PREDICTOR_HORIZONTAL, false, 7},
      {"8-bit grey, differencing", 1, 8, PREDICTOR_HORIZONTAL},
      {"8-bit RGB, big-endian, strips of 64 rows", 3, 8, PREDICTOR_NONE, true, 64},
      {"float RGB", 3, 32},
      {"float RGB, floating-point predictor", 3, 32, PREDICTOR_FLOATINGPOINT},
      {"float RGB, floating-point predictor, big-endian", 3, 32, PREDICTOR_FLOATINGPOINT, true},
  };
  for (const DeflateLayout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const std::string path = dir.file("deflate.tif");
    ASSERT_TRUE(write_deflate_tiff(path, 301, 203, layout));
    const std::vector<Bytes> expected = libtiff_rows(path);
    ASSERT_EQ(expected.size(), 203u);
    auto raster = decode_raster(path, false, 0);
    ASSERT_TRUE(raster) << raster.error().message;
    auto image = raster->decoder->read_image();
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(expected[0].size(), std::size_t{image->width()} * image->type().channels *
                                      sample_bytes(image->type().sample));
    for (std::uint32_t y = 0; y < image->height(); ++y) {
      ASSERT_EQ(std::memcmp(row_bytes_of(*image, y), expected[y].data(), expected[y].size()), 0)
          << "row " << y;
    }
    auto whole_reduced = reduce_image(*image, 3);
    auto reduced = decode_raster(path, false, 0);
    ASSERT_TRUE(reduced && whole_reduced);
    auto got = reduced->decoder->read_reduced(3);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->height(), whole_reduced->height());
    const std::size_t bytes =
        std::size_t{got->width()} * got->type().channels * sample_bytes(got->type().sample);
    for (std::uint32_t y = 0; y < got->height(); ++y) {
      ASSERT_EQ(std::memcmp(row_bytes_of(*got, y), row_bytes_of(*whole_reduced, y), bytes), 0)
          << "reduced row " << y;
    }
  }
}

// The photo of `file` bytes at `path` read from the file at an eighth of its size, expecting the
// decoder to weigh the read under an eighth of the file and the read's peak growth, where it is
// measured, to stay under that too.
Result<DecodedImage> read_eighth_from_the_file(const std::string& path, std::uint64_t file) {
  std::optional<Result<DecodedImage>> got;
  const auto growth = peak_growth_kib([&] {
    auto raster = decode_raster(path, false, 0);
    if (!raster) {
      got = std::unexpected(raster.error());
      return;
    }
    EXPECT_LT(raster->decoder->reduced_read_bytes(8), file / 8);
    got = raster->decoder->read_reduced(8);
  });
  if (growth && *got) {
    EXPECT_LT(*growth * 1024, file / 8) << "peak growth KiB of a " << file << "-byte file";
  }
  return std::move(*got);
}

// A 16-bit RGB TIFF in one Deflate strip is read where it lies, a chunk of the strip at a time:
// its reduced read holds neither the file nor the inflated strip, and is weighed so.
TEST(DeflateStrips, OneBigStripIsInflatedFromTheFileABandAtATime) {
  test::TempDir dir;
  const std::string path = dir.file("one_strip.tif");
  ASSERT_TRUE(write_deflate_tiff(path, 2400, 1600,
                                 {"16-bit RGB, differencing", 3, 16, PREDICTOR_HORIZONTAL}));
  const std::uint64_t file = std::filesystem::file_size(path);
  const std::uint64_t inflated = 2400ull * 1600 * 6;
  ASSERT_GT(file, inflated / 2);
  auto got = read_eighth_from_the_file(path, file);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->width(), 300u);
  auto cost = raster_read_cost(path, 300);
  ASSERT_TRUE(cost) << cost.error().message;
  EXPECT_EQ(cost->factor, 8u);
  EXPECT_LT(cost->bytes, file / 8);
}

// A Deflate strip cut short or damaged is refused as the file's damage, whole or reduced, in
// memory or read from the file, and never read past: a grey 16-bit TIFF whose directory comes
// before its one strip, so the cut leaves the directory whole.
TEST(DeflateStrips, CutOrDamagedStripsAreRefused) {
  constexpr std::uint32_t kWidth = 97, kHeight = 61;
  std::vector<std::uint16_t> samples(std::size_t{kWidth} * kHeight);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  Bytes stream(compressBound(samples.size() * 2));
  uLongf length = stream.size();
  ASSERT_EQ(compress2(stream.data(), &length, reinterpret_cast<const Bytef*>(samples.data()),
                      samples.size() * 2, 6),
            Z_OK);
  stream.resize(length);
  const Bytes whole = small_tiff({{256, 4, kWidth},
                                  {257, 4, kHeight},
                                  {258, 3, 16},
                                  {259, 3, 8},
                                  {262, 3, 1},
                                  {273, 4, kData},
                                  {277, 3, 1},
                                  {278, 4, kHeight},
                                  {279, 4, static_cast<std::uint32_t>(stream.size())}},
                                 stream);
  Bytes cut(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(stream.size() / 2));
  Bytes damaged = whole;
  for (std::size_t i = whole.size() - stream.size() / 2; i < whole.size() - stream.size() / 4; ++i)
    damaged[i] ^= 0x5A;
  test::TempDir dir;
  const struct {
    const char* what;
    const Bytes* file;
  } cases[] = {{"whole", &whole}, {"cut", &cut}, {"damaged", &damaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(std::string(c.what) + ".tif");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.file->data()),
               static_cast<std::streamsize>(c.file->size()));
    for (const bool from_file : {true, false}) {
      for (const std::uint32_t factor : {1u, 4u}) {
        auto raster = from_file ? decode_raster(path, false, 0) : open_bytes(*c.file, "cut.tif");
        ASSERT_TRUE(raster) << raster.error().message;
        auto image = raster->decoder->read_reduced(factor);
        if (c.file != &whole) {
          ASSERT_FALSE(image);
          EXPECT_EQ(image.error().kind, ErrorKind::kCorrupt) << image.error().message;
          EXPECT_FALSE(image.error().message.empty());
          continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        if (factor != 1) continue;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
          ASSERT_EQ(std::memcmp(row_bytes_of(*image, y), samples.data() + y * kWidth, kWidth * 2),
                    0);
        }
      }
    }
    auto photo = decode_rendered_photo(path, nullptr, 0);
    EXPECT_EQ(photo.has_value(), c.file == &whole);
    if (!photo) {
      EXPECT_TRUE(photo.error().message.starts_with("Could not read the TIFF file: "))
          << photo.error().message;
    }
  }
}

// A 16-bit RGB PNG of pnmtopng is read from the file as it is decoded: its samples are those of
// the file read whole, its reduced read holds neither the file nor the image and is weighed so,
// and a file cut short is refused as damage.
TEST(PngFromTheFile, IsDecodedAsItIsReadAndCutFilesAreRefused) {
  if (!test::have_tool("pnmtopng")) GTEST_SKIP() << "netpbm is not installed";
  test::TempDir dir;
  const std::string ppm = dir.file("noise.ppm");
  constexpr std::uint32_t kWidth = 2000, kHeight = 1500;
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n65535\n";
    std::vector<char> row(std::size_t{kWidth} * 6);
    std::uint32_t state = 88172645u;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (char& c : row) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
  }
  const std::string path = dir.file("noise.png");
  ASSERT_TRUE(test::run("(pnmtopng " + test::quote(ppm) + " > " + test::quote(path) + ")"));
  const Bytes bytes = test::read_bytes(path);
  const std::uint64_t file = bytes.size();
  ASSERT_GT(file, 15'000'000u);
  auto got = read_eighth_from_the_file(path, file);
  ASSERT_TRUE(got) << got.error().message;
  auto cost = raster_read_cost(path, 250);
  ASSERT_TRUE(cost) << cost.error().message;
  EXPECT_LT(cost->bytes, file / 8);

  auto from_file = decode_raster(path, false, 0);
  auto in_memory = open_bytes(bytes, "noise.png");
  ASSERT_TRUE(from_file && in_memory);
  auto a = from_file->decoder->read_image();
  auto b = in_memory->decoder->read_image();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->type(), kRgb16);
  ASSERT_EQ(b->type(), kRgb16);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    ASSERT_EQ(std::memcmp(row_bytes_of(*a, y), row_bytes_of(*b, y), std::size_t{kWidth} * 6), 0)
        << "row " << y;
  }
  auto reduced = reduce_image(*b, 8);
  ASSERT_TRUE(reduced);
  for (std::uint32_t y = 0; y < reduced->height(); ++y) {
    ASSERT_EQ(std::memcmp(row_bytes_of(*got, y), row_bytes_of(*reduced, y),
                          std::size_t{reduced->width()} * 6),
              0)
        << "reduced row " << y;
  }

  const std::string cut = dir.file("cut.png");
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size() / 2));
  for (const std::uint32_t factor : {1u, 8u}) {
    auto raster = decode_raster(cut, false, 0);
    ASSERT_TRUE(raster) << raster.error().message;
    auto image = raster->decoder->read_reduced(factor);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, ErrorKind::kCorrupt);
    EXPECT_EQ(image.error().message, "The PNG data ends early");
  }
}

TEST(ReducedReads, BlockMeansAreRoundedAndEdgeBlocksCutShort) {
  // 5 × 3 grey samples 0..14 reduced by 2: blocks of 4, 4, 2 pixels on the first row of blocks,
  // 2, 2, 1 on the second.
  auto image = DecodedImage::create(5, 3, kGrey8);
  ASSERT_TRUE(image);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      image->view<std::uint8_t>().row(y)[x] = static_cast<std::uint8_t>(5 * y + x);
  auto reduced = reduce_image(*image, 2);
  ASSERT_TRUE(reduced);
  ASSERT_EQ(std::pair(reduced->width(), reduced->height()), std::pair(3u, 2u));
  const std::uint8_t want[2][3] = {{3, 5, 7}, {11, 13, 14}};
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      EXPECT_EQ(reduced->view<std::uint8_t>().row(y)[x], want[y][x]) << x << "," << y;
  // The same blocks from rows handed on one by one, and from pieces in any order.
  auto rows = RowReducer::create(5, 3, kGrey8, 2);
  auto pieces = BlockReducer::create(5, 3, kGrey8, 2);
  ASSERT_TRUE(rows && pieces);
  for (std::uint32_t y = 0; y < 3; ++y) rows->add_row(image->view<std::uint8_t>().row(y));
  for (std::uint32_t y = 3; y-- > 0;) {
    pieces->add(3, y, 2, image->view<std::uint8_t>().row(y) + 3);
    pieces->add(0, y, 3, image->view<std::uint8_t>().row(y));
  }
  auto from_rows = rows->finish();
  auto from_pieces = pieces->finish();
  ASSERT_TRUE(from_rows && from_pieces);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(from_rows->view<std::uint8_t>().row(y)[x], want[y][x]);
      EXPECT_EQ(from_pieces->view<std::uint8_t>().row(y)[x], want[y][x]);
    }
  }
  EXPECT_EQ(reduction_for_long_side(3000, 2000, 400), 7u);
  EXPECT_EQ(reduction_for_long_side(3000, 2000, 0), 1u);
  EXPECT_EQ(reduction_for_long_side(300, 200, 400), 1u);
  EXPECT_EQ(reduction_for_long_side(4'000'000, 30, 128), kMaxReduction);
}

}  // namespace
}  // namespace trevanoke::decode
