// Our decoding of real, independently encoded files compared with the formats' own decoders.
#include <gtest/gtest.h>

#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/raster_preview.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/raster/working_space.h"

namespace trevanoke::decode {
namespace {

using test::compare_rgb8;
using test::fixture;
using test::quote;

Result<Srgb8Image> decode_srgb8(const std::string& path) {
  TREVANOKE_ASSIGN_OR_RETURN(RasterImage raster, decode_raster(path, false, 0));
  return raster_to_srgb8(std::move(raster), path);
}

// Through the working space (the development road) and back to 8-bit sRGB.
Result<Srgb8Image> decode_working_srgb8(const std::string& path) {
  TREVANOKE_ASSIGN_OR_RETURN(RenderedPhoto photo, decode_rendered_photo(path, nullptr));
  return prophoto_to_srgb8(photo.pixels);
}

test::Difference against(const Srgb8Image& ours, const test::Pnm& peer) {
  EXPECT_EQ(ours.width, peer.width);
  EXPECT_EQ(ours.height, peer.height);
  if (ours.width != peer.width || ours.height != peer.height) return {999, 999};
  return compare_rgb8([&](std::uint32_t y) { return ours.pixels.row(y); }, ours.width, ours.height,
                      peer);
}

struct PeerCase {
  const char* file;
  const char* tool;
  // The peer's command: {in} and {out} are replaced; the output is a PNM, or a PNG read with
  // our PNG decoder (checked against dwebp's PPM below).
  const char* command;
  const char* out_name;
  int max_direct;      // largest difference of the direct 8-bit road
  double mean_direct;  // and its mean
  int max_working;     // through the working space
};

class PeerDecode : public ::testing::TestWithParam<PeerCase> {};

std::string fill(std::string command, const std::string& in, const std::string& out) {
  if (auto at = command.find("{in}"); at != std::string::npos) command.replace(at, 4, quote(in));
  command.replace(command.find("{out}"), 5, quote(out));
  return command;
}

std::optional<test::Pnm> peer_output(const PeerCase& c, const test::TempDir& dir) {
  const std::string out = dir.file(c.out_name);
  if (!test::run(fill(c.command, fixture(c.file), out))) return std::nullopt;
  if (std::string(c.out_name).ends_with(".png")) {
    auto image = decode_srgb8(out);
    if (!image) return std::nullopt;
    test::Pnm p;
    p.width = image->width;
    p.height = image->height;
    p.channels = 3;
    p.maxval = 255;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      p.samples.insert(p.samples.end(), image->pixels.row(y), image->pixels.row(y) + p.width * 3);
    }
    return p;
  }
  return test::read_pnm(out);
}

TEST_P(PeerDecode, MatchesTheFormatsOwnDecoder) {
  const PeerCase& c = GetParam();
  if (!test::have_tool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
  test::TempDir dir;
  auto peer = peer_output(c, dir);
  ASSERT_TRUE(peer) << c.tool << " failed on " << c.file;
  auto direct = decode_srgb8(fixture(c.file));
  ASSERT_TRUE(direct) << direct.error().message;
  const test::Difference d = against(*direct, *peer);
  EXPECT_LE(d.max, c.max_direct) << c.file;
  EXPECT_LE(d.mean, c.mean_direct) << c.file;
  auto working = decode_working_srgb8(fixture(c.file));
  ASSERT_TRUE(working) << working.error().message;
  const test::Difference w = against(*working, *peer);
  EXPECT_LE(w.max, c.max_working) << c.file << " through the working space";
}

// Same-library peers must agree exactly on the direct road; the working-space road adds the
// colour-managed round trip through linear ProPhoto (at most 2 levels). AVIF uses our own YUV
// conversion and chroma upsampler against libavif's.
INSTANTIATE_TEST_SUITE_P(
    Formats, PeerDecode,
    ::testing::Values(
        PeerCase{"photo.jpg", "djpeg", "djpeg -outfile {out} {in}", "out.ppm", 0, 0.0, 2},
        PeerCase{"grey.jpg", "djpeg", "djpeg -outfile {out} {in}", "out.pgm", 0, 0.0, 2},
        PeerCase{"progressive_422.jpg", "djpeg", "djpeg -outfile {out} {in}", "out.ppm", 0, 0.0, 2},
        PeerCase{"photo.webp", "dwebp", "dwebp -quiet -ppm {in} -o {out}", "out.ppm", 0, 0.0, 2},
        PeerCase{"photo.webp", "dwebp", "dwebp -quiet {in} -o {out}", "out.png", 0, 0.0, 2},
        PeerCase{"photo.jxl", "djxl", "djxl {in} {out}", "out.ppm", 1, 0.05, 2},
        PeerCase{"photo.heic", "heif-convert", "heif-convert {in} {out}", "out.png", 0, 0.0, 2},
        PeerCase{"photo.avif", "avifdec", "avifdec -u bilinear {in} {out}", "out.png", 4, 0.6, 5},
        PeerCase{"photo.avif", "avifdec", "avifdec -u best {in} {out}", "out.png", 4, 0.6, 5},
        PeerCase{"photo_444_limited.avif", "avifdec", "avifdec {in} {out}", "out.png", 2, 0.3, 3},
        PeerCase{"photo_10bit.avif", "avifdec", "avifdec -u bilinear {in} {out}", "out.png", 4, 0.6,
                 5},
        PeerCase{"camera_10bit.avif", "avifdec", "avifdec -u bilinear {in} {out}", "out.png", 4,
                 0.6, 5},
        // The TIFF was written by ppm2tiff from this crop of the JPEG.
        PeerCase{"photo.tif", "jpegtran",
                 "jpegtran -crop 128x96+0+0 trevanoke/decode/raster/tests/data/photo.jpg | djpeg "
                 "-outfile {out}",
                 "out.ppm", 0, 0.0, 2},
        PeerCase{"camera_10bit.heic", "heif-convert", "heif-convert {in} {out}", "out.png", 4, 0.6,
                 5}));

// Pictures with transparency (Debian's mate-backgrounds and libjxl's test flower) show as
// netpbm composites them over the neutral grey, on the direct road and through the working
// space, not as the colours left under transparent pixels (black for the MATE stripes).
TEST(PeerDecode, TransparentPicturesShowOverTheNeutralGrey) {
  if (!test::have_tool("pngtopnm")) GTEST_SKIP() << "netpbm is not installed";
  const char* files[] = {
      "/usr/share/backgrounds/mate/desktop/MATE-Stripes-Dark.png",
      "/usr/share/backgrounds/mate/abstract/Arc-Colors-Transparent-Wallpaper.png",
      "/usr/share/libjxl-testdata/jxl/flower/flower_alpha.png"};
  test::TempDir dir;
  int checked = 0;
  for (const char* file : files) {
    if (!test::have_file(file)) continue;
    SCOPED_TRACE(file);
    ++checked;
    const std::string out = dir.file("mixed.ppm");
    ASSERT_TRUE(
        test::run("(pngtopnm -mix -background=#808080 " + quote(file) + " > " + quote(out) + ")"));
    auto peer = test::read_pnm(out);
    ASSERT_TRUE(peer);
    auto direct = decode_srgb8(file);
    ASSERT_TRUE(direct) << direct.error().message;
    const test::Difference d = against(*direct, *peer);
    EXPECT_LE(d.max, 1);
    auto working = decode_working_srgb8(file);
    ASSERT_TRUE(working) << working.error().message;
    EXPECT_LE(against(*working, *peer).max, 3) << "through the working space";
  }
  if (checked == 0) GTEST_SKIP() << "no transparent pictures are installed";
}

// Real camera renders with embedded Rec. 709 / ACEScg / Rec. 2020 profiles (16-bit PNGs) against
// the package's own 8-bit sRGB renders of the same frames.
TEST(PeerDecode, CameraRendersWithProfilesMatchTheirSrgbTwins) {
  const std::string dir = "/usr/share/libjxl-testdata/external/raw.pixls/";
  if (!test::have_file(dir)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const std::pair<const char*, const char*> pairs[] = {
      {"DJI-FC6310-16bit_709_v4_krita.png", "DJI-FC6310-16bit_srgb8_v4_krita.png"},
      {"Google-Pixel2XL-16bit_acescg_g1_v4_krita.png", "Google-Pixel2XL-16bit_srgb8_v4_krita.png"},
      {"HUAWEI-EVA-L09-16bit_709_g1_dt.png", "HUAWEI-EVA-L09-16bit_srgb8_dt.png"},
      {"Nikon-D300-12bit_2020_g1_dt.png", "Nikon-D300-12bit_srgb8_dt.png"},
      {"Sony-DSC-RX1RM2-14bit_709_v4_krita.png", "Sony-DSC-RX1RM2-14bit_srgb8_v4_krita.png"},
  };
  for (const auto& [wide, srgb] : pairs) {
    auto reference = decode_srgb8(dir + srgb);
    ASSERT_TRUE(reference) << reference.error().message;
    for (const bool working : {false, true}) {
      auto ours = working ? decode_working_srgb8(dir + wide) : decode_srgb8(dir + wide);
      ASSERT_TRUE(ours) << ours.error().message;
      ASSERT_EQ(ours->width, reference->width);
      test::Pnm peer;
      peer.width = reference->width;
      peer.height = reference->height;
      peer.channels = 3;
      for (std::uint32_t y = 0; y < peer.height; ++y) {
        peer.samples.insert(peer.samples.end(), reference->pixels.row(y),
                            reference->pixels.row(y) + peer.width * 3);
      }
      const test::Difference d = against(*ours, peer);
      EXPECT_LE(d.mean, 1.5) << wide << (working ? " through the working space" : "");
    }
  }
}

// ICC conversion against lcms's own jpgicc: a JPEG carrying a wide-gamut profile, converted to
// sRGB by the tool and by us.
TEST(PeerDecode, EmbeddedProfilesMatchJpgicc) {
  if (!test::have_tool("jpgicc") || !test::have_tool("cjpeg") || !test::have_tool("djpeg")) {
    GTEST_SKIP() << "liblcms2-utils or libjpeg-turbo-progs is not installed";
  }
  const std::vector<std::string> profiles = {
      "/usr/share/color/icc/colord/AdobeRGB1998.icc", "/usr/share/color/icc/colord/ProPhotoRGB.icc",
      "/usr/share/color/icc/colord/WideGamutRGB.icc", "/usr/share/color/icc/colord/ECI-RGBv2.icc",
      "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc"};
  int tested = 0;
  for (const std::string& profile : profiles) {
    if (!test::have_file(profile)) continue;
    test::TempDir dir;
    const std::string tagged = dir.file("tagged.jpg"), converted = dir.file("srgb.jpg");
    ASSERT_TRUE(test::run("djpeg " + quote(fixture("photo.jpg")) + " | cjpeg -quality 100 -icc " +
                          quote(profile) + " -outfile " + quote(tagged)));
    ASSERT_TRUE(test::run("jpgicc -q100 " + quote(tagged) + " " + quote(converted)));
    ASSERT_TRUE(
        test::run("djpeg -outfile " + quote(dir.file("srgb.ppm")) + " " + quote(converted)));
    auto peer = test::read_pnm(dir.file("srgb.ppm"));
    ASSERT_TRUE(peer);
    for (const bool working : {false, true}) {
      auto ours = working ? decode_working_srgb8(tagged) : decode_srgb8(tagged);
      ASSERT_TRUE(ours) << ours.error().message;
      const test::Difference d = against(*ours, *peer);
      // jpgicc re-encodes its output as a JPEG (quality 100): a level or two of noise.
      EXPECT_LE(d.mean, 1.5) << profile;
      EXPECT_LE(d.max, 12) << profile;
    }
    ++tested;
  }
  if (tested == 0) GTEST_SKIP() << "no ICC profiles are installed";
}

// 16-bit TIFF samples against the 16-bit PPM that JPEG XL's tools make of the same camera PNG.
TEST(PeerDecode, SixteenBitTiffKeepsEverySample) {
  if (!test::have_tool("cjxl") || !test::have_tool("djxl")) GTEST_SKIP() << "libjxl-tools missing";
  const std::string png =
      "/usr/share/libjxl-testdata/external/raw.pixls/DJI-FC6310-16bit_709_v4_krita.png";
  if (!test::have_file(png)) GTEST_SKIP() << "libjxl-testdata is not installed";
  test::TempDir dir;
  ASSERT_TRUE(test::run("cjxl --quiet -d 0 " + quote(png) + " " + quote(dir.file("c.jxl"))));
  ASSERT_TRUE(test::run("djxl " + quote(dir.file("c.jxl")) + " " + quote(dir.file("c.ppm")) +
                        " --bits_per_sample=16"));
  auto peer = test::read_pnm(dir.file("c.ppm"));
  ASSERT_TRUE(peer);
  for (const std::string& path : {fixture("camera16.tif"), png}) {
    auto raster = decode_raster(path, false, 0);
    ASSERT_TRUE(raster) << raster.error().message;
    ASSERT_EQ(raster->decoder->colour_type(), kRgb16);
    auto image = raster->decoder->read_image();
    ASSERT_TRUE(image);
    auto v = image->view<std::uint16_t>();
    int max = 0;
    for (std::uint32_t y = 0; y < image->height(); ++y) {
      for (std::uint32_t i = 0; i < image->width() * 3; ++i) {
        max = std::max(max,
                       std::abs(int(v.row(y)[i]) - int(peer->samples[y * image->width() * 3 + i])));
      }
    }
    EXPECT_EQ(max, 0) << path;
  }
}

// EXIF orientations 1 to 8: our upright pixels against jpegtran's lossless transforms.
TEST(PeerDecode, ExifOrientationsMatchJpegtran) {
  if (!test::have_tool("jpegtran") || !test::have_tool("djpeg")) GTEST_SKIP() << "jpegtran missing";
  const char* transforms[9] = {nullptr,          "",           "-flip horizontal", "-rotate 180",
                               "-flip vertical", "-transpose", "-rotate 90",       "-transverse",
                               "-rotate 270"};
  for (int o = 1; o <= 8; ++o) {
    test::TempDir dir;
    const std::string path = fixture("orientation_" + std::to_string(o) + ".jpg");
    ASSERT_TRUE(test::run("jpegtran -perfect " + std::string(transforms[o]) + " " +
                          quote(fixture("orientation_1.jpg")) + " | djpeg -outfile " +
                          quote(dir.file("upright.ppm"))));
    auto peer = test::read_pnm(dir.file("upright.ppm"));
    ASSERT_TRUE(peer);
    auto raster = decode_raster(path, false, 0);
    ASSERT_TRUE(raster);
    EXPECT_EQ(exif_from_orientation(raster->orientation), static_cast<std::uint32_t>(o));
    auto ours = raster_to_srgb8(std::move(*raster), path);
    ASSERT_TRUE(ours);
    const test::Difference d = against(*ours, *peer);
    // jpegtran turns the DCT blocks, we turn decoded pixels: the IDCT's and the chroma
    // upsampler's rounding differ by a few levels at most.
    EXPECT_LE(d.max, 3) << "orientation " << o;
    EXPECT_LE(d.mean, 0.5) << "orientation " << o;
  }
}

}  // namespace
}  // namespace trevanoke::decode
