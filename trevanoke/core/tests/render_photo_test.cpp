// The render driver's photo of a facade decode, on real files: the Canon EOS 30D raw of
// rawtran-doc decoded at full and reduced size, and a JPEG of libjxl-testdata.
#include "trevanoke/core/render_photo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::core {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
// A real CRW, made into a file whose gains cannot be known (see no_gains_copy).
constexpr const char* kCrw = "../shared/rawsamples/Canon_EOS-D30.CRW";
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

std::shared_ptr<const DecodedPhoto> decoded(const char* path, bool full_quality) {
  auto opened = open_photo(context(), path);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().alternate());
  if (!opened) return nullptr;
  auto photo = decode_photo(**opened, full_quality, true);
  EXPECT_TRUE(photo) << (photo ? "" : photo.error().alternate());
  return photo ? *photo : nullptr;
}

const float* first_pixel_of(const decode::DevelopedPhoto& d) {
  return d.image.pixels.base_view().row(0, 0);
}

TEST(RenderPhotoOf, RawAtFullAndReducedSize) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full quality" : "reduced");
    const auto photo = decoded(kRaw, full);
    ASSERT_NE(photo, nullptr);
    auto made = render_photo_of(*photo);
    ASSERT_TRUE(made) << made.error().alternate();
    const decode::PhotoDescription& d = photo->photo->description;
    const engine::TonePhoto& tone = *made->tone;

    // The decode's own pixels, not a copy, kept alive by the render photo.
    EXPECT_EQ(tone.pixels->row(0, 0), first_pixel_of(*photo->photo));
    EXPECT_EQ(made->developed, photo->photo);
    const auto w = static_cast<uint32_t>(photo->photo->image.pixels.width());
    const auto h = static_cast<uint32_t>(photo->photo->image.pixels.height());
    EXPECT_EQ(tone.width(), w);
    EXPECT_EQ(tone.height(), h);
    EXPECT_EQ(tone.developed_width, w);
    EXPECT_EQ(tone.developed_height, h);
    // The default crop stands in the full-size grid; a reduced decode scales below 1.
    EXPECT_EQ(tone.crop.full_width, d.image_size.width);
    EXPECT_EQ(tone.crop.full_height, d.image_size.height);
    EXPECT_EQ(tone.crop.crop_width, d.default_crop.width);
    EXPECT_EQ(tone.crop.crop_x, d.default_crop.left);
    if (full) {
      EXPECT_EQ(made->pixel_scale(), 1.0f);
    } else {
      EXPECT_NEAR(made->pixel_scale(), 0.5f, 0.01f);
    }
    EXPECT_EQ(tone.orientation, d.orientation);
    EXPECT_FALSE(tone.rendered);
    EXPECT_FALSE(made->xtrans);
    EXPECT_EQ(made->coverage, nullptr);

    // The camera matrix keeps white white and is the camera's, not the sRGB fallback.
    const engine::Vec3 white = engine::mul(tone.camera, engine::Vec3{1.0f, 1.0f, 1.0f});
    for (float v : white) EXPECT_NEAR(v, 1.0f, 1e-4f);
    EXPECT_NE(tone.camera, engine::kRgbToPro);

    ASSERT_NE(made->facts, nullptr);
    const model::PhotoDetails& f = *made->facts;
    EXPECT_EQ(f.make, "Canon");
    EXPECT_FALSE(f.rendered);
    EXPECT_EQ(f.full_size, (std::array{d.image_size.width, d.image_size.height}));
    EXPECT_EQ(f.image_size, (std::array{w, h}));
    EXPECT_EQ(f.orientation, tone.orientation);
    EXPECT_GT(f.color.as_shot[0], 1.0f);  // a daylight raw: red gain above green
  }
}

TEST(RenderPhotoOf, RenderedPhotoIsUprightLinearProPhoto) {
  if (!std::filesystem::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
  const auto photo = decoded(kJpeg, false);
  ASSERT_NE(photo, nullptr);
  auto made = render_photo_of(*photo);
  ASSERT_TRUE(made) << made.error().alternate();
  const engine::TonePhoto& tone = *made->tone;
  EXPECT_TRUE(tone.rendered);
  EXPECT_TRUE(made->facts->rendered);
  EXPECT_EQ(tone.camera, colour::kIdentity3);
  EXPECT_EQ(tone.orientation, 1u);
  EXPECT_EQ(made->pixel_scale(), 1.0f);
  EXPECT_EQ(tone.crop.full_width, tone.width());
}

TEST(RenderPhotoOf, ADecodeWithoutPixelsFails) {
  DecodedPhoto empty;
  EXPECT_EQ(render_photo_of(empty).error().display(), "The photo has no pixels");
  DecodedPhoto zero;
  zero.photo = std::make_shared<decode::DevelopedPhoto>();
  EXPECT_FALSE(render_photo_of(zero));
}

// A DNG's transparency mask becomes the render's coverage, cell for cell; the X-Trans flag is
// the description's.
TEST(RenderPhotoOf, TransparencyMaskAndXTrans) {
  auto developed = std::make_shared<decode::DevelopedPhoto>();
  developed->image.pixels = decode::PixelStore(base::Image3F::create(8, 6).value());
  developed->description.xtrans = true;
  auto mask = decode::Gray8Image::create(4, 3).value();
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 4; ++x) mask.row(y)[x] = static_cast<uint8_t>(x < 2 ? 0 : 255);
  developed->description.dng_secondary_image =
      std::make_shared<const decode::Gray8Image>(std::move(mask));
  DecodedPhoto photo;
  photo.photo = developed;
  auto made = render_photo_of(photo);
  ASSERT_TRUE(made) << made.error().alternate();
  EXPECT_TRUE(made->xtrans);
  ASSERT_NE(made->coverage, nullptr);
  EXPECT_EQ(made->coverage->width, 4u);
  EXPECT_EQ(made->coverage->height, 3u);
  EXPECT_EQ(made->coverage->cells,
            (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}));
  EXPECT_EQ(made->sampling().coverage, made->coverage.get());
}

// Facts of a description whose size is missing or smaller than the pixels fall back to the
// pixels' size; a rendered photo is upright whatever its EXIF orientation said.
TEST(RenderFactsOf, SizesAndOrientation) {
  decode::PhotoDescription d;
  d.orientation = 6;
  d.default_crop = {90, 60, 5, 4};
  d.image_size = {100, 80};
  model::PhotoDetails f = render_facts_of(d, {50, 40});
  EXPECT_EQ(f.full_size, (std::array<uint32_t, 2>{100, 80}));
  EXPECT_EQ(f.image_size, (std::array<uint32_t, 2>{50, 40}));
  EXPECT_EQ(f.crop_size, (std::array<uint32_t, 2>{90, 60}));
  EXPECT_EQ(f.crop_origin, (std::array<uint32_t, 2>{5, 4}));
  EXPECT_EQ(f.orientation, 6u);
  d.image_size = {};
  EXPECT_EQ(render_facts_of(d, {50, 40}).full_size, (std::array<uint32_t, 2>{50, 40}));
  d.image_size = {20, 10};
  EXPECT_EQ(render_facts_of(d, {50, 40}).full_size, (std::array<uint32_t, 2>{50, 40}));
  // A raw's stored aspect crop is the frame its camera corrected for; a rendered photo has none.
  d.aspect_crop = std::array<float, 4>{0.0f, 0.125f, 1.0f, 0.875f};
  EXPECT_EQ(render_facts_of(d, {50, 40}).correction_frame, d.aspect_crop);
  d.rendered = true;
  EXPECT_EQ(render_facts_of(d, {50, 40}).orientation, 1u);
  EXPECT_TRUE(render_facts_of(d, {50, 40}).rendered);
  EXPECT_FALSE(render_facts_of(d, {50, 40}).correction_frame);
}

// A recipe without a camera profile renders a raw through the default tone curve alone and a
// rendered photo through the "Embedded" profile its default recipe carries; a recipe's own
// profile is kept.
TEST(RecipeForRender, AProfileOnlyWhereThereIsNone) {
  for (const bool rendered : {false, true}) {
    SCOPED_TRACE(rendered ? "rendered" : "raw");
    auto developed = std::make_shared<decode::DevelopedPhoto>();
    developed->description.rendered = rendered;
    developed->image.pixels = decode::PixelStore(base::Image3F::create(8, 6).value());
    DecodedPhoto photo;
    photo.photo = developed;
    model::Recipe recipe = model::default_recipe();
    recipe.wb = {2.0f, 1.0f, 1.5f};
    const model::Recipe r = recipe_for_render(photo, recipe);
    ASSERT_NE(r.profile, nullptr);
    EXPECT_TRUE(model::validate_camera_profile(*r.profile));
    EXPECT_FALSE(r.profile->color1);  // the photo's own camera matrix stands
    if (rendered) {
      EXPECT_EQ(r.profile->name, "Embedded");
    } else {
      EXPECT_EQ(r.profile->tone, model::default_tone_curve());
    }
    EXPECT_EQ(r.wb, recipe.wb);
    auto own = std::make_shared<model::CameraProfile>(*r.profile);
    own->name = "Own";
    recipe.profile = own;
    EXPECT_EQ(recipe_for_render(photo, recipe).profile, own);
  }
}

// A copy of the EOS D30 file without its as-shot levels (word 36 of its colour record, at
// 0x36be6a, cleared) and named as a body that has no colour matrix, so neither an as-shot nor a
// daylight balance is known: it develops with unit gains.
std::string no_gains_copy() {
  std::ifstream in(kCrw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string names("Canon\0Canon EOS Q30\0", 20);
  std::copy(names.begin(), names.end(), bytes.begin() + 0x36bc5a);
  std::fill_n(bytes.begin() + 0x36be6a + 72, 8, '\0');
  const auto path = std::filesystem::temp_directory_path() /
                    ("trevanoke-no-gains-" + std::to_string(::getpid()) + ".crw");
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// A raw developed with unit gains is balanced by the grey world: without it the render has the
// unbalanced sensor's cast.
TEST(RecipeForRender, UnitGainsAreBalancedByTheGreyWorld) {
  if (!std::filesystem::exists(kCrw)) GTEST_SKIP() << "the raw samples are not there";
  const std::string copy = no_gains_copy();
  const auto photo = decoded(copy.c_str(), false);
  std::filesystem::remove(copy);
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(photo->neutral_gains_missing);
  auto unbalanced = std::make_shared<DecodedPhoto>(*photo);
  unbalanced->neutral_gains_missing = false;
  const model::Recipe recipe = model::default_recipe();
  const auto means = [&](const DecodedPhoto& p) {
    auto frame = render_view(*context(), p, recipe, ViewLongEdge{200});
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().alternate());
    std::array<double, 3> m{};
    if (!frame) return m;
    const auto& s = std::get<FloatRgbPixels>(frame->pixels).samples;
    for (std::size_t i = 0; i < s.size(); ++i) m[i % 3] += s[i] / (s.size() / 3.0);
    return m;
  };
  const auto cast = means(*unbalanced);
  EXPECT_LT(cast[2], 0.5 * cast[1]);  // a yellow-green: little blue
  const auto balanced = means(*photo);
  EXPECT_NEAR(balanced[0], balanced[1], 0.15 * balanced[1]);
  EXPECT_GT(balanced[2], 0.7 * balanced[1]);
}

}  // namespace
}  // namespace trevanoke::core
