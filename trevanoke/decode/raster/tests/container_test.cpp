// Sniffing, the ISO base media and HEVC structure readers, the HEIF crop and orientation, and the
// AVIF conversion helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "trevanoke/decode/raster/avif_decoder.h"
#include "trevanoke/decode/raster/heif_container.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/raster_preview.h"
#include "trevanoke/decode/raster/sniff.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"

namespace trevanoke::decode {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

std::vector<std::uint8_t> ftyp_head(const char* major, std::vector<const char*> words) {
  std::vector<std::uint8_t> v = {0, 0, 0, 0, 'f', 't', 'y', 'p'};
  v.insert(v.end(), major, major + 4);
  for (const char* w : words) v.insert(v.end(), w, w + 4);
  return v;
}

TEST(Sniffing, ChoosesTheContainerFromTheFirstBytes) {
  struct Case {
    std::vector<std::uint8_t> head;
    RasterContainer expected;
  };
  std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  std::vector<std::uint8_t> animated = webp;
  const char vp8x[] = "VP8X\0\0\0\0\x02";
  animated.insert(animated.end(), vp8x, vp8x + 9);
  const Case cases[] = {
      {{0xFF}, RasterContainer::kGeneral},
      {{0xFF, 0x0A}, RasterContainer::kJpegXl},
      {bytes_of({0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}),
       RasterContainer::kJpegXl},
      {bytes_of({0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87}), RasterContainer::kGeneral},
      {webp, RasterContainer::kWebp},
      {animated, RasterContainer::kAnimatedWebp},
      {ftyp_head("heic", {"0000"}), RasterContainer::kHeif},
      {ftyp_head("mif1", {"0000", "avif"}), RasterContainer::kAvif},  // avif wins over mif1
      {ftyp_head("heic", {"0000", "avif"}), RasterContainer::kAvif},
      {ftyp_head("isom", {"avif"}), RasterContainer::kGeneral},  // offset 12 is the minor version
      {ftyp_head("isom", {"0000", "mp41", "heix"}), RasterContainer::kHeif},
      {ftyp_head("isom", {"0000", "mp41"}), RasterContainer::kGeneral},
      {bytes_of({0, 0, 0, 0, 'f', 't', 'y', 'p', 'h', 'e', 'i'}), RasterContainer::kGeneral},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_container(ByteView(c.head.data(), c.head.size())), c.expected)
        << std::string(c.head.begin(), c.head.end());
  }
}

TEST(HevcStructure, ExpGolombAndConfiguration) {
  const std::uint8_t bits[] = {0b10100110, 0b01000000};  // 1 | 010 | 011 | 00100 ...
  BitReader r(ByteView(bits, sizeof(bits)));
  EXPECT_EQ(read_exp_golomb(r), 0u);
  EXPECT_EQ(read_exp_golomb(r), 1u);
  EXPECT_EQ(read_exp_golomb(r), 2u);
  EXPECT_EQ(read_exp_golomb(r), 3u);
  EXPECT_FALSE(read_exp_golomb(r));  // runs past the end
  const std::uint8_t zeros[5] = {0, 0, 0, 0, 0x80};
  BitReader z(ByteView(zeros, sizeof(zeros)));
  EXPECT_FALSE(read_exp_golomb(z));  // 32 leading zeros

  std::vector<std::uint8_t> config(23, 0);
  config[0] = 1;
  config[21] = 3;  // lengthSizeMinusOne 3: 4 bytes
  config[17] = 2;  // 10 bits
  config[16] = 1;  // 4:2:0
  auto parsed = parse_hevc_config(ByteView(config.data(), config.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bit_depth, 10);
  EXPECT_EQ(parsed->nal_length_size, 4);
  config[21] = 2;  // a 3-byte length is refused
  EXPECT_FALSE(parse_hevc_config(ByteView(config.data(), config.size())));
  config[21] = 3;
  EXPECT_FALSE(parse_hevc_config(ByteView(config.data(), 22)));
  config[22] = 1;  // an announced array that is missing
  auto missing = parse_hevc_config(ByteView(config.data(), config.size()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The HEIF image's HEVC configuration can't be read");
}

ItemProperty clap(std::uint32_t wn, std::uint32_t wd, std::uint32_t hn, std::uint32_t hd,
                  std::int32_t xn, std::uint32_t xd, std::int32_t yn, std::uint32_t yd) {
  ItemProperty p;
  p.kind = ItemProperty::Kind::kCleanAperture;
  p.clap = {wn, wd, hn, hd, xn, xd, yn, yd};
  return p;
}

TEST(HeifCrop, RoundsHalvesUpAndRefusesOutsideOrZeroDenominators) {
  const ItemProperty half = clap(199, 2, 100, 1, 0, 1, 0, 1);  // 99.5 wide, centred
  auto crop = read_heif_crop({&half}, 200, 100);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width, 100u);
  EXPECT_EQ(crop->x, 50);                                       // floor(0 + 100 - 49.75)
  const ItemProperty past = clap(100, 1, 100, 1, 51, 1, 0, 1);  // one pixel past the right edge
  EXPECT_EQ(read_heif_crop({&past}, 200, 100).error().message,
            "The HEIF image's crop is outside it");
  // A zero denominator describes no rectangle: refused, never divided by.
  for (const ItemProperty& zero :
       {clap(100, 0, 100, 1, 0, 1, 0, 1), clap(100, 1, 100, 0, 0, 1, 0, 1),
        clap(100, 1, 100, 1, 0, 0, 0, 1), clap(100, 1, 100, 1, 0, 1, 0, 0)}) {
    auto r = read_heif_crop({&zero}, 200, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The HEIF image's crop is outside it");
  }
  auto none = read_heif_crop({}, 200, 100);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->width, 200u);
}

TEST(HeifOrientation, MirrorBeforeRotationDiffersFromRotationBeforeMirror) {
  ItemProperty rot;
  rot.kind = ItemProperty::Kind::kRotation;
  rot.value = 1;
  ItemProperty mir;
  mir.kind = ItemProperty::Kind::kMirror;
  mir.value = 1;
  EXPECT_EQ(heif_orientation({&rot}), 3);
  EXPECT_EQ(heif_orientation({&rot, &mir}), 7);
  EXPECT_EQ(heif_orientation({&mir, &rot}), 6);
  EXPECT_EQ(heif_orientation({}), 0);
  // AVIF: the same properties in EXIF terms (rotation 1 is 90° anticlockwise: EXIF 8).
  EXPECT_EQ(exif_from_orientation(avif_orientation({&rot})), 8u);
  mir.value = 0;
  EXPECT_EQ(exif_from_orientation(avif_orientation({&mir})), 4u);
}

TEST(AvifConversion, WideningAndChromaUpsampling) {
  std::uint16_t s[3] = {1023, 512, 0};
  widen_samples_to_16_bits(s, 3, 10);
  EXPECT_EQ(s[0], 65535);
  EXPECT_EQ(s[1], 32800);
  EXPECT_EQ(s[2], 0);
  // A 4 × 2 picture has a 2 × 1 chroma plane: column 0 reads 9/16 + 3/16 of its own sample
  // and the clamped neighbour, column 1 3/4 of chroma 0 and 1/4 of chroma 1, and the last
  // column chroma 1 alone.
  const std::uint32_t chroma[2] = {0, 160};
  auto at = [&](std::uint32_t c, std::uint32_t) { return chroma[c]; };
  EXPECT_EQ(upsample_chroma_420(at, 0, 0, 4, 2), 0u);
  EXPECT_EQ(upsample_chroma_420(at, 1, 0, 4, 2), 40u);
  EXPECT_EQ(upsample_chroma_420(at, 2, 0, 4, 2), 120u);
  EXPECT_EQ(upsample_chroma_420(at, 3, 0, 4, 2), 160u);
}

TEST(AvifConversion, GbrMustBeFullChroma) {
  YuvPicture p;
  p.width = p.height = 2;
  p.layout = ChromaLayout::k420;
  std::uint8_t plane[8] = {};
  p.planes[0] = p.planes[1] = p.planes[2] = plane;
  p.luma_stride = 2;
  p.chroma_stride = 1;
  auto out = DecodedImage::create(2, 2, kRgb8);
  ASSERT_TRUE(out);
  EXPECT_EQ(convert_yuv_picture(p, 0, true, &*out).error().message,
            "A GBR AVIF image must be 4:4:4");
  p.layout = ChromaLayout::k444;
  p.chroma_stride = 2;
  const std::uint8_t g[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, r[4] = {9, 10, 11, 12};
  p.planes[0] = g;
  p.planes[1] = b;
  p.planes[2] = r;
  ASSERT_TRUE(convert_yuv_picture(p, 0, false, &*out));
  const std::uint8_t* row = out->view<std::uint8_t>().row(0);
  EXPECT_EQ(row[0], 9);  // R from the plane coded as Cr, no range expansion
  EXPECT_EQ(row[1], 1);
  EXPECT_EQ(row[2], 5);
}

// The real HEIF with its pixel-information property turned into a 90° rotation: libheif must
// not apply it (we do, once).
TEST(HeifDecoding, RotationIsAppliedOnceNotTwice) {
  auto original = test::read_bytes(test::fixture("photo.heic"));
  ASSERT_FALSE(original.empty());
  std::vector<std::uint8_t> turned = original;
  const auto at = std::search(turned.begin(), turned.end(), "pixi", "pixi" + 4);
  ASSERT_NE(at, turned.end());
  // A 16-byte box either way: "irot" with angle 1 (90° anticlockwise) and seven spare bytes.
  std::memcpy(&*at, "irot", 4);
  std::fill(at + 4, at + 12, 0);
  *(at + 4) = 1;
  test::TempDir dir;
  const std::string path = dir.file("turned.heic");
  {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(turned.data()), turned.size());
  }
  auto upright = decode_raster(test::fixture("photo.heic"), false, 0);
  auto rotated = decode_raster(path, false, 0);
  ASSERT_TRUE(upright) << upright.error().message;
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_EQ(rotated->orientation, 3);  // rotate 270° clockwise
  auto a = raster_to_srgb8(std::move(*upright), "a.heic");
  auto b = raster_to_srgb8(std::move(*rotated), path);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->width, a->height);
  ASSERT_EQ(b->height, a->width);
  // Pixel (x, y) of the upright image lands at (y, W - 1 - x) of the turned one.
  for (std::uint32_t y = 0; y < a->height; y += 7) {
    for (std::uint32_t x = 0; x < a->width; x += 5) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(a->pixels.row(y)[3 * x + c], b->pixels.row(a->width - 1 - x)[3 * y + c]);
      }
    }
  }
}

// HEVC data that libheif's decoder refuses: the message names the file type and says what
// HEIF images need on this system.
TEST(HeifDecoding, UndecodableDataNamesTheHevcDecoder) {
  auto bytes = test::read_bytes(test::fixture("photo.heic"));
  const auto mdat = std::search(bytes.begin(), bytes.end(), "mdat", "mdat" + 4);
  ASSERT_NE(mdat, bytes.end());
  // Scramble the slice after its 4-byte length and 2-byte NAL header.
  std::fill(mdat + 4 + 6, mdat + 4 + 66, 0xFF);
  test::TempDir dir;
  const std::string path = dir.file("bad.heic");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto raster = decode_raster(path, false, 0);
  ASSERT_TRUE(raster) << raster.error().message;
  auto preview = raster_to_srgb8(std::move(*raster), path);
  ASSERT_FALSE(preview);
  EXPECT_TRUE(preview.error().message.starts_with(
      "Could not read the HEIF file: Could not decode the HEIF image ("))
      << preview.error().message;
  EXPECT_TRUE(preview.error().message.ends_with(
      "If no HEIC photo opens, HEIF images need libheif's HEVC decoder (libde265)"))
      << preview.error().message;
}

TEST(HeifDecoding, TileDataPastTheEndIsRefusedBeforeDecoding) {
  auto bytes = test::read_bytes(test::fixture("photo.heic"));
  bytes.resize(bytes.size() - 100);
  auto shared = std::make_shared<std::vector<std::uint8_t>>(bytes);
  auto raster = decode_raster_bytes(shared, "cut.heic", false, 0);
  ASSERT_TRUE(raster) << raster.error().message;
  auto image = raster->decoder->read_image();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "The HEIF image data is missing or cut off");
}

// The AV1 decoder is drained until it has no frame pending, never given up on after a count of
// tries: many decodes at once on a busy machine all deliver their picture.
TEST(AvifDecoding, ConcurrentDecodesAllDeliverTheirPicture) {
  std::vector<std::thread> threads;
  std::atomic<int> decoded{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        for (const char* name : {"photo.avif", "photo_10bit.avif", "camera_10bit.avif"}) {
          auto raster = decode_raster(test::fixture(name), false, 0);
          if (!raster) continue;
          if (raster->decoder->read_image()) ++decoded;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded.load(), 8 * 3 * 3);
}

TEST(AvifDecoding, DamagedDataIsAnErrorNotAHang) {
  auto bytes = test::read_bytes(test::fixture("photo.avif"));
  // Keep the container, damage the AV1 data at its end.
  for (std::size_t i = bytes.size() - 4000; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 37);
  auto shared = std::make_shared<std::vector<std::uint8_t>>(bytes);
  auto raster = decode_raster_bytes(shared, "bad.avif", false, 0);
  ASSERT_TRUE(raster) << raster.error().message;
  auto image = raster->decoder->read_image();
  if (!image) {
    EXPECT_FALSE(image.error().message.empty());
  }
}

}  // namespace
}  // namespace trevanoke::decode
