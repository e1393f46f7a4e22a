// Gain-map exports: the gain computation's edges, and JPEG and JPEG XL files that the decoders
// open and our own gain-map reader turns back into the HDR master.
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/decode/raster/gain_map.h"
#include "trevanoke/export/export_writer.h"
#include "trevanoke/export/tests/export_test_support.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::exports {
namespace {

using testing::decode_to_ppm;
using testing::quoted;
using testing::run_tool;

// Covers the cases where the plain formula would give an unusable range: equal renditions, a
// headroom below 1, and a master brighter than the base at every pixel.
TEST(GainMap, ComputationEdges) {
  const std::vector<engine::RgbF> grey(10, engine::RgbF{0.2f, 0.2f, 0.2f});
  auto same = compute_gain_map(grey, grey, 0.5f);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->params.gain_map_min, 0.0f);
  // Equal renditions give a gain of 0 everywhere. The maximum is still held at 1/256 above the
  // minimum, so that scaling a gain to a byte never divides by zero.
  EXPECT_EQ(same->params.gain_map_max, 1.0f / 256);
  EXPECT_EQ(same->params.hdr_capacity_max, 0.0f);  // headroom below 1
  EXPECT_EQ(same->bytes, std::vector<uint8_t>(10, 0));

  std::vector<engine::RgbF> brighter(10, engine::RgbF{0.8f, 0.8f, 0.8f});
  brighter[3] = {1.6f, 1.6f, 1.6f};
  auto up = compute_gain_map(grey, brighter, 4.0f);
  ASSERT_TRUE(up);
  // The smallest gain here is log2(0.8156 / 0.2156), about 1.92, yet the minimum stays at 0.
  EXPECT_EQ(up->params.gain_map_min, 0.0f);  // never above 0
  // Gain is the log2 ratio with 1/64 added to both sides. Pixel 3 gives log2(1.6156 / 0.2156),
  // about 2.91, which is above the capacity: the headroom does not cap the gain.
  EXPECT_NEAR(up->params.gain_map_max, std::log2((1.6f + 1 / 64.f) / (0.2f + 1 / 64.f)), 1e-5);
  // The capacity is log2 of the headroom, so 4 becomes 2.
  EXPECT_EQ(up->params.hdr_capacity_max, 2.0f);
  EXPECT_EQ(up->bytes[3], 255);

  EXPECT_EQ(compute_gain_map(grey, {}, 1).error().message, "Gain map renditions differ in size");
  // Two empty renditions agree in size but are refused as well, since there is no pixel to compute
  // from.
  EXPECT_EQ(compute_gain_map({}, {}, 1).error().message, "Gain map renditions differ in size");

  engine::Rendered eight = testing::gradient_image(4, 4);
  const std::vector<engine::RgbF> master(16);
  EXPECT_EQ(gain_map_base_pixels(std::move(eight), {master, 4, 4, 2}).error().message,
            "ExportImage is not stored as f32 pixels; request ExportFormat::F32");
  // Converted to f32 so that it gets past the pixel format check and is refused for its colour
  // space.
  engine::Rendered adobe = testing::gradient_image(4, 4, engine::OutputSpace::kAdobeRgb)
                               .into_format(engine::ExportFormat::kF32);
  EXPECT_EQ(gain_map_base_pixels(std::move(adobe), {master, 4, 4, 2}).error().message,
            "A gain map's base is the master's size, in sRGB");
}

// The sRGB transfer function from encoded to linear: a straight line up to 0.04045, a power curve
// above it.
float srgb_decode(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// A base and a master that is the base, brightened from 1x at the left to 4x at the right, in
// ProPhoto primaries.
struct Scene {
  engine::Rendered base;
  // Row by row in the base's pixel order; the width and height are passed along separately.
  std::vector<engine::RgbF> master;
  std::vector<engine::RgbF> expected;  // the master in linear sRGB
};

// Builds a base and a master whose true gain is known at each column, so the test can compare the
// result with exact values instead of with another run of the writer. The width must be at least
// 2, because the ramp divides by w - 1.
Scene make_scene(uint32_t w, uint32_t h) {
  Scene s;
  // The samples must be f32: std::get below throws for any other pixel type, and
  // gain_map_base_pixels refuses them.
  s.base = testing::gradient_image(w, h).into_format(engine::ExportFormat::kF32);
  // Linear sRGB to ProPhoto: the inverse of the writer's matrix.
  const double m[3][3] = {{2.0343993, -0.7274499, -0.3067906},
                          {-0.22880775, 1.2317016, -0.002916783},
                          {-0.008567696, -0.15324983, 1.1615777}};
  // The determinant, expanded along the first row.
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  double inv[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The cyclic indices yield each cofactor with its sign already right, and using c for the
      // rows supplies the transpose. For r = 0, c = 1 the numerator is m[2][1] * m[0][2] - m[2][2]
      // * m[0][1], which is the negated minor.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  const auto& px = std::get<std::vector<engine::RgbF>>(s.base.samples);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const engine::RgbF& p = px[std::size_t{y} * w + x];
      // With w = 64 the factor is 1 at x = 0, 2 at x = 21 and 4 at x = 63. The peak equals the
      // headroom of 4 that the tests pass with the master.
      const float k = 1.0f + 3.0f * static_cast<float>(x) / static_cast<float>(w - 1);
      engine::RgbF lin, pro;
      // The gain is applied to linear light, so the encoded sample is decoded before it is
      // multiplied.
      for (int c = 0; c < 3; ++c) lin[c] = srgb_decode(p[c]) * k;
      for (int r = 0; r < 3; ++r)
        pro[r] = static_cast<float>(inv[r][0] * lin[0] + inv[r][1] * lin[1] + inv[r][2] * lin[2]);
      s.expected.push_back(lin);
      s.master.push_back(pro);
    }
  return s;
}

// Our reader's HDR rendition of a written file, its base as PPM from `base_command`.
std::optional<base::Image3F> read_back(const std::filesystem::path& file,
                                       const std::string& base_command, uint32_t w, uint32_t h,
                                       decode::GainMapCodec codec) {
  // Locates and decodes the map with our reader, but takes the base from an outside decoder, so
  // the base image is checked independently of our own code. Any failing step, a map in another
  // codec or a base of another size returns nullopt.
  const std::string bytes = testing::read_file(file);
  const base::ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto located = decode::read_gain_map(view, w, h);
  if (!located || !*located || (*located)->codec != codec) return std::nullopt;
  auto map = decode::decode_gain_map(**located, view, 0);
  if (!map) return std::nullopt;
  auto ppm = decode_to_ppm(base_command);
  if (!ppm || ppm->width != w || ppm->height != h) return std::nullopt;
  auto image = base::Image3F::create(w, h);
  if (!image) return std::nullopt;
  // The samples are scaled by the PPM's own maxval and made linear, the form in which the gain is
  // applied.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        image->plane(c)(x, y) =
            srgb_decode(static_cast<float>(ppm->samples[(std::size_t{y} * w + x) * 3 + c]) /
                        static_cast<float>(ppm->maxval));
  auto hdr = decode::apply_gain_map(*image, *map, (*located)->metadata, nullptr);
  if (!hdr) return std::nullopt;
  return std::move(*hdr);
}

// Writes the scene in each format, rebuilds the HDR rendition from the file and compares its
// luminance with the known master. The upper-case .JXL name also shows that the format is chosen
// without regard to case.
TEST(GainMap, ExportsReadBackToTheMaster) {
  const uint32_t w = 64, h = 48;
  testing::ScratchDir dir("gain-map");
  const struct {
    const char* name;
    std::string decoder;
    bool lossy;
    decode::GainMapCodec codec;
    double base_error;  // log2 units
  } cases[] = {{"hdr.jpg", "djpeg -ppm", true, decode::GainMapCodec::kJpeg, 0.05},
               {"hdr.JXL", "", false, decode::GainMapCodec::kJpegXl, 0.01},
               {"lossy.jxl", "", true, decode::GainMapCodec::kJpegXl, 0.05}};
  for (const auto& c : cases) {
    // The scene is made anew for each case because its base is moved away on the next line;
    // expected stays intact for the comparison.
    Scene s = make_scene(w, h);
    auto exported = gain_map_base_pixels(std::move(s.base), {s.master, w, h, 4.0f});
    ASSERT_TRUE(exported) << exported.error().message;
    // The 1/64 offsets keep the maximum just below 2: for a base luminance of about 0.93 at the 4x
    // edge, (3.71 + 0.016) / (0.93 + 0.016) is about 3.95, whose log2 is 1.98.
    EXPECT_NEAR(exported->params.gain_map_max, 1.981977, 1e-4);  // about log2(4)
    ExportLimits limits;
    limits.quality = 100;
    limits.jpeg_xl_lossy = c.lossy;
    ExportMetadata metadata;
    metadata.xmp = interop::wrap_xmp_packet(
        "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmp:Rating=\"4\"/>\n");
    const auto out = dir / c.name;
    auto r = export_photo(out, dir / "s.cr2", ExportPayload(std::move(*exported)), {}, limits,
                          metadata, true);
    ASSERT_TRUE(r) << r.error().message;
    std::string base_command = c.decoder + (" " + quoted(out));
    // The JPEG XL base goes through a PPM file first, so the command that read_back runs only has
    // to print it.
    if (c.codec == decode::GainMapCodec::kJpegXl) {
      ASSERT_EQ(run_tool("djxl --bits_per_sample=8 " + quoted(out) + " " + quoted(dir / "base.ppm"))
                    .status,
                0);
      base_command = "cat " + quoted(dir / "base.ppm");
    }
    const std::optional<base::Image3F> hdr = read_back(out, base_command, w, h, c.codec);
    ASSERT_TRUE(hdr) << c.name;
    // The map carries the luminance ratio: the rendition's luminance (with the 1/64 offsets) is
    // the master's within one 8-bit step of the map, plus the base's own coding error.
    const double step = 1.981977 / 255;
    double worst = 0;
    // Rec. 709 luminance plus the map's offset. The offset keeps the logarithm finite at black and
    // stops tiny errors in dark pixels from counting as large ratios.
    const auto y_of = [](float r, float g, float b) {
      return 0.2126 * r + 0.7152 * g + 0.0722 * b + 1.0 / 64;
    };
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const engine::RgbF& want = s.expected[std::size_t{y} * w + x];
        const double got = y_of(hdr->plane(0)(x, y), hdr->plane(1)(x, y), hdr->plane(2)(x, y));
        // The absolute log2 ratio treats too bright and too dark alike, and one bad pixel is
        // enough to fail.
        worst = std::max(worst, std::fabs(std::log2(got / y_of(want[0], want[1], want[2]))));
      }
    // One step is 1.981977 / 255, about 0.0078, so the limit is about 0.058 for the lossy files
    // and 0.018 for the lossless one.
    EXPECT_LT(worst, step + c.base_error) << c.name;
    EXPECT_TRUE(dir.partial_files().empty());
  }
  // exiftool sees the Multi-Picture index and the primary's gain-map version.
  if (testing::have_tool("exiftool")) {
    const auto tags = run_tool(
        "exiftool -q -s -n -MPF:NumberOfImages -XMP-hdrgm:Version "
        "-XMP-xmp:Rating " +
        quoted(dir / "hdr.jpg"));
    EXPECT_NE(tags.output.find("NumberOfImages                  : 2"), std::string::npos)
        << tags.output;
    EXPECT_NE(tags.output.find("Version                         : 1.0"), std::string::npos);
    // The rating came in with the caller's packet, so it shows that adding the gain-map properties
    // kept what was there.
    EXPECT_NE(tags.output.find("Rating                          : 4"), std::string::npos);
  }
}

TEST(GainMap, SizeLimitAndRefusals) {
  const uint32_t w = 48, h = 32;
  testing::ScratchDir dir("gain-map-limits");
  // Each export consumes its payload, so every call builds a new one from the same scene.
  const auto exported = [&] {
    Scene s = make_scene(w, h);
    return *gain_map_base_pixels(std::move(s.base), {s.master, w, h, 4.0f});
  };
  ExportLimits limits;
  limits.size_limit_enabled = true;
  limits.size_limit_bytes = 100;  // below any quality's file
  auto small = export_photo(dir / "small.jpg", dir / "s.cr2", exported(), {}, limits, {}, true);
  ASSERT_TRUE(small) << small.error().message;
  // A limit that cannot be met is not an error: the file is still written, and the result carries
  // the flag.
  EXPECT_TRUE(small->over_size_limit);
  // The reported size is that of the whole file, gain map included.
  EXPECT_EQ(small->bytes_written, std::filesystem::file_size(dir / "small.jpg"));
  const GainMapExport one = exported();
  JpegParts parts = prepare_jpeg_parts(one.base, {}, {}, std::nullopt);
  EXPECT_GT(small->bytes_written, 100u);

  // Twice the size of the quality 50 file, so at least that quality is certain to fit and the
  // search must end within the limit.
  limits.size_limit_bytes = 2 * write_gain_map_jpeg(one, parts, std::nullopt, 50)->size();
  auto fits = export_photo(dir / "fits.jpg", dir / "s.cr2", exported(), {}, limits, {}, true);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->over_size_limit);
  EXPECT_LE(std::filesystem::file_size(dir / "fits.jpg"), limits.size_limit_bytes);

  ExportLimits plain;
  auto png = export_photo(dir / "x.png", dir / "s.cr2", exported(), {}, plain, {}, true);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message,
            "A gain-map export is a JPEG or JPEG XL: name it .jpg, .jpeg or .jxl");
  // A map one element short passes the name check and fails only in the JPEG XL writer, which must
  // then leave neither a partial nor a finished file.
  GainMapExport wrong = exported();
  wrong.gain_map.pop_back();
  auto jxl = export_photo(dir / "x.jxl", dir / "s.cr2", std::move(wrong), {}, plain, {}, true);
  ASSERT_FALSE(jxl);
  EXPECT_EQ(jxl.error().message, "JPEG XL gain map has the wrong size");
  EXPECT_TRUE(dir.partial_files().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "x.jxl"));
}

}  // namespace
}  // namespace trevanoke::exports
