// The vector develop against process_pixel, bit for bit, on real photographs: the Canon EOS 30D
// raw of rawtran-doc developed and reduced, and a mate-backgrounds JPEG, each with recipes that
// turn on the stages the vector code evaluates itself (curves, Levels, the encodings, Oklab)
// and those it hands to the scalar code lane by lane (scene tone, mixer, Point Color, grading,
// Defringe, Refine Saturation), plus samples that reach the libm fallbacks (NaN, infinities,
// negatives, zeros, the float range's ends).
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/engine/develop/pixel_lanes.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/pixel/pixel_math.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/backgrounds/mate/nature/Dune.jpg";
constexpr std::uint32_t kSize = 240;

std::optional<base::Image3F> raw_photo() {
  if (!std::filesystem::exists(kRaw)) return std::nullopt;
  auto opened = decode::open_raw_photo(kRaw);
  if (!opened) return std::nullopt;
  if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
  auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  if (!developed) return std::nullopt;
  auto small = reduce_camera_image(developed->image.pixels.base_view(), kSize);
  if (!small) return std::nullopt;
  return std::move(*small);
}

std::optional<base::Image3F> jpeg_photo() {
  if (!std::filesystem::exists(kJpeg)) return std::nullopt;
  auto developed = decode::open_rendered_photo(kJpeg, nullptr);
  if (!developed) return std::nullopt;
  auto small = reduce_camera_image(developed->image.pixels.base_view(), kSize);
  if (!small) return std::nullopt;
  return std::move(*small);
}

model::Curve curve_of(std::initializer_list<model::CurvePoint> points) {
  model::Curve c;
  c.points = points;
  return c;
}

// An enhanced look: an sRGB-encoded hue, saturation and value table of uneven shifts (or none)
// and an S-shaped curve.
model::Enhanced enhanced_look(bool with_table) {
  model::Enhanced e;
  if (with_table) {
    model::Table t;
    t.dims = {6, 3, 4};
    t.srgb = true;
    for (std::uint32_t i = 0; i < 6 * 3 * 4; ++i) {
      const float f = static_cast<float>(i);
      t.data.push_back({std::sin(f) * 12.0f, 0.8f + 0.03f * static_cast<float>(i % 11),
                        0.9f + 0.02f * static_cast<float>(i % 7)});
    }
    e.table = std::move(t);
  }
  for (std::size_t i = 0; i < e.curve.size(); ++i) {
    const float x = static_cast<float>(i) / static_cast<float>(e.curve.size() - 1);
    e.curve[i] = x * x * (3.0f - 2.0f * x);
  }
  return e;
}

struct RecipeCase {
  const char* name;
  std::function<void(model::Recipe&, ProfileRenderSetup&)> set;
};

const std::vector<RecipeCase>& recipe_cases() {
  static const std::vector<RecipeCase> cases = {
      {"default", [](model::Recipe&, ProfileRenderSetup&) {}},
      {"tone sliders",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.exposure = 0.7f;
         r.contrast = 0.45f;
         r.highlights = -0.6f;
         r.shadows = 0.5f;
         r.whites = 0.3f;
         r.blacks = -0.25f;
         r.effects.dehaze = 0.2f;
       }},
      {"curves",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.curve = curve_of({{0, 0.05f}, {0.3f, 0.22f}, {0.7f, 0.8f}, {1, 0.95f}});
         r.effects.parametric = {0.3f, -0.2f, 0.1f, -0.4f};
         r.effects.channels[0] = curve_of({{0, 0}, {0.5f, 0.56f}, {1, 1}});
         r.effects.channels[2] = curve_of({{0, 0.04f}, {0.5f, 0.45f}, {1, 1}});
       }},
      {"refine saturation",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.curve = curve_of({{0, 0}, {0.25f, 0.15f}, {0.75f, 0.88f}, {1, 1}});
         r.curve_saturation = 0.4f;
       }},
      {"levels",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.black_point = 0.06f;
         r.white_point = 0.92f;
         r.midtone = 1.3f;
       }},
      {"colour",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.saturation = -0.3f;
         r.vibrance = 0.45f;
         r.hsl[0] = {0.2f, 0.3f, -0.1f};
         r.hsl[4] = {-0.1f, -0.4f, 0.2f};
       }},
      {"point colour shown",
       [](model::Recipe& r, ProfileRenderSetup&) {
         model::PointColor p;
         p.source = {0.6f, 0.4f, 0.5f};
         p.shift = {0.2f, 0.3f, -0.2f};
         p.range = 0.5f;
         p.hue_range = {0.2f, 0.4f, 0.6f, 0.8f};
         p.saturation_range = {0.1f, 0.3f, 0.8f, 1.0f};
         p.luminance_range = {0.1f, 0.2f, 0.8f, 0.9f};
         p.variance = 0.3f;
         p.visualize_range = true;
         r.point_colors.push_back(p);
       }},
      {"grading, calibration and tint",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.grading[0] = {0.6f, 0.3f, -0.1f};
         r.grading[2] = {0.1f, 0.2f, 0.1f};
         r.effects.global_grade = {0.3f, 0.1f, 0.0f};
         r.effects.calibration[0] = {0.1f, 0.2f};
         r.effects.calibration[2] = {-0.1f, 0.15f};
         r.effects.shadow_tint = 0.4f;
       }},
      {"defringe",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.effects.defringe = {0.6f, 0.4f};
       }},
      {"adobe rgb and a negative tint",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.effects.shadow_tint = -0.5f;
         r.exposure = -0.8f;
       }},
      {"no profile", [](model::Recipe& r, ProfileRenderSetup&) { r.profile = nullptr; }},
      {"no profile, saturation and vibrance",
       [](model::Recipe& r, ProfileRenderSetup&) {
         r.profile = nullptr;
         r.saturation = 0.35f;
         r.vibrance = -0.2f;
       }},
      {"uneven profile tone curve",
       [](model::Recipe& r, ProfileRenderSetup&) {
         auto profile = std::make_shared<model::CameraProfile>(*r.profile);
         profile->tone = {{0.0f, 0.0f},  {0.05f, 0.02f}, {0.1f, 0.1f},  {0.4f, 0.55f},
                          {0.41f, 0.6f}, {0.9f, 0.97f},  {0.9f, 0.98f}, {1.0f, 1.0f}};
         r.profile = profile;
         r.saturation = -0.6f;
       }},
      {"profile exposure and camera clip",
       [](model::Recipe& r, ProfileRenderSetup& s) {
         auto profile = std::make_shared<model::CameraProfile>(*r.profile);
         profile->exposure = 0.35f;
         r.profile = profile;
         s.camera_clip = {0.8f, 0.9f, 0.7f};
       }},
      {"enhanced profile",
       [](model::Recipe& r, ProfileRenderSetup&) {
         auto profile = std::make_shared<model::CameraProfile>(*r.profile);
         profile->enhanced = enhanced_look(true);
         r.profile = profile;
         r.saturation = 0.3f;
         r.vibrance = 0.4f;
       }},
      {"enhanced curve alone",
       [](model::Recipe& r, ProfileRenderSetup&) {
         auto profile = std::make_shared<model::CameraProfile>(*r.profile);
         profile->enhanced = enhanced_look(false);
         r.profile = profile;
       }},
      {"gamut clip of the profile's matrix",
       [](model::Recipe& r, ProfileRenderSetup& s) {
         auto profile = std::make_shared<model::CameraProfile>(*r.profile);
         profile->enhanced = enhanced_look(true);
         r.profile = profile;
         s.open_gamut = 1;
         s.camera = {1.7f, -0.5f, -0.2f, -0.3f, 1.5f, -0.2f, 0.05f, -0.6f, 1.55f};
       }},
  };
  return cases;
}

// The default recipe's profile (the ACR 3 default tone curve) with the case's changes.
model::Recipe recipe_of(const RecipeCase& rc, ProfileRenderSetup& setup) {
  model::Recipe recipe;
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  rc.set(recipe, setup);
  return recipe;
}

ToneRequest request_of(base::Image3F image) {
  const auto w = static_cast<std::uint32_t>(image.width());
  const auto h = static_cast<std::uint32_t>(image.height());
  auto photo = std::make_shared<TonePhoto>();
  photo->crop = {w, h, w, h, 0, 0, 0, 0};
  photo->developed_width = w;
  photo->developed_height = h;
  photo->pixels = std::make_shared<const base::Image3F>(std::move(image));
  ToneRequest request;
  request.photo = photo;
  return request;
}

// Samples that reach the edges of the scalar code: special values and extremes.
std::vector<float> edge_samples() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {0.0f,  -0.0f, nan,     inf,   -inf,   -0.5f,   1e-30f,
                                     1e-7f, 2.0f,  3.4e38f, 1e-3f, 0.018f, 0.0031f, 65.0f};
  std::vector<float> out;
  for (const float a : values)
    for (const float b : {0.0f, 0.2f, nan, 1.5f}) out.insert(out.end(), {a, 0.3f, b, b, a, 0.4f});
  return out;
}

// The masks' summed adjustments of the masked comparison: each sets what reaches a stage of its
// own (white balance, exposure and colour, Contrast, the scene tone's Shadows, Whites and Blacks,
// Dehaze, Hue and Saturation), one sets nothing, one is NaN.
std::vector<LocalVector> mask_cases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto of = [](std::initializer_list<std::pair<int, float>> values) {
    LocalVector l{};
    for (const auto& [k, v] : values) l[k] = v;
    return l;
  };
  return {
      of({}),
      of({{L_EXPOSURE, 0.6f}, {L_COLOR, 0.2f}, {L_COLOR + 1, -0.1f}, {L_COLOR + 2, 0.05f}}),
      of({{L_TEMPERATURE, 0.4f}, {L_TINT, -0.3f}}),
      of({{L_CONTRAST, 0.5f}, {L_EXPOSURE, -0.3f}}),
      of({{L_SHADOWS, 0.4f}, {L_WHITES, -0.3f}, {L_BLACKS, 0.2f}}),
      of({{L_DEHAZE, 0.5f}}),
      of({{L_HUE, 30.0f}, {L_SATURATION, -0.4f}}),
      of({{L_EXPOSURE, nan}, {L_CONTRAST, nan}, {L_WHITES, nan}}),
  };
}

// Pixel i's adjustment: the cases in runs of three pixels (so one vector group mixes them), each
// at a weight of 0, 1/4 .. 1.
std::vector<LocalVector> locals_for(std::size_t count) {
  const std::vector<LocalVector> cases = mask_cases();
  std::vector<LocalVector> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const LocalVector& c = cases[(i / 3) % cases.size()];
    const float w = static_cast<float>(i % 5) / 4.0f;
    for (int k = 0; k < LOCAL_LEN; ++k) out[i][k] = c[k] * w;
  }
  return out;
}

void compare_on(std::vector<std::pair<const char*, base::Image3F>>& photos);

// Each instruction set this processor has, the widest first, then the scalar code.
std::vector<std::int64_t> instruction_sets() {
  std::vector<std::int64_t> targets;
  for (const std::int64_t t : {HWY_AVX3, HWY_AVX2, HWY_SSE4}) {
    if ((hwy::SupportedTargets() & t) != 0) targets.push_back(t);
  }
  targets.push_back(HWY_SCALAR | HWY_EMU128);
  return targets;
}

TEST(PixelLanes, BitIdenticalToTheScalarDevelopOnRealPhotos) {
  std::vector<std::pair<const char*, base::Image3F>> photos;
  if (auto p = raw_photo()) photos.emplace_back("IMG_5952.CR2", std::move(*p));
  if (auto p = jpeg_photo()) photos.emplace_back("Dune.jpg", std::move(*p));
  if (photos.empty()) GTEST_SKIP() << "neither rawtran-doc nor mate-backgrounds is installed";
  for (const std::int64_t target : instruction_sets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::printf("vector develop: %zu lanes\n", pixel_lanes());
    compare_on(photos);
  }
  hwy::SetSupportedTargetsForTest(0);
}

void compare_on(std::vector<std::pair<const char*, base::Image3F>>& photos) {
  for (auto& [name, original] : photos) {
    // The pixels interleaved, with the edge samples after them.
    std::vector<float> samples, positions;
    for (std::size_t y = 0; y < original.height(); ++y) {
      for (std::size_t x = 0; x < original.width(); ++x) {
        for (int c = 0; c < 3; ++c) samples.push_back(original.row(c, y)[x]);
        positions.insert(positions.end(), {static_cast<float>(x), static_cast<float>(y)});
      }
    }
    for (const float v : edge_samples()) samples.push_back(v);
    while (positions.size() / 2 < samples.size() / 3) positions.insert(positions.end(), {5, 7});
    const ToneRequest request = request_of(original.copy().value());
    const std::size_t count = samples.size() / 3;
    const std::vector<LocalVector> locals = locals_for(count);

    for (const RecipeCase& rc : recipe_cases()) {
      for (const std::uint8_t space : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
        ProfileRenderSetup setup;
        const model::Recipe recipe = recipe_of(rc, setup);
        PixelStages stages = tone_stage(request, recipe, setup, false, nullptr);
        stages.output_space = space;
        PixelContext ctx{recipe, stages, setup};
        ctx.wb_slopes = {0.3f, -0.1f, -0.4f, 0.1f, -0.2f, 0.15f};
        // Passes: as it is, then (in one output space) masked, and with the DefaultRender tap
        // of the measurement renders.
        for (int pass = 0; pass < (space == 0 ? 3 : 1); ++pass) {
          const bool masked = pass == 1;
          stages.tap = pass == 2 ? PixelTap::kDefaultRender : PixelTap::kFinished;
          const LocalVector* l = masked ? locals.data() : nullptr;
          // In pieces of 61 pixels, so that most end in a part group; where the render keeps
          // its scene-stage results, also developed again from those, and (unmasked) from the
          // profile finish's results kept beside them or made from the kept scene stage.
          const auto develop = [&](std::vector<float>& into, StagedPixels staged) {
            into.assign(samples.size(), 0.0f);
            for (std::size_t at = 0; at < count; at += 61) {
              const std::size_t n = std::min<std::size_t>(61, count - at);
              const auto shift = [&](auto* p) { return p != nullptr ? p + 3 * at : nullptr; };
              process_pixels(ctx, samples.data() + 3 * at, positions.data() + 2 * at,
                             into.data() + 3 * at, n, l != nullptr ? l + at : nullptr,
                             {shift(staged.in), shift(staged.out), shift(staged.profiled_in),
                              shift(staged.profiled_out)});
            }
          };
          std::vector<std::pair<const char*, std::vector<float>>> outputs(1);
          outputs[0].first = "";
          develop(outputs[0].second, {});
          if (keeps_scene_stage(ctx) && space == 0) {
            std::vector<float> staged(samples.size());
            outputs.emplace_back(", keeping the scene stage", std::vector<float>());
            develop(outputs.back().second, {nullptr, staged.data()});
            outputs.emplace_back(", from the kept scene stage", std::vector<float>());
            develop(outputs.back().second, {staged.data(), nullptr});
            if (!masked) {
              std::vector<float> profiled(samples.size()), from_staged(samples.size());
              outputs.emplace_back(", keeping both stages", std::vector<float>());
              develop(outputs.back().second, {nullptr, staged.data(), nullptr, profiled.data()});
              outputs.emplace_back(", from the kept profile finish", std::vector<float>());
              develop(outputs.back().second, {nullptr, nullptr, profiled.data(), nullptr});
              outputs.emplace_back(", keeping the profile finish from the kept scene stage",
                                   std::vector<float>());
              develop(outputs.back().second, {staged.data(), nullptr, nullptr, from_staged.data()});
              outputs.emplace_back(", from that profile finish", std::vector<float>());
              develop(outputs.back().second, {nullptr, nullptr, from_staged.data(), nullptr});
            }
          }
          for (const auto& [how, vector_out] : outputs) {
            std::size_t differing = 0, first = count;
            for (std::size_t i = 0; i < count; ++i) {
              const Vec3 s = {samples[3 * i], samples[3 * i + 1], samples[3 * i + 2]};
              const Vec3 v = process_pixel(s, ctx, positions[2 * i], positions[2 * i + 1],
                                           masked ? &locals[i] : nullptr);
              if (std::memcmp(v.data(), vector_out.data() + 3 * i, sizeof(v)) != 0) {
                if (differing++ == 0) first = i;
              }
            }
            EXPECT_EQ(differing, 0u)
                << name << ", " << rc.name << (masked ? ", masked" : "")
                << (pass == 2 ? ", DefaultRender" : "") << how << ", output space " << int{space}
                << ": first at pixel " << first << " of " << count;
          }
        }
      }
    }
  }
}

// A vector function gives the scalar one's bits for every value on each instruction set.
template <typename Lanes, typename Scalar>
void expect_lanes_equal(const std::vector<float>& values, Lanes lanes, Scalar scalar,
                        const char* name) {
  for (const std::int64_t target : instruction_sets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<float> out(values.size());
    lanes(values.data(), out.data(), values.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float want = scalar(values[i]);
      if (std::memcmp(&want, &out[i], sizeof(float)) != 0 && differing++ < 3) {
        ADD_FAILURE() << name << "(" << values[i] << "): " << out[i] << ", not " << want << " ("
                      << pixel_lanes() << " lanes)";
      }
    }
    EXPECT_EQ(differing, 0u);
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The vector log2 of the scene tone gives std::log2's result for every kind of float on each
// instruction set: a sweep of positive normal floats (a stride prime to the mantissa's table
// intervals), both ends of the range, subnormals, zeros, negatives, infinities and NaN.
TEST(PixelLanes, VectorLog2IsTheLibrarys) {
  std::vector<float> values;
  for (std::uint64_t bits = 0x00800000u; bits < 0x7f800000u; bits += 2039) {
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v :
       {1.0f, 2.0f, 0.5f, 1e-45f, 1e-40f, 1.1754942e-38f, 1.1754944e-38f, 3.4028235e38f, 0.0f,
        -0.0f, -1.0f, -1e-40f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
    values.push_back(v);
  }
  expect_lanes_equal(
      values, log2_lanes, [](float v) { return std::log2(v); }, "log2");
}

// The vector cube root of the Oklab conversion gives cube_root's result on each instruction set:
// a sweep of floats of both signs (a stride prime to the mantissa's bits, so every binade and
// the bit patterns of its start's three remainders are met), subnormals, both ends of the range,
// zeros, infinities and NaN.
TEST(PixelLanes, VectorCubeRootIsTheScalarOne) {
  std::vector<float> values;
  for (std::uint64_t bits = 0; bits < 0x7f800000u; bits += 1021) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    values.insert(values.end(), {v, -v});
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {1.0f, 8.0f, 27.0f, 0.125f, 1e-45f, 1.1754942e-38f, 3.4028235e38f, 0.0f,
                        -0.0f, -1.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
    values.push_back(v);
  }
  expect_lanes_equal(values, cube_root_lanes, cube_root, "cube_root");
}

// The recipes above reach the stages they are meant to, so the comparison covers them.
TEST(PixelLanes, TheRecipesReachTheirStages) {
  base::Image3F tiny = base::Image3F::create(16, 16).value();
  for (int c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 16; ++y)
      for (std::size_t x = 0; x < 16; ++x) tiny.row(c, y)[x] = 0.01f * (x + y + c + 1);
  const ToneRequest request = request_of(std::move(tiny));
  std::map<std::string, PixelStages> by_name;
  for (const RecipeCase& rc : recipe_cases()) {
    ProfileRenderSetup setup;
    const model::Recipe recipe = recipe_of(rc, setup);
    by_name.emplace(rc.name, tone_stage(request, recipe, setup, false, nullptr));
  }
  EXPECT_TRUE(by_name["curves"].master && by_name["curves"].parametric &&
              by_name["curves"].channels[0]);
  EXPECT_TRUE(by_name["tone sliders"].contrast_table);
  EXPECT_TRUE(by_name["colour"].mixer);
  EXPECT_FALSE(by_name["point colour shown"].point_swatches.empty());
  EXPECT_TRUE(by_name["grading, calibration and tint"].grade);
  EXPECT_NE(by_name["grading, calibration and tint"].shadow_tint, 0.0f);
  EXPECT_TRUE(by_name["defringe"].adjust);
  EXPECT_TRUE(by_name["default"].scene_render);
  // Shadows and Highlights build a local tone map, whose Clarity reads a masked luminance.
  EXPECT_TRUE(by_name["tone sliders"].local_tone_map);
}

}  // namespace
}  // namespace trevanoke::engine
