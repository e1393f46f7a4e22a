// Watermarks: the coverage rasteriser's exact areas, text lines, alignment, cropping and shadow
// drawn with the DejaVu fonts of Debian's fonts-dejavu-core, the font table and family index over
// font folders laid out in a temporary tree, pictures made by netpbm, the layer's geometry and
// the blending into SDR and HDR images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "trevanoke/export/export_settings.h"
#include "trevanoke/export/system_fonts.h"
#include "trevanoke/export/tests/export_test_support.h"
#include "trevanoke/export/watermark_layer.h"

// fontconfig keeps allocations of its configuration for the life of the process (only FcFini
// frees them): the leak checker leaves them out.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace trevanoke::exports {
namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::run_tool;

const fs::path kFonts = "/usr/share/fonts/truetype/dejavu";
const fs::path kSans = kFonts / "DejaVuSans.ttf";

std::vector<float> coverage_of(CoverageBuffer& b) {
  std::vector<float> out;
  for (std::uint32_t y = 0; y < b.height; ++y) {
    float sum = 0;
    for (std::uint32_t x = 0; x < b.width; ++x) {
      sum += b.cell(x, y);
      out.push_back(std::min(std::fabs(sum), 1.0f));
    }
  }
  return out;
}

void rectangle(CoveragePen& pen, float x0, float y0, float x1, float y1, bool clockwise) {
  // Glyph coordinates are y-up; with the origin at (0, 0) the buffer's y is −y.
  pen.move_to(x0, -y0);
  if (clockwise) {
    pen.line_to(x1, -y0);
    pen.line_to(x1, -y1);
    pen.line_to(x0, -y1);
  } else {
    pen.line_to(x0, -y1);
    pen.line_to(x1, -y1);
    pen.line_to(x1, -y0);
  }
  pen.close();
}

TEST(GlyphCoverage, ExactAreasOfStraightAndCurvedOutlines) {
  for (const bool clockwise : {true, false}) {
    CoverageBuffer b(5, 5);
    CoveragePen pen(b, 0, 0);
    rectangle(pen, 1, 1, 3, 3, clockwise);
    const std::vector<float> c = coverage_of(b);
    for (std::uint32_t y = 0; y < 5; ++y)
      for (std::uint32_t x = 0; x < 5; ++x) {
        const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
        EXPECT_NEAR(c[y * 5 + x], inside ? 1.0f : 0.0f, 1e-6) << x << "," << y;
      }
  }
  CoverageBuffer half(3, 2);
  CoveragePen pen(half, 0, 0);
  rectangle(pen, 0.5f, 0, 1.5f, 1, true);
  const std::vector<float> c = coverage_of(half);
  EXPECT_NEAR(c[0], 0.5f, 1e-6);
  EXPECT_NEAR(c[1], 0.5f, 1e-6);
  EXPECT_NEAR(c[2], 0.0f, 1e-6);
  EXPECT_NEAR(c[3], 0.0f, 1e-6);  // row 1 untouched

  CoverageBuffer above(4, 4);
  draw_coverage_line(above, {1, -3}, {2, -1});
  EXPECT_EQ(std::count(above.cells.begin(), above.cells.end(), 0.0f),
            static_cast<long>(above.cells.size()));
  draw_coverage_line(above, {0, -2}, {4, 2});  // crosses y = 0 at x = 2
  for (std::uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(above.cell(x, 2), 0.0f);
    EXPECT_EQ(above.cell(x, 3), 0.0f);
  }
  float row0 = 0;
  for (std::uint32_t x = 0; x < 4; ++x) row0 += above.cell(x, 0);
  EXPECT_NEAR(row0, 1.0f, 1e-6);  // one row's height of signed coverage

  EXPECT_EQ(curve_segments(200), 10u);
  EXPECT_EQ(curve_segments(0), 1u);
  EXPECT_EQ(curve_segments(std::nanf("")), 1u);
  EXPECT_EQ(curve_segments(1e12f), 256u);
}

class WatermarkFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kSans)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    dir = fs::temp_directory_path() / ("trevanoke-watermark-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  WatermarkFont sans() {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    std::ifstream in(kSans, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    return WatermarkFont{std::nullopt, std::move(bytes), 0};
  }
  static RgbaImage text(const WatermarkFont& font, std::string_view words,
                        std::uint8_t align = kAlignLeft, WatermarkShadow shadow = {}) {
    constexpr float kRoom = std::numeric_limits<float>::max();
    auto image =
        render_watermark_text({font, words, 100.0f, align, {1, 1, 1}, shadow, kRoom, kRoom});
    EXPECT_TRUE(image);
    return image.value_or(RgbaImage{});
  }
  // The span of columns with a lit pixel in rows [y0, y1).
  static std::pair<int, int> lit_columns(const RgbaImage& im, std::uint32_t y0, std::uint32_t y1) {
    int lo = static_cast<int>(im.width), hi = -1;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < im.width; ++x)
        if (im.pixels[(std::size_t{y} * im.width + x) * 4 + 3] > 0) {
          lo = std::min(lo, static_cast<int>(x));
          hi = std::max(hi, static_cast<int>(x));
        }
    return {lo, hi};
  }
  fs::path dir;
};

TEST_F(WatermarkFonts, LinesAlignmentCropAndShadow) {
  const WatermarkFont font = sans();
  auto face = FontFace::open(font.bytes, 0);
  ASSERT_TRUE(face);
  ASSERT_TRUE(face->set_size(100));
  EXPECT_EQ(line_glyph_runs("A\n", *face).size(), 1u);
  const auto three = line_glyph_runs("A\n\nB", *face);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(three[1].empty());
  const auto two = line_glyph_runs("A\r\nB", *face);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1u);  // no glyph for the carriage return
  EXPECT_TRUE(line_glyph_runs("", *face).empty());

  // One pixel of border around the lit pixels, whatever the padding.
  const RgbaImage word = text(font, "Word");
  const auto [lo, hi] = lit_columns(word, 0, word.height);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, static_cast<int>(word.width) - 2);
  EXPECT_GT(word.width, 150u);
  EXPECT_LT(word.width, 300u);

  // A short line centred under a long one, or flush right.
  const RgbaImage centred = text(font, "WWWWWW\ni", kAlignCenter);
  const std::uint32_t half = centred.height / 2;
  const auto wide = lit_columns(centred, 0, half);
  const auto narrow = lit_columns(centred, half + 10, centred.height);
  EXPECT_NEAR((narrow.first + narrow.second) / 2.0, (wide.first + wide.second) / 2.0, 4.0);
  for (const std::uint8_t right : {std::uint8_t{2}, std::uint8_t{7}}) {
    const RgbaImage flush = text(font, "WWWWWW\ni", right);
    const auto end = lit_columns(flush, flush.height / 2 + 10, flush.height);
    EXPECT_GT(end.first, static_cast<int>(flush.width) * 3 / 4) << int(right);
  }

  // The default shadow lies below and to the right of the text, black under it.
  WatermarkShadow shadow;
  shadow.enabled = true;
  const RgbaImage shaded = text(font, "I", kAlignLeft, shadow);
  EXPECT_GT(shaded.width, text(font, "I").width);
  // Centroids of the black shadow and of the white text: the shadow's lies below and right.
  double sx = 0, sy = 0, sn = 0, tx = 0, ty = 0, tn = 0;
  for (std::uint32_t y = 0; y < shaded.height; ++y)
    for (std::uint32_t x = 0; x < shaded.width; ++x) {
      const float* p = &shaded.pixels[(std::size_t{y} * shaded.width + x) * 4];
      if (p[3] > 0.1f && p[0] < 0.01f) sx += x, sy += y, ++sn;
      if (p[3] > 0.9f && p[0] > 0.99f) tx += x, ty += y, ++tn;
    }
  ASSERT_GT(sn, 0);
  ASSERT_GT(tn, 0);
  EXPECT_GT(sx / sn, tx / tn + 1);
  EXPECT_GT(sy / sn, ty / tn + 1);

  // Characters the font lacks are dropped; alone they give a transparent canvas.
  const RgbaImage none = text(font, "\xe4\xb8\x80\xe4\xba\x8c");  // CJK, not in DejaVu Sans
  EXPECT_EQ(lit_columns(none, 0, none.height).second, -1);
  auto broken = WatermarkFont{std::nullopt, font.bytes, 3};  // a single font has only face 0
  EXPECT_FALSE(render_watermark_text({broken, "A", 100, 0, {1, 1, 1}, {}, 1e6f, 1e6f}));
}

// Our coverage of DejaVu Sans glyphs against FreeType's own anti-aliased rasteriser of the same
// unhinted outlines. Straight edges agree to a level; curves are cut into ceil(sqrt(L / 2))
// chords, whose sag stays under a third of a pixel at any size, so no pixel is off by more than
// that and the edges agree to a few levels on average.
TEST_F(WatermarkFonts, CoverageMatchesFreeTypesRasteriser) {
  const WatermarkFont font = sans();
  auto face = FontFace::open(font.bytes, 0);
  ASSERT_TRUE(face);
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face ft = nullptr;
  ASSERT_EQ(FT_New_Memory_Face(library, font.bytes->data(),
                               static_cast<FT_Long>(font.bytes->size()), 0, &ft),
            0);
  auto compare = [&](char32_t c, float size) {
    EXPECT_TRUE(face->set_size(size));
    EXPECT_EQ(FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72), 0);
    const std::uint32_t glyph = face->glyph_for(c);
    EXPECT_EQ(FT_Load_Glyph(ft, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    EXPECT_EQ(FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& bitmap = ft->glyph->bitmap;
    // Two pixels of margin: the rasteriser clamps to the buffer's last column, which the text
    // renderer's padding keeps glyphs away from.
    CoverageBuffer ours(bitmap.width + 4, bitmap.rows + 4);
    CoveragePen pen(ours, static_cast<float>(2 - ft->glyph->bitmap_left),
                    static_cast<float>(2 + ft->glyph->bitmap_top));
    EXPECT_TRUE(face->draw(glyph, pen));
    const std::vector<float> coverage = coverage_of(ours);
    std::vector<int> off;
    for (unsigned y = 0; y < bitmap.rows; ++y)
      for (unsigned x = 0; x < bitmap.width; ++x) {
        const int theirs = bitmap.buffer[y * bitmap.pitch + x];
        const auto mine =
            static_cast<int>(std::lround(coverage[(y + 2) * ours.width + x + 2] * 255));
        if (theirs != 0 && theirs != 255) off.push_back(std::abs(theirs - mine));
      }
    return off;
  };
  for (const float size : {24.0f, 80.0f}) {
    const std::vector<int> straight = compare(U'H', size);
    ASSERT_FALSE(straight.empty());
    EXPECT_LE(*std::max_element(straight.begin(), straight.end()), 1) << size << " px";
    double total = 0;
    std::size_t count = 0;
    int worst = 0;
    for (const char32_t c : {U'A', U'g', U'S', U'@', U'%'}) {
      for (const int o : compare(c, size)) {
        total += o;
        ++count;
        worst = std::max(worst, o);
      }
    }
    EXPECT_LE(worst, 85) << size << " px";  // a third of a pixel
    EXPECT_LT(total / count, 12.0) << size << " px";
  }
  FT_Done_Face(ft);
  FT_Done_FreeType(library);
}

TEST_F(WatermarkFonts, SystemStylesAndTheFamilyIndex) {
  int loads = 0;
  auto table = std::make_shared<WatermarkFontTable>(
      std::vector<fs::path>{}, SystemFontLoader([&](float weight) -> base::Result<SystemFontFile> {
        ++loads;
        return SystemFontFile{weight >= 700 ? kFonts / "DejaVuSans-Bold.ttf" : kSans, 0};
      }));
  auto bold = resolve_watermark_font(*table, "System", "Bold");
  ASSERT_TRUE(bold) << bold.error().message;
  EXPECT_EQ(bold->weight, 700.0f);
  ASSERT_TRUE(resolve_watermark_font(*table, "System", "Bold"));
  EXPECT_EQ(loads, 1) << "a resolved style is kept";
  EXPECT_EQ(resolve_watermark_font(*table, "System", "Semibold").error().message,
            "Unknown system font style");
  WatermarkFontTable none;
  EXPECT_EQ(resolve_watermark_font(none, "System", "Regular").error().message,
            "There is no system font for watermarks");
  WatermarkFontTable missing({}, SystemFontFile{dir / "gone.ttf", 0});
  EXPECT_TRUE(resolve_watermark_font(missing, "System", "Regular")
                  .error()
                  .message.starts_with("System watermark font not readable: "));
  std::ofstream(dir / "junk.ttf") << "not a font at all";
  WatermarkFontTable junk({}, SystemFontFile{dir / "junk.ttf", 0});
  EXPECT_TRUE(resolve_watermark_font(junk, "System", "Regular")
                  .error()
                  .message.starts_with("Font not readable: "));

  // Font folders: files by name, four levels deep at most, links to folders not followed,
  // extensions in any case.
  const fs::path a = dir / "a", b = dir / "b";
  fs::create_directories(a / "1" / "2" / "3" / "4" / "5");
  fs::create_directories(b);
  fs::copy_file(kSans, a / "z-sans.TTF");
  fs::copy_file(kFonts / "DejaVuSans-Bold.ttf", a / "1" / "2" / "3" / "4" / "bold.ttf");
  fs::copy_file(kFonts / "DejaVuSansMono.ttf", a / "1" / "2" / "3" / "4" / "5" / "mono.ttf");
  fs::copy_file(kSans, a / ".ttf");
  fs::copy_file(kSans, a / "sans.ttf.bak");
  fs::copy_file(kFonts / "DejaVuSerif.ttf", dir / "serif.ttf");
  fs::create_directory_symlink(dir, b / "link");
  std::ofstream(b / "broken.otf") << "junk";
  std::vector<fs::path> found;
  walk_font_folder(a, 0, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].filename(), "bold.ttf");  // "1" sorts before "z-sans.TTF"
  EXPECT_EQ(found[1].filename(), "z-sans.TTF");

  auto users =
      std::make_shared<WatermarkFontTable>(std::vector<fs::path>{a, b}, SystemFontFile{kSans, 0});
  const std::vector<FontFamilyEntry>& index = users->family_index();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].name, "System");
  ASSERT_EQ(index[0].styles.size(), 4u);
  EXPECT_EQ(index[1].name, "DejaVu Sans");
  ASSERT_EQ(index[1].styles.size(), 2u);
  EXPECT_EQ(index[1].styles[0].name, "Bold");
  EXPECT_EQ(index[1].styles[1].name, "Book");
  auto user = resolve_watermark_font(*users, "DejaVu Sans", "Book");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_FALSE(user->weight);
  EXPECT_EQ(resolve_watermark_font(*users, "DejaVu Sans", "Oblique").error().message,
            "Watermark font not found: DejaVu Sans Oblique");
  EXPECT_EQ(resolve_watermark_font(*users, "system", "Regular").error().message,
            "Watermark font not found: system Regular");
  // A listed font the reader refuses by the time it is used is refused with its file named.
  std::ofstream(a / "1" / "2" / "3" / "4" / "bold.ttf", std::ios::trunc) << "broken since";
  EXPECT_TRUE(resolve_watermark_font(*users, "DejaVu Sans", "Bold")
                  .error()
                  .message.starts_with("Watermark font not readable: DejaVu Sans Bold: Font not "
                                       "readable: " +
                                       (a / "1" / "2" / "3" / "4" / "bold.ttf").string() + ": "));

  // This system's fonts through fontconfig: the sans-serif face at the style's weight.
  auto system = system_watermark_fonts();
  auto regular = resolve_watermark_font(*system, "System", "Regular");
  ASSERT_TRUE(regular) << regular.error().message;
  auto heavy = resolve_watermark_font(*system, "System", "Bold");
  ASSERT_TRUE(heavy) << heavy.error().message;
  EXPECT_NE(*regular->bytes, *heavy->bytes) << "Bold is a face of its own";
  EXPECT_FALSE(fontconfig_font_folders().empty());
}

// A picture made by netpbm in the watermark folder's "images".
fs::path picture(const fs::path& folder, const std::string& name, const std::string& colour, int w,
                 int h) {
  fs::create_directories(folder / "images");
  const fs::path path = folder / "images" / name;
  const auto run = run_tool("ppmmake " + colour + " " + std::to_string(w) + " " +
                            std::to_string(h) + " | pnmtopng > " + quoted(path));
  EXPECT_EQ(run.status, 0) << run.output;
  return path;
}

TEST_F(WatermarkFonts, PicturesTheirGeometryAndTheirRefusals) {
  if (!testing::have_tool("pnmtopng")) GTEST_SKIP() << "netpbm is not installed";
  picture(dir, "wide.png", "rgb:ff/ff/ff", 1000, 500);
  picture(dir, "square.png", "rgb:ff/00/00", 300, 300);
  const WatermarkContext context{dir, std::make_shared<WatermarkFontTable>()};
  WatermarkSettings s;
  s.kind = 1;
  s.image_file = "wide.png";
  auto prepared = prepare_watermark(s, context);
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto layer = build_watermark_layer(*prepared, 6000, 4000);
  ASSERT_TRUE(layer);
  EXPECT_EQ(std::tuple(layer->width, layer->height, layer->x, layer->y),
            std::tuple(1200u, 600u, std::int64_t{120}, std::int64_t{3320}));
  prepared->settings.rotation = 5;  // one quarter turn
  layer = build_watermark_layer(*prepared, 6000, 4000);
  EXPECT_EQ(std::pair(layer->width, layer->height), std::pair(1200u, 2400u));

  s.image_file = "square.png";
  s.size_mode = WatermarkSizeMode::kFill;
  s.vertical_anchor = kAnchorCenter;
  prepared = prepare_watermark(s, context);
  ASSERT_TRUE(prepared);
  layer = build_watermark_layer(*prepared, 600, 400);  // the free box's width, overflowing
  EXPECT_EQ(std::tuple(layer->width, layer->height, layer->y),
            std::tuple(576u, 576u, std::int64_t{-88}));
  EXPECT_NEAR(layer->pixels[0], 1.0f, 1e-4);  // red, straight alpha after the resize
  EXPECT_NEAR(layer->pixels[3], 1.0f, 1e-4);

  struct Refusal {
    std::optional<std::string> file;
    bool folder;
    std::string message;
  };
  fs::create_directories(dir / "images" / "sub");
  std::ofstream(dir / "images" / "bad.png") << "\x89PNG\r\n\x1a\nnonsense";
  for (const Refusal& r : std::vector<Refusal>{
           {std::nullopt, true, "Watermark image not found: "},
           {"gone.png", true, "Watermark image not found: gone.png"},
           {"wide.png", false, "Watermark image not found: wide.png"},
           {"sub", true, "Watermark image not found: sub"},
       }) {
    s.image_file = r.file;
    auto refused = prepare_watermark(s, r.folder ? context : WatermarkContext{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, r.message);
  }
  s.image_file = "bad.png";
  EXPECT_TRUE(prepare_watermark(s, context)
                  .error()
                  .message.starts_with("Watermark image not readable: bad.png: "));
  // A picture over 40,000,000 pixels is refused from its header, before it is decoded.
  fs::create_directories(dir / "images");
  ASSERT_EQ(
      run_tool("pbmmake 8000 5001 | pnmtopng > " + quoted(dir / "images" / "huge.png")).status, 0);
  s.image_file = "huge.png";
  EXPECT_EQ(prepare_watermark(s, context).error().message,
            "Watermark image not readable: huge.png: The image is too large for a watermark "
            "(8000 × 5001)");
}

TEST_F(WatermarkFonts, BlendingInEveryOutputSpaceAndInTheHdrMaster) {
  if (!testing::have_tool("pnmtopng")) GTEST_SKIP() << "netpbm is not installed";
  picture(dir, "red.png", "rgb:ff/00/00", 4, 4);
  picture(dir, "white.png", "rgb:ff/ff/ff", 4, 4);
  WatermarkSettings s;
  s.kind = 1;
  s.size_mode = WatermarkSizeMode::kFit;
  s.margin_x = s.margin_y = 0;
  const WatermarkContext context{dir, {}};
  auto image = [](engine::OutputSpace space) {
    engine::Rendered r;
    r.samples = std::vector<engine::RgbF>(16, engine::RgbF{0.25f, 0.25f, 0.25f});
    r.width = r.height = 4;
    r.space = space;
    return r;
  };
  s.image_file = "red.png";
  auto red = prepare_watermark(s, context);
  ASSERT_TRUE(red);
  engine::Rendered adobe = image(engine::OutputSpace::kAdobeRgb);
  ASSERT_TRUE(apply_watermark_to_export_image(*red, adobe).value());
  const auto& px = std::get<std::vector<engine::RgbF>>(adobe.samples)[5];
  EXPECT_NEAR(px[0], 0.859f, 2e-3);
  EXPECT_NEAR(px[1], 0.0f, 1e-3);
  s.image_file = "white.png";
  auto white = prepare_watermark(s, context);
  ASSERT_TRUE(white);
  for (auto space : {engine::OutputSpace::kSrgb, engine::OutputSpace::kAdobeRgb,
                     engine::OutputSpace::kProPhoto}) {
    engine::Rendered im = image(space);
    ASSERT_TRUE(apply_watermark_to_export_image(*white, im).value());
    for (const float v : std::get<std::vector<engine::RgbF>>(im.samples)[0])
      EXPECT_NEAR(v, 1.0f, 1e-4);
  }
  // Opacity 0 draws a transparent layer: unchanged, and drawn.
  white->settings.opacity = 0;
  engine::Rendered kept = image(engine::OutputSpace::kSrgb);
  EXPECT_TRUE(apply_watermark_to_export_image(*white, kept).value());
  EXPECT_EQ(std::get<std::vector<engine::RgbF>>(kept.samples)[0][0], 0.25f);
  // HDR: linear 4.0 grey under white at half opacity.
  white->settings.opacity = 0.5f;
  std::vector<engine::RgbF> hdr(16, engine::RgbF{4, 4, 4});
  ASSERT_TRUE(apply_watermark_to_pixels(*white, hdr, 4, 4));
  for (const float v : hdr[0]) EXPECT_NEAR(v, 2.2075f, 2e-3);
  // 8-bit storage is refused; a text with nothing drawable leaves it alone without failing.
  engine::Rendered eight;
  eight.samples = std::vector<std::uint8_t>(48, 10);
  eight.width = eight.height = 4;
  EXPECT_EQ(apply_watermark_to_export_image(*white, eight).error().message, kWatermarkNeedsF32);
  PreparedWatermark nothing{WatermarkSettings{}, sans()};
  nothing.settings.text = "\xe4\xb8\x80";
  EXPECT_FALSE(apply_watermark_to_export_image(nothing, eight).value());
  EXPECT_FALSE(build_watermark_layer(nothing, 100, 100));
  // The default text watermark: "Copyright" 20 % of the width, bottom-left with 2 % margins.
  PreparedWatermark copyright{WatermarkSettings{}, sans()};
  auto layer = build_watermark_layer(copyright, 3000, 2000);
  ASSERT_TRUE(layer);
  EXPECT_NEAR(layer->width, 600, 4);
  EXPECT_EQ(layer->x, 60);
  EXPECT_NEAR(static_cast<double>(layer->y + layer->height), 1960, 1);
}

TEST(WatermarkChoice, TheCopyrightKeyAndItsNotes) {
  WatermarkSettings keyed;
  keyed.name = std::string(kSimpleCopyrightWatermark);
  keyed.color = {1, 0, 0};
  EXPECT_FALSE(choose_watermark(std::nullopt, "© Me").settings);
  const ChosenWatermark preset = choose_watermark(keyed, "© Me");
  ASSERT_TRUE(preset.settings);
  EXPECT_EQ(preset.settings->name, "Simple Copyright Watermark");
  EXPECT_EQ(preset.settings->text, "© Me");
  EXPECT_EQ(preset.settings->color, (std::array<float, 3>{1, 1, 1}));
  for (const std::optional<std::string>& notice :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const ChosenWatermark none = choose_watermark(keyed, notice);
    EXPECT_FALSE(none.settings);
    EXPECT_EQ(none.note, kNoCopyrightNote);
  }
  for (const char* name : {"<Simple-Copyright>", "<simple-copyright> "}) {
    WatermarkSettings other = keyed;
    other.name = name;
    EXPECT_EQ(choose_watermark(other, "© Me").settings->text, "Copyright") << name;
  }
}

}  // namespace
}  // namespace trevanoke::exports
