// The develop program against the CPU's per-pixel develop on real photographs: the Canon EOS 30D
// raw of rawtran-doc and a mate-backgrounds JPEG, with RawTherapee's DCP profile of the EOS 20D
// (hue maps, look table, tone curve) and the default tone-curve profile, over recipes that
// between them switch on every variant the program compiles. Runs on lavapipe (the test allows
// a CPU adapter itself); without a Vulkan device it says it skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/present_hdr.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/masks/mask_weights.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/pixel/pixel_param_slots.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/dcp.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

// These files come from installed packages and may be absent. Without the raw or the DCP the tests
// skip; without the JPEG just the cases that ask for it are passed over.
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";
constexpr const char* kDcp = "/usr/share/rawtherapee/dcpprofiles/Canon EOS 20D.dcp";
// Bounds the work of each case: a region has at most 80 by 80 pixels, or 19200 values. A 3:2
// picture of 80 by 53 has 12720, so a limit of 0.1% of the values allows about a dozen outliers.
constexpr std::size_t kLongEdge = 80;

// The static keeps the outcome of the one opening for the whole process, a failed one included, so
// a machine without a device is asked once and later tests skip at once.
std::optional<gpu::Device> test_device() {
  static const base::Result<gpu::Device> device = gpu::testing::open_test_device("Develop tests");
  if (!device) return std::nullopt;
  return *device;
}

// Declares the variable in the caller's scope and, through GTEST_SKIP, returns from the enclosing
// function. It therefore has to stand directly in a test body, and as it expands to two statements
// it cannot be the body of an unbraced if.
#define REQUIRE_DEVICE(name)                       \
  std::optional<gpu::Device> name = test_device(); \
  if (!name) GTEST_SKIP() << "no Vulkan device on this machine"

// A photo reduced to a long edge of kLongEdge, as the tone stage reads it.
template <class View>
SharedPhoto tone_photo(const View& full) {
  // The width and height are read here because `small` is moved into the shared image further down
  // and must not be asked for its size after that. A failed reduction is not handled: value() is
  // called on the result directly.
  base::Image3F small = reduce_camera_image(full, kLongEdge).value();
  const auto w = static_cast<std::uint32_t>(small.width());
  const auto h = static_cast<std::uint32_t>(small.height());
  auto p = std::make_shared<TonePhoto>();
  p->crop = {w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  p->pixels = std::make_shared<const base::Image3F>(std::move(small));
  return p;
}

// Opened, developed and reduced once per process; each later call returns the same shared photo. A
// missing file or a failed step leaves the static null for good, which is why a test checks
// raw_photo() before it calls develop_both, where the pointer is dereferenced.
SharedPhoto raw_photo() {
  static const SharedPhoto photo = []() -> SharedPhoto {
    if (!std::filesystem::exists(kRaw)) return nullptr;
    auto opened = decode::open_raw_photo(kRaw);
    if (!opened) return nullptr;
    // Written as a negated comparison so that a NaN gain falls back to {1, 1, 1} as zero and
    // negative ones do: with NaN the inner test is false as well.
    if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
    auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
    if (!developed) return nullptr;
    return tone_photo(developed->image.pixels.base_view());
  }();
  return photo;
}

SharedPhoto jpeg_photo() {
  static const SharedPhoto photo = []() -> SharedPhoto {
    if (!std::filesystem::exists(kJpeg)) return nullptr;
    auto opened = decode::open_photo_file(kJpeg, decode::PhotoOpenServices{}, nullptr);
    if (!opened) return nullptr;
    // std::get expects the opener to have produced a DevelopedPhoto; another alternative of the
    // variant would throw here instead of giving a null photo.
    auto p = tone_photo(std::get<decode::DevelopedPhoto>(opened->photo).image.pixels.base_view());
    // Writing through the cast is allowed because tone_photo created the object as a non-const
    // TonePhoto. It happens before the pointer reaches the static, so no caller can see the photo
    // without its rendered flag.
    std::const_pointer_cast<TonePhoto>(p)->rendered = true;
    return p;
  }();
  return photo;
}

std::shared_ptr<const model::CameraProfile> dcp_profile() {
  static const std::shared_ptr<const model::CameraProfile> profile =
      []() -> std::shared_ptr<const model::CameraProfile> {
    std::ifstream in(kDcp, std::ios::binary);
    if (!in) return nullptr;
    // istreambuf_iterator reads the bytes as they are, without skipping whitespace as a formatted
    // read would, and the empty braces stand for the end-of-stream iterator, so the vector holds
    // the whole file.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto p = model::camera_profile_from_dcp(bytes);
    if (!p) return nullptr;
    return std::make_shared<const model::CameraProfile>(std::move(*p));
  }();
  return profile;
}

// The DCP as an HDR profile (DNG 1.7 dynamic range "high"): its look table reads
// overrange-encoded channels and its tone curve runs on them. With `cube_hue_map` its hue map is
// its three-dimensional look table, so the hue map is overrange-encoded too.
std::shared_ptr<const model::CameraProfile> hdr_dcp_profile(bool cube_hue_map) {
  // Both versions are built on the first call and kept: index 0 has the DCP's own hue maps, index
  // 1 the look table in their place. Without the DCP both entries stay null.
  static const auto profiles = [] {
    std::array<std::shared_ptr<const model::CameraProfile>, 2> out;
    const std::shared_ptr<const model::CameraProfile> dcp = dcp_profile();
    if (!dcp) return out;
    for (const bool cube : {false, true}) {
      // A deep enough copy is needed here: dcp_profile() hands the same object to the ordinary
      // cases, and it has to keep its standard dynamic range.
      auto p = std::make_shared<model::CameraProfile>(*dcp);
      p->dynamic_range = model::ProfileDynamicRange::kHigh;
      if (cube) {
        // The look table becomes the first hue map and the second is dropped, so that the profile
        // is left with this one hue map.
        p->hue1 = p->look;
        p->hue2.reset();
      }
      out[cube ? 1 : 0] = p;
    }
    return out;
  }();
  return profiles[cube_hue_map ? 1 : 0];
}

// Everything but the tone curve keeps its default, so the cases with `dcp` false run without the
// DCP's hue maps and look table. Unlike dcp_profile() this needs no file and is never null.
std::shared_ptr<const model::CameraProfile> tone_curve_profile() {
  static const auto profile = [] {
    auto p = std::make_shared<model::CameraProfile>();
    p->tone = model::default_tone_curve();
    return std::shared_ptr<const model::CameraProfile>(p);
  }();
  return profile;
}

// Two masks over the region: a left-to-right ramp and a top-to-bottom one.
struct Masks {
  // One entry for each mask, in the order of the weights within a pixel in `bytes`: entry 0 is the
  // left-to-right ramp, entry 1 the top-to-bottom one.
  std::vector<LocalVector> adjustments;
  // Two weights a pixel, interleaved: the weight of mask k at pixel i is bytes[2 * i + k], where 0
  // is no effect and 255 the full one.
  std::vector<std::uint8_t> bytes;
  // develop_both gives the same six numbers to the CPU's context and to the device's parameters,
  // so the comparison holds for whatever values stand here as long as both sides get them.
  std::array<float, 6> wb_slopes{0.21f, 0.0f, -0.34f, -0.05f, 0.11f, -0.05f};
};
Masks ramp_masks(std::uint32_t w, std::uint32_t h) {
  Masks m;
  LocalVector a{}, b{};
  // The vectors start at zero, so what is not set here is left alone by the mask. Exposure is the
  // one setting both masks change, with opposite signs (0.6 and -0.3), so that pixels under both
  // ramps test how the two are combined.
  a[L_EXPOSURE] = 0.6f;
  a[L_TEMPERATURE] = 0.4f;
  a[L_CONTRAST] = 0.5f;
  a[L_SHADOWS] = 0.3f;
  a[L_COLOR + 0] = 0.2f;
  a[L_DEHAZE] = 0.3f;
  b[L_TINT] = -0.3f;
  b[L_HUE] = 25.0f;
  b[L_SATURATION] = -0.4f;
  b[L_EXPOSURE] = -0.3f;
  b[L_WHITES] = 0.35f;
  b[L_BLACKS] = -0.45f;
  m.adjustments = {a, b};
  m.bytes.resize(2 * std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      // With w = 80 the weights run from 0 in column 0 over 129 in column 40 to 255 in column 79.
      // The max keeps a region one pixel wide from dividing by zero.
      m.bytes[2 * i] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      // The top third has a weight of exactly 0, so there the first mask acts alone. With h = 53
      // rows 0 to 16 give 0, row 17 jumps to 17 * 255 / 52 = 83 and row 52 reaches 255. Since
      // column 0 has no weight from the first mask, the picture holds pixels under no mask, under
      // either one and under both.
      m.bytes[2 * i + 1] = static_cast<std::uint8_t>(y < h / 3 ? 0 : y * 255 / std::max(h - 1, 1u));
    }
  }
  return m;
}

// One row of the case tables. The rows fill the fields by position, so a new field belongs at the
// end with a default; put anywhere else it would shift the values of the existing rows, and a bool
// or a number could land in the wrong field without an error.
struct Case {
  const char* name;
  // Null leaves the recipe at its defaults, apart from what develop_both sets itself.
  std::function<void(model::Recipe&)> edit;
  // Chooses between the DCP and the tone-curve profile, and has no effect when `profile` is set.
  bool dcp = true;
  bool masks = false;
  // The output space: the cases use 0 for sRGB, 1 for Adobe RGB and 2 for ProPhoto. develop_both
  // gives it to the stages, the parameters and the variant flags, which have to agree.
  std::uint8_t space = 0;
  bool jpeg = false;
  // The variant flags this case must switch on, checked so no case silently stops testing one.
  std::function<bool(const DevelopVariant&, const PixelParams&)> exercises;
  // A change of the stages the tone stage built, for what no recipe field reaches directly.
  std::function<void(PixelStages&)> stages_edit = nullptr;
  // A change of the two ramp masks.
  std::function<void(Masks&)> masks_edit = nullptr;
  // The tone stage's mask flag: a visible mask changes Shadows or Highlights.
  bool mask_flag = false;
  // An HDR master: the recipe renders with HDR on through the HDR parameters.
  bool hdr = false;
  // The camera profile, when neither the DCP nor the tone-curve profile.
  std::function<std::shared_ptr<const model::CameraProfile>()> profile = nullptr;
};

// A look's 3D RGB table in sRGB primaries and gamma: the identity cube with a warm twist.
std::shared_ptr<const model::RgbTable> warm_rgb_table() {
  auto t = std::make_shared<model::RgbTable>();
  t->three_d = true;
  t->divisions = 5;
  t->gamma = 1;
  t->to_table = t->from_table = colour::kIdentity3;
  // Red is the outermost loop and blue the fastest, so entry (r, g, b) of the 125 lies at index 25
  // * r + 5 * g + b. Another nesting would swap the channels of the look.
  for (std::uint32_t r = 0; r < 5; ++r) {
    for (std::uint32_t g = 0; g < 5; ++g) {
      for (std::uint32_t b = 0; b < 5; ++b) {
        const float x = r / 4.0f, y = g / 4.0f, z = b / 4.0f;
        // Red is raised and blue lowered: mid grey {0.5, 0.5, 0.5} becomes {0.56, 0.4875, 0.45}.
        // The green factor depends on red, so the table cannot be replaced by three separate
        // curves. White would reach a red of 1.1, which the min holds to 1.
        t->data.push_back({std::min(1.0f, x * 1.08f + 0.02f), y * (0.95f + 0.05f * x), z * 0.9f});
      }
    }
  }
  return t;
}

// A recipe mask that changes Clarity, so that the tone stage builds what masks of Clarity read
// (the pixel masks of the cases are the ramps; this one only sets the tone stage's flag).
model::MaskGroup clarity_mask_group() {
  model::MaskGroup g;
  model::MaskComponent c;
  c.shape = model::MaskShape::Radial{{0.5f, 0.5f}, {0.25f, 0.1f}, 30.0f, 0.5f};
  g.components.push_back(std::move(c));
  g.adjust.clarity = 0.5f;
  return g;
}

struct Region {
  std::shared_ptr<std::vector<float>> samples, positions;
  std::uint32_t width = 0, height = 0;
  // The view shares ownership of the samples but reads both vectors through references taken here,
  // so the Region should outlive it. region_of must have filled the region first: a default one
  // holds null pointers, which this would dereference.
  CpuRegion view() const { return {samples, *samples, *positions, width, height}; }
};
// Builds the input both develops read: the planar photo as three interleaved floats a pixel, and
// beside it an x, y position for each pixel. In a picture 80 wide, pixel (2, 1) has index 82, with
// its samples at 246 to 248 and its position at 164 and 165.
Region region_of(const TonePhoto& photo) {
  Region r;
  r.width = static_cast<std::uint32_t>(photo.pixels->width());
  r.height = static_cast<std::uint32_t>(photo.pixels->height());
  r.samples = std::make_shared<std::vector<float>>();
  r.positions = std::make_shared<std::vector<float>>();
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      for (int c = 0; c < 3; ++c) r.samples->push_back(photo.pixels->row(c, y)[x]);
      // A border column lies outside the photo.
      r.positions->push_back(x == 0 ? NAN : static_cast<float>(x));
      r.positions->push_back(static_cast<float>(y));
    }
  }
  return r;
}

// Relative errors are taken against max(|cpu|, 1/64): near black the scene curve's black point
// subtracts nearly equal values and magnifies the last bits of any float evaluation (the
// device's exp2, log2 and pow are not libm's), so the darkest values are held to an absolute
// bound of 5e-5 (an eightieth of a code value) instead.
struct Comparison {
  float worst_relative = 0.0f;
  float worst_absolute = 0.0f;
  // An index into the flat value arrays, three to a pixel, so value i belongs to pixel i / 3 and
  // channel i % 3.
  std::size_t worst_at = 0;
  int worst_code = 0;     // in 8-bit code values
  double over_one = 0.0;  // share of values more than 1 code value apart
};
// `gpu` must hold at least as many values as `cpu`, whose size drives the loop.
Comparison compare(std::span<const float> cpu, std::span<const float> gpu) {
  Comparison c;
  std::size_t over = 0;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    const float d = std::fabs(gpu[i] - cpu[i]);
    c.worst_absolute = std::max(c.worst_absolute, d);
    // The floor of 1/64 in the divisor keeps tiny values from dominating: a difference of 5e-5 at
    // 0.001 counts as 0.0032 and not as 0.05.
    const float rel = d / std::max(std::fabs(cpu[i]), 1.0f / 64.0f);
    if (rel > c.worst_relative) {
      c.worst_relative = rel;
      c.worst_at = i;
    }
    // Both values are rounded before they are subtracted, so two nearly equal ones can land a
    // whole code apart: 100.49 and 100.51 become 100 and 101. That is why a difference of one code
    // is not counted as an outlier below.
    const int code = std::abs(static_cast<int>(std::lround(gpu[i] * 255.0f)) -
                              static_cast<int>(std::lround(cpu[i] * 255.0f)));
    c.worst_code = std::max(c.worst_code, code);
    if (code > 1) ++over;
  }
  // The max gives an empty input a share of 0 instead of a division by zero.
  c.over_one =
      static_cast<double>(over) / static_cast<double>(std::max<std::size_t>(cpu.size(), 1));
  return c;
}

// The result of develop_both, filled as far as it got. `params` is empty when the parameters could
// not be assembled; `declined` holds the reason when the device program does not take the case;
// `gpu` is empty in both of these situations and also when the device's develop failed. Tests
// therefore check params, declined and gpu in that order before they read the pixels.
struct Developed {
  model::Recipe recipe;
  Region region;
  std::optional<PixelParams> params;
  std::vector<float> cpu;
  std::optional<std::vector<float>> gpu;
  DevelopVariant variant;
  std::optional<std::string> declined;
};

// Develops one region twice from the same recipe, stages and masks: pixel by pixel on the CPU into
// `cpu`, then with the device program into `gpu`. Whatever a case changes has to be in place
// before the two paths part, or they would be given different work. The photo must exist, which
// the tests check beforehand.
Developed develop_both(GpuContext& context, const Case& c) {
  Developed out;
  const SharedPhoto photo = c.jpeg ? jpeg_photo() : raw_photo();
  model::Recipe recipe;
  // A case's own profile wins over the `dcp` flag. The profile is set before the edit runs,
  // because the edit may still change any field of the recipe.
  recipe.profile = c.profile ? c.profile() : c.dcp ? dcp_profile() : tone_curve_profile();
  // Also set before the edit, so that a case can ask for sharpening, as hdr_present_case does.
  recipe.sharpening = 0.0f;
  if (c.edit) c.edit(recipe);
  // Set after the edit, so that the case's flag alone decides whether this is an HDR master.
  recipe.hdr.enabled = c.hdr;
  ToneRequest request;
  request.photo = photo;
  // The setup and the stages are computed from the finished recipe; an edit made to the recipe
  // after this point would not reach them.
  const ProfileRenderSetup setup = profile_render_setup(*photo, recipe);
  PixelStages stages = tone_stage(request, recipe, setup, c.mask_flag, nullptr);
  stages.output_space = c.space;
  // Runs before the parameters are assembled from the stages and before the CPU's context is made
  // from them, so that a table put in here reaches both paths.
  if (c.stages_edit) c.stages_edit(stages);
  std::optional<PixelParams> params = c.hdr ? hdr_pixel_params(recipe, stages, setup)
                                            : assemble_pixel_params(recipe, stages, setup);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the early return leaves `params` empty for the caller's own ASSERT.
  EXPECT_TRUE(params.has_value());
  if (!params) return out;
  params->render_space = c.space;

  const Region region = region_of(*photo);
  Masks masks = c.masks ? ramp_masks(region.width, region.height) : Masks{};
  if (c.masks_edit) c.masks_edit(masks);
  PixelContext ctx{recipe, stages, setup};
  RowsEnvironment env;
  env.samples = *region.samples;
  env.positions = *region.positions;
  // The environment keeps a pointer to the local context. The white balance slopes written to ctx
  // further down are therefore seen by process_rows_worker, and ctx has to live until that call
  // returns.
  env.context = &ctx;
  // The masks go to both paths from the same object: as a view of the bytes for the CPU, packed
  // for the device. Without masks neither gets any, and the empty Masks passes no adjustments to
  // the check for a refusal.
  if (c.masks) {
    ctx.wb_slopes = masks.wb_slopes;
    env.masks = masks::MaskWeightsView{masks.bytes, masks.adjustments};
    attach_develop_masks(*params, pack_mask_weights(2, masks.bytes), masks.adjustments,
                         masks.wb_slopes);
  }
  out.recipe = recipe;
  out.region = region;
  out.cpu.resize(3 * std::size_t{region.width} * region.height);
  // The CPU's result is complete before the device program is asked whether it takes the case, so
  // `cpu` is filled even for a case that is declined.
  process_rows_worker(env, out.cpu, 0);

  // The flags are derived from the parameters, so this comes after the masks have been attached;
  // earlier, a case that checks v.masks would not see them.
  develop_variant_flags(out.variant, *params, c.space);
  out.params = params;
  out.declined = develop_program_declines(stages, *params, masks.adjustments);
  if (out.declined) return out;
  out.gpu = develop_region_on_gpu(context, region.view(), *params, nullptr);
  return out;
}

// A negative entry marks a part that is absent, while 0 counts as present. NaN fails the
// comparison too and reads as absent.
bool slot_present(const PixelParams& p, const slot::Range& r, std::size_t i = 0) {
  return p.at(r, i) >= 0.0f;
}

// The cases of the ordinary, not HDR, develop. A row's predicate looks at the variant flags and
// parameter slots its edit is meant to switch on; a row with a null predicate is just compared.
const std::vector<Case>& photo_cases() {
  // Point curve, parametric curve, one channel curve and levels together. The HDR case of levels
  // and curves repeats these numbers in its own edit, so a change here does not reach it.
  const auto curve = [](model::Recipe& r) {
    r.curve.points = {{0.0f, 0.0f}, {0.3f, 0.24f}, {0.7f, 0.78f}, {1.0f, 1.0f}};
    r.curve_saturation = 0.6f;
    r.effects.parametric = {0.2f, -0.1f, 0.1f, -0.2f};
    r.effects.channels[0].points = {{0.0f, 0.0f}, {0.5f, 0.56f}, {1.0f, 1.0f}};
    r.black_point = 0.03f;
    r.white_point = 0.95f;
    r.midtone = 1.15f;
  };
  static const std::vector<Case> cases = {
      {"default, sRGB", nullptr, true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         // The default case also checks what must be off: a recipe with nothing set may not switch
         // on masks or curves, while the DCP's hue map has to be there.
         return !v.masks && !v.curves && slot_present(p, slot::HUE);
       }},
      {"default tone-curve profile", nullptr, false, false, 0, false, nullptr},
      {"exposure, contrast, whites, blacks",
       [](model::Recipe& r) {
         r.exposure = 0.6f;
         r.contrast = 0.4f;
         r.whites = 0.3f;
         r.blacks = -0.25f;
       },
       true, false, 0, false, nullptr},
      {"negative whites, positive blacks",
       [](model::Recipe& r) {
         r.whites = -0.6f;
         r.blacks = 0.4f;
       },
       true, false, 0, false, nullptr},
      {"levels and curves", curve, true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.curves; }},
      {"vibrance, saturation and colour mixer",
       [](model::Recipe& r) {
         r.vibrance = 0.5f;
         r.saturation = 0.3f;
         r.hsl[2] = {0.2f, -0.5f, 0.3f};
       },
       true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.color && v.raw_vibrance && slot_present(p, slot::MIXER);
       }},
      {"masks", nullptr, true, true, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.masks; }},
      {"point colour, grading and defringe",
       [](model::Recipe& r) {
         model::PointColor p;
         p.source = {0.6f, 0.4f, 0.5f};  // an orange
         p.shift = {0.2f, 0.3f, -0.2f};
         p.range = 0.5f;
         p.hue_range = {0.2f, 0.4f, 0.6f, 0.8f};
         p.saturation_range = {0.1f, 0.3f, 0.8f, 1.0f};
         p.luminance_range = {0.05f, 0.2f, 0.8f, 0.95f};
         p.variance = 0.3f;
         p.visualize_range = true;
         r.point_colors.push_back(p);
         r.grading[0] = {0.3f, 0.4f, 0.1f};
         r.grading[2] = {0.6f, 0.2f, -0.1f};
         r.effects.defringe = {0.4f, 0.3f};
       },
       true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.color && slot_present(p, slot::POINT) && slot_present(p, slot::GRADE) &&
                p.at(slot::ADJUST) != 0.0f;
       }},
      {"a look's RGB table", nullptr, true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.color && slot_present(p, slot::RGB);
       },
       [](PixelStages& st) {
         st.rgb_table = RgbLookTable{warm_rgb_table(), 0.8f};
       }},
      {"black and white",
       [](model::Recipe& r) {
         r.effects.monochrome = true;
         r.effects.gray_mix = {0.2f, 0.1f, -0.1f, 0.3f, 0.0f, -0.2f, 0.1f, 0.0f};
       },
       true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.color && slot_present(p, slot::GRAY_GRID);
       }},
      {"dehaze", [](model::Recipe& r) { r.effects.dehaze = 0.5f; }, true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.dehaze; }},
      {"negative dehaze with masks", [](model::Recipe& r) { r.effects.dehaze = -0.4f; }, true, true,
       0, false, [](const DevelopVariant& v, const PixelParams& p) { return v.dehaze && v.masks; }},
      {"dehaze on a rendered JPEG", [](model::Recipe& r) { r.effects.dehaze = 0.6f; }, true, false,
       0, true, [](const DevelopVariant& v, const PixelParams& p) { return v.dehaze; }},
      {"Adobe RGB", nullptr, true, false, 1, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.output_space == 1; }},
      {"ProPhoto", nullptr, true, false, 2, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.output_space == 2; }},
      {"rendered JPEG", nullptr, true, false, 0, true,
       [](const DevelopVariant& v, const PixelParams& p) { return v.rendered_tone; }},
      {"scanned negative", [](model::Recipe& r) { r.negative = model::Negative{}; }, true, false, 0,
       false,
       [](const DevelopVariant& v, const PixelParams& p) {
         // The DCP brings a tone curve, and the second condition makes sure that a scanned
         // negative is developed with the profile's tone switched off.
         return p.at(slot::NEGATIVE) != 0.0f && p.at(slot::PROFILE_TONE) == 0.0f;
       }},
      {"shadows and highlights",
       [](model::Recipe& r) {
         // The signs are opposite here; the case of negative clarity further down sets both
         // sliders positive and checks another entry of LOCAL_A, so that both arrangements are
         // covered.
         r.shadows = 0.6f;
         r.highlights = -0.7f;
       },
       true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.local && !v.clarity && slot_present(p, slot::SHADOWS) &&
                slot_present(p, slot::HIGHLIGHTS) && slot_present(p, slot::LOCAL_A, 1);
       }},
      {"clarity with dehaze",
       [](model::Recipe& r) {
         r.effects.clarity = 0.7f;
         r.effects.dehaze = 0.3f;
       },
       true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.local && v.clarity && v.dehaze && slot_present(p, slot::CLARITY_MAP) &&
                slot_present(p, slot::CLARITY_PIX);
       }},
      {"negative clarity, shadows and highlights of one sign",
       [](model::Recipe& r) {
         r.effects.clarity = -0.8f;
         r.shadows = 0.4f;
         r.highlights = 0.5f;
       },
       true, false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.local && v.clarity && slot_present(p, slot::LOCAL_A, 2) &&
                slot_present(p, slot::PIX);
       }},
      {"local tone under masks of exposure and colour", [](model::Recipe& r) { r.shadows = -0.5f; },
       true, true, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.local && v.masks; }, nullptr,
       [](Masks& m) {
         // The first ramp normally changes Shadows by 0.3. Clearing it leaves masks that do not
         // touch local tone, which agrees with the mask flag this row leaves off.
         for (LocalVector& a : m.adjustments) a[L_SHADOWS] = 0.0f;
       }},
      {"masks of Shadows and Highlights beside opposite sliders",
       [](model::Recipe& r) {
         r.shadows = 0.3f;
         r.highlights = -0.4f;
       },
       true, true, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         // This slot is tested for NaN directly, where slot_present would also turn down a
         // negative value.
         return v.local && v.masks && !std::isnan(p.at(slot::PAIR)) &&
                slot_present(p, slot::RULE, 9) && slot_present(p, slot::RULE_PIX, 6);
       },
       nullptr, [](Masks& m) { m.adjustments[1][L_HIGHLIGHTS] = 0.5f; }, true},
      {"masks of Shadows alone", nullptr, true, true, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) { return v.local && v.masks; }, nullptr,
       nullptr, true},
      {"masks of Clarity under local tone",
       [](model::Recipe& r) {
         r.shadows = 0.3f;
         // The ramps carry the Clarity that is applied, but the tone stage looks at the recipe's
         // masks when it decides what to build. Without this group the program would decline the
         // case, as the last test in this file shows.
         r.masks.push_back(clarity_mask_group());
       },
       true, true, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         // The length is compared first, and the && keeps the two indexed reads from running on a
         // shorter or empty vector.
         return v.local && v.masks && p.mask_clarity.size() == kMaskClarityLen &&
                p.mask_clarity[2] >= 0.0f && p.mask_clarity[8] >= 0.0f;
       },
       nullptr,
       [](Masks& m) {
         m.adjustments[0][kLocalClarity] = 0.6f;
         m.adjustments[1][kLocalClarity] = -0.8f;  // both signs where the masks overlap
         m.adjustments[1][L_HIGHLIGHTS] = -0.4f;
       },
       true},
      {"masks of negative Clarity beside positive Clarity",
       [](model::Recipe& r) {
         r.effects.clarity = 0.4f;
         r.masks.push_back(clarity_mask_group());
       },
       true, true, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         return v.local && v.clarity && v.masks && p.mask_clarity.size() == kMaskClarityLen;
       },
       nullptr,
       [](Masks& m) {
         for (LocalVector& a : m.adjustments) a[L_SHADOWS] = 0.0f;
         // Both masks are negative against a positive global Clarity of 0.4, and the first goes
         // beyond -1, unlike the mixed signs of the case above.
         m.adjustments[0][kLocalClarity] = -1.3f;
         m.adjustments[1][kLocalClarity] = -0.5f;
       }},
      {"an HDR profile's overrange hue map", [](model::Recipe& r) { r.exposure = 0.3f; }, true,
       false, 0, false,
       [](const DevelopVariant& v, const PixelParams& p) {
         // Selects the profile whose hue map was replaced by the look table. The row leaves `hdr`
         // false: it is the profile that is of high dynamic range here, not the render.
         return p.at(slot::HDR_PROFILE) != 0.0f && p.at(slot::HUE, 3) >= 2.0f;
       },
       nullptr, nullptr, false, false, [] { return hdr_dcp_profile(true); }},
      {"local tone on a rendered JPEG",
       [](model::Recipe& r) {
         r.shadows = 0.5f;
         r.effects.clarity = 0.5f;
       },
       true, false, 0, true,
       [](const DevelopVariant& v, const PixelParams& p) { return v.local && v.rendered_tone; }},
  };
  return cases;
}

// One process develops the cases one after another: lavapipe compiles a variant at its first
// dispatch, inside the submission's bounded wait, and several compiles side by side on a loaded
// machine could pass the wait's deadline.
TEST(DevelopPhoto, MatchesTheCpuDevelopOnEveryCase) {
  REQUIRE_DEVICE(device);
  if (!raw_photo() || !dcp_profile()) GTEST_SKIP() << "rawtran-doc or rawtherapee-data missing";
  // One context serves all cases, so the compiled variants gather in it and can be inspected after
  // the loop.
  GpuContext context(*device, true);
  for (const Case& c : photo_cases()) {
    SCOPED_TRACE(c.name);
    // A missing JPEG drops the cases that need it, while the raw cases still run.
    if (c.jpeg && !jpeg_photo()) continue;
    const Developed d = develop_both(context, c);
    // These checks follow the order in which develop_both fills its result. An ASSERT that fails
    // ends the whole test, so the remaining cases are not run.
    ASSERT_TRUE(d.params);
    if (c.exercises) {
      EXPECT_TRUE(c.exercises(d.variant, *d.params));
    }
    ASSERT_FALSE(d.declined) << *d.declined;
    ASSERT_TRUE(d.gpu.has_value()) << context.gpu_error.value_or("");
    const Comparison r = compare(d.cpu, *d.gpu);
    std::printf(
        "develop %-40s worst %.2g relative (%.7g for %.7g), %.2g absolute, %d code values, "
        "%.3f%% over 1\n",
        c.name, r.worst_relative, (*d.gpu)[r.worst_at], d.cpu[r.worst_at], r.worst_absolute,
        r.worst_code, 100.0 * r.over_one);
    // The absolute bound is the tightest of the three: 5e-5 is about 0.013 of a code value, so a
    // case that meets it can differ by one code at most, and just where the two values fall on
    // either side of a rounding boundary.
    EXPECT_LE(r.worst_code, 2);
    EXPECT_LE(r.over_one, 0.001);
    EXPECT_LE(r.worst_absolute, 5e-5f);
  }
  EXPECT_TRUE(context.used_gpu);
  // The DCP's look table was read from its 3D texture.
  EXPECT_TRUE(std::any_of(context.develop->variants.begin(), context.develop->variants.end(),
                          [](const auto& v) { return v.first[12] != 0; }));
}

// Relative to the CPU's value, or absolute near black; the HDR master is not clipped at white,
// so code values say nothing above it.
struct FloatComparison {
  float worst_relative = 0.0f, worst_absolute = 0.0f;
  // The two values at the place of the worst relative difference, kept for the printed line;
  // Comparison keeps an index for the same purpose.
  float gpu_at = 0.0f, cpu_at = 0.0f;
  std::size_t failures = 0;
};
FloatComparison compare_floats(std::span<const float> cpu, std::span<const float> gpu) {
  FloatComparison c;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    const float d = std::fabs(gpu[i] - cpu[i]);
    // This split shapes the report and does not decide about failure, which is judged below for
    // each value by itself.
    if (std::fabs(cpu[i]) < 1.0f / 64.0f) {
      c.worst_absolute = std::max(c.worst_absolute, d);
    } else if (d / std::fabs(cpu[i]) > c.worst_relative) {
      c.worst_relative = d / std::fabs(cpu[i]);
      c.gpu_at = gpu[i];
      c.cpu_at = cpu[i];
    }
    // A value passes on either bound. They meet at 0.5, where both allow 5e-5: below that the
    // absolute one is wider, above it the relative one, so 4.0 may be off by 4e-4. The negation
    // makes a NaN difference a failure, since both comparisons are then false.
    if (!(d <= 1e-4f * std::fabs(cpu[i]) || d <= 5e-5f)) ++c.failures;
  }
  return c;
}

// The HDR Highlights lift is in the parameters.
bool hdr_lifted(const DevelopVariant& v, const PixelParams& p) {
  // Entry 0 has to lie strictly above entry 1 and entry 2 above 0, so a slot filled with zeros
  // counts as no lift.
  return v.local && p.at(slot::HDR_HIGHLIGHTS) > p.at(slot::HDR_HIGHLIGHTS, 1) &&
         p.at(slot::HDR_HIGHLIGHTS, 2) > 0.0f;
}

const std::vector<Case>& hdr_cases() {
  // Sets the flag on a copy of the case, so that a row need not spell out each of the defaults
  // that stand between its last value and `hdr`.
  const auto hdr = [](Case c) {
    c.hdr = true;
    return c;
  };
  static const std::vector<Case> cases = {
      hdr({"HDR default", [](model::Recipe& r) { r.exposure = 0.8f; }, true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             // With the ordinary DCP the second entry of the HDR slot must be present. The "HDR
             // profile" case in the other list checks the reverse for a profile that is of high
             // dynamic range itself.
             return v.hdr && v.look && slot_present(p, slot::HDR, 1);
           }}),
      hdr({"HDR tone-curve profile", [](model::Recipe& r) { r.exposure = 1.2f; }, false, false, 0,
           false, [](const DevelopVariant& v, const PixelParams& p) { return v.hdr; }}),
      hdr({"HDR contrast",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.contrast = 0.5f;
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return slot_present(p, slot::HDR_CONTRAST);
           }}),
      hdr({"HDR positive whites",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.whites = 0.4f;
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return p.at(slot::SCENE_KEYS, 3) > 0.0f;
           }}),
      hdr({"HDR negative whites, positive blacks",
           [](model::Recipe& r) {
             r.exposure = 1.5f;
             r.whites = -0.5f;
             r.blacks = 0.3f;
           },
           true, false, 0, false, nullptr}),
      hdr({"HDR negative contrast and blacks",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.contrast = -0.4f;
             r.blacks = -0.3f;
           },
           true, false, 0, false, nullptr}),
      hdr({"HDR levels and curves",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.curve.points = {{0.0f, 0.0f}, {0.3f, 0.24f}, {0.7f, 0.78f}, {1.0f, 1.0f}};
             r.curve_saturation = 0.6f;
             r.effects.parametric = {0.2f, -0.1f, 0.1f, -0.2f};
             r.effects.channels[0].points = {{0.0f, 0.0f}, {0.5f, 0.56f}, {1.0f, 1.0f}};
             r.black_point = 0.03f;
             r.white_point = 0.95f;
             r.midtone = 1.15f;
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             // Looks at each part of the edit by itself, so that the case cannot pass as covered
             // when just one of the curves reached the HDR path.
             return p.at(slot::HDR_CURVES) != 0.0f && p.at(slot::HDR_CURVES, 1) != 0.0f &&
                    p.at(slot::HDR_CURVES, 2) >= 0.0f && p.at(slot::HDR_CHANNELS) != 0.0f &&
                    slot_present(p, slot::PARAMETRIC_LUT);
           }}),
      hdr({"HDR vibrance, saturation and colour mixer",
           [](model::Recipe& r) {
             r.exposure = 0.7f;
             r.vibrance = 0.5f;
             r.saturation = -0.6f;
             r.hsl[2] = {0.2f, -0.5f, 0.3f};
             r.hsl[4] = {-0.1f, 0.4f, -0.4f};
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return slot_present(p, slot::MIXER) && slot_present(p, slot::HDR_MIXER);
           }}),
      hdr({"HDR grading and a look's RGB table",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.grading[0] = {0.3f, 0.4f, 0.1f};
             r.grading[2] = {0.6f, 0.2f, -0.1f};
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return slot_present(p, slot::GRADE) && slot_present(p, slot::RGB);
           },
           [](PixelStages& st) {
             // The table goes in through the stages, as in the ordinary develop, so this case
             // covers it together with grading.
             st.rgb_table = RgbLookTable{warm_rgb_table(), 0.8f};
           }}),
      hdr({"HDR black and white",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.effects.monochrome = true;
             r.effects.gray_mix = {0.2f, 0.1f, -0.1f, 0.3f, 0.0f, -0.2f, 0.1f, 0.0f};
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return slot_present(p, slot::GRAY_GRID);
           }}),
      hdr({"HDR dehaze",
           [](model::Recipe& r) {
             r.exposure = 0.5f;
             r.effects.dehaze = 0.5f;
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) { return v.dehaze; }}),
      hdr({"HDR clarity and shadows",
           [](model::Recipe& r) {
             r.exposure = 0.8f;
             r.effects.clarity = 0.5f;
             r.shadows = 0.4f;
             r.highlights = -0.5f;
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) { return v.local; }}),
  };
  return cases;
}

// HDR masters with what reaches past the HDR finish's own stages: positive Highlights (the HDR
// lift), masks (their colour, Dehaze, Whites, Contrast, Saturation and Hue in HDR) and HDR
// camera profiles.
const std::vector<Case>& hdr_lift_mask_and_profile_cases() {
  // The same wrapper as in hdr_cases. The rows are kept in a list of their own, which a separate
  // test runs in a fresh context.
  const auto hdr = [](Case c) {
    c.hdr = true;
    return c;
  };
  static const std::vector<Case> cases = {
      hdr({"HDR positive highlights",
           [](model::Recipe& r) {
             r.exposure = 1.2f;
             r.highlights = 0.7f;
           },
           true, false, 0, false, hdr_lifted}),
      hdr({"HDR full highlights beside shadows and clarity",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.highlights = 1.0f;
             r.shadows = -0.4f;
             r.effects.clarity = -0.5f;
           },
           true, false, 0, false, hdr_lifted}),
      hdr({"HDR masks",
           [](model::Recipe& r) {
             r.exposure = 0.9f;
             r.effects.dehaze = 0.3f;
           },
           true, true, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return v.masks && v.dehaze && slot_present(p, slot::SCENE_TABLES);
           },
           nullptr,
           [](Masks& m) {
             m.adjustments[0][L_DEHAZE] = 0.9f;  // past 0.6, where HDR strengthens it
             m.adjustments[0][L_COLOR + 2] = -0.4f;
             m.adjustments[1][L_SATURATION] = 0.6f;
           }}),
      hdr({"HDR masks of Shadows and Highlights under positive Highlights",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.highlights = 0.5f;
             r.shadows = 0.2f;
           },
           true, true, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return v.masks && hdr_lifted(v, p);
           },
           nullptr,
           [](Masks& m) {
             m.adjustments[0][L_HIGHLIGHTS] = -0.8f;  // turns the lift off where it is strong
             m.adjustments[1][L_HIGHLIGHTS] = 0.4f;
           },
           true}),
      hdr({"HDR masks of Clarity",
           [](model::Recipe& r) {
             r.exposure = 0.8f;
             r.effects.clarity = 0.3f;
             r.masks.push_back(clarity_mask_group());
           },
           true, true, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return v.local && v.masks && p.mask_clarity.size() == kMaskClarityLen;
           },
           nullptr,
           [](Masks& m) {
             m.adjustments[0][kLocalClarity] = 0.6f;
             m.adjustments[1][kLocalClarity] = -0.8f;
           },
           true}),
      hdr({"HDR black and white under masks",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.effects.monochrome = true;
             r.effects.gray_mix = {0.2f, 0.1f, -0.1f, 0.3f, 0.0f, -0.2f, 0.1f, 0.0f};
             r.grading[0] = {0.3f, 0.4f, 0.1f};
           },
           true, true, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             return v.masks && slot_present(p, slot::GRAY_GRID);
           }}),
      hdr({"HDR profile",
           [](model::Recipe& r) {
             r.exposure = 1.0f;
             r.contrast = 0.3f;
           },
           true, false, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             // Here the second entry of the HDR slot has to be absent, although the look table is
             // in use: the profile differs from that of "HDR default" just in its dynamic range.
             return v.look && p.at(slot::HDR_PROFILE) != 0.0f && !slot_present(p, slot::HDR, 1);
           },
           nullptr, nullptr, false, false, [] { return hdr_dcp_profile(false); }}),
      hdr({"HDR profile's overrange hue map under masks",
           [](model::Recipe& r) {
             r.exposure = 1.3f;
             r.highlights = 0.4f;
           },
           true, true, 0, false,
           [](const DevelopVariant& v, const PixelParams& p) {
             // Joins in one case the profile with the replaced hue map, the ramp masks and
             // positive Highlights; the ordinary list covers that hue map without masks.
             return v.masks && p.at(slot::HDR_PROFILE) != 0.0f && p.at(slot::HUE, 3) >= 2.0f;
           },
           nullptr, nullptr, false, false, [] { return hdr_dcp_profile(true); }}),
  };
  return cases;
}

// HDR masters against the CPU's HDR finish: unclipped linear ProPhoto within 1e-4 relative, or
// 5e-5 absolute near black; `above_white` set when a case reaches light above white.
void expect_hdr_masters_match(GpuContext& context, const std::vector<Case>& cases,
                              bool& above_white) {
  // An ASSERT in this loop returns from this helper and not from the test that called it, so the
  // caller still goes on to its check of above_white.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Developed d = develop_both(context, c);
    ASSERT_TRUE(d.params);
    ASSERT_TRUE(d.variant.hdr);
    if (c.exercises) {
      EXPECT_TRUE(c.exercises(d.variant, *d.params));
    }
    ASSERT_FALSE(d.declined) << *d.declined;
    ASSERT_TRUE(d.gpu.has_value()) << context.gpu_error.value_or("");
    const FloatComparison r = compare_floats(d.cpu, *d.gpu);
    // The flag gathers over all cases and is never cleared here, so the caller has to start it at
    // false. The limit of 1.5 asks for light clearly above white, not for a value that rounding
    // pushed past 1.
    above_white =
        above_white || std::any_of(d.cpu.begin(), d.cpu.end(), [](float v) { return v > 1.5f; });
    std::printf("develop %-40s worst %.2g relative (%.7g for %.7g), %.2g absolute near black\n",
                c.name, r.worst_relative, r.gpu_at, r.cpu_at, r.worst_absolute);
    EXPECT_EQ(r.failures, 0u);
  }
}

TEST(DevelopPhoto, HdrMastersMatchTheCpuDevelop) {
  REQUIRE_DEVICE(device);
  if (!raw_photo() || !dcp_profile()) GTEST_SKIP() << "rawtran-doc or rawtherapee-data missing";
  GpuContext context(*device, true);
  bool above_white = false;
  expect_hdr_masters_match(context, hdr_cases(), above_white);
  // Guards the comparison itself: if the cases stayed below white, agreement would say nothing
  // about unclipped light.
  EXPECT_TRUE(above_white);
}

TEST(DevelopPhoto, HdrLiftMasksAndProfilesMatchTheCpuDevelop) {
  REQUIRE_DEVICE(device);
  if (!raw_photo() || !dcp_profile()) GTEST_SKIP() << "rawtran-doc or rawtherapee-data missing";
  GpuContext context(*device, true);
  bool above_white = false;
  expect_hdr_masters_match(context, hdr_lift_mask_and_profile_cases(), above_white);
  EXPECT_TRUE(above_white);
}

// The CPU master of developed pixels (three floats a pixel): the sRGB curve, sharpening above
// white at `sigma`, back to linear light and the roll-off to the HDR limit, as the CPU master
// render finishes it.
std::vector<RgbF> cpu_master(std::span<const float> developed, std::uint32_t w, std::uint32_t h,
                             const model::Recipe& recipe, float sigma) {
  std::vector<RgbF> pixels(std::size_t{w} * h);
  // Relies on RgbF being three floats without padding and on `developed` holding exactly 3 * w * h
  // of them; a longer span would be written past the end of `pixels`.
  std::memcpy(pixels.data(), developed.data(), developed.size() * sizeof(float));
  // Without sharpening the pixels skip the trip through the sRGB curve and back, and with it the
  // rounding that trip would add.
  if (recipe.sharpening != 0.0f) {
    encode_srgb_in_place(pixels);
    // Sharpening works on separate channel planes, so the interleaved pixels are spread over three
    // planes and gathered again afterwards.
    base::Image3F planar = base::Image3F::create(w, h).value();
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) planar.row(c, y)[x] = pixels[std::size_t{y} * w + x][c];
      }
    }
    EXPECT_TRUE(quality::sharpen_unbounded(planar.view(), recipe, sigma, nullptr));
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) pixels[std::size_t{y} * w + x][c] = planar.row(c, y)[x];
      }
    }
    decode_srgb_in_place(pixels);
  }
  // The limit counts in stops above white: a limit of 2 gives a peak of exp2(2) = 4 times white.
  return roll_off_to_peak(pixels, std::exp2(recipe.hdr.limit));
}

// An HDR master edit of the raw photo with sharpening and a low HDR limit, so that detail above
// white, the roll-off and every mark colour take part.
Developed hdr_present_case(GpuContext& context, float sharpening) {
  // The values follow the order of Case's fields up to `exercises`; the later fields keep their
  // defaults.
  Case c{"HDR present",
         [sharpening](model::Recipe& r) {
           r.exposure = 1.6f;
           r.whites = 0.3f;
           r.blacks = -1.0f;  // crushed shadows for the shadow marks
           r.sharpening = sharpening;
           // This gives the peak of 4.0 that the present test writes out as a number in several
           // places, so the two have to be changed together.
           r.hdr.limit = 2.0f;
         },
         true,
         false,
         0,
         false,
         nullptr};
  // The HDR flag belongs on the case: develop_both overwrites recipe.hdr.enabled after the edit,
  // so setting it in the lambda would have no effect.
  c.hdr = true;
  return develop_both(context, c);
}

// The HDR master's present against the CPU's finishing of the CPU's master: the master read
// back, the window frame's extended sRGB and marks, and both threshold views.
TEST(DevelopPhoto, HdrPresentMatchesTheCpuMaster) {
  REQUIRE_DEVICE(device);
  if (!raw_photo() || !dcp_profile()) GTEST_SKIP() << "rawtran-doc or rawtherapee-data missing";
  GpuContext context(*device, true);
  // The two rounds cover both paths of cpu_master, without and with the trip through the sRGB
  // curve.
  for (const float sharpening : {0.0f, 0.7f}) {
    SCOPED_TRACE(sharpening);
    const Developed d = hdr_present_case(context, sharpening);
    ASSERT_TRUE(d.params && !d.declined) << d.declined.value_or("");
    const std::uint32_t w = d.region.width, h = d.region.height;
    // The crop starts at column 3 and row 2 and stops 4 columns and 3 rows short of the far edges,
    // so a wrong offset or row length on either side would show as differing pixels.
    const PresentGeometry geometry{3, 2, w - 7, h - 5, 0, 0, w, h, 1.2f, 1.0f};
    // The master is made for the whole region and cropped by cpu_at afterwards, so that sharpening
    // at the crop's edge still reads the neighbours beyond it. The sigma is taken from the
    // geometry so that both sides use the same one.
    const std::vector<RgbF> all = cpu_master(d.cpu, w, h, d.recipe, geometry.sigma);
    const auto cpu_at = [&](std::uint32_t x, std::uint32_t y) {
      return all[std::size_t{geometry.crop_y + y} * w + geometry.crop_x + x];
    };
    const auto outside = [&](std::uint32_t x) { return geometry.crop_x + x == 0; };

    base::Result<HdrPresentation> master =
        present_hdr_on_gpu(context, d.region.view(), *d.params, d.recipe, geometry,
                           HdrPresentTarget{}, srgb_code_lut(), nullptr);
    ASSERT_TRUE(master) << master.error().message;
    // The output asked for decides which alternative comes back: an RgbImage for the default
    // target, an SdrPresentation for a threshold view and an HdrWindowFrame for a window frame.
    // Asking for the wrong one would throw.
    const RgbImage& image = std::get<RgbImage>(*master);
    ASSERT_EQ(image.width, geometry.crop_w);
    ASSERT_EQ(image.height, geometry.crop_h);
    std::vector<float> cpu_flat, gpu_flat;
    bool rolled = false;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const RgbF g = image.pixels[std::size_t{y} * image.width + x];
        if (outside(x)) {
          EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]) && std::isnan(g[2]));
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          cpu_flat.push_back(cpu_at(x, y)[c]);
          gpu_flat.push_back(g[c]);
          // Looks for a value above 3.88, close under the peak of 4.0, as proof that the crop
          // holds light bright enough for the roll-off to act on; the next line checks that
          // nothing passes the peak.
          rolled = rolled || g[c] > 0.97f * 4.0f;
          EXPECT_LE(g[c], 4.0f);
        }
      }
    }
    const FloatComparison r = compare_floats(cpu_flat, gpu_flat);
    std::printf("HDR master, sharpening %.1f: worst %.2g relative, %.2g absolute near black\n",
                sharpening, r.worst_relative, r.worst_absolute);
    EXPECT_EQ(r.failures, 0u);
    EXPECT_TRUE(rolled);  // the roll-off took part

    // Both threshold views read back, against the CPU's view of the same master.
    for (const bool highlights : {true, false}) {
      HdrPresentTarget view;
      view.output = HdrOutput::kThresholdView;
      view.highlights = highlights;
      view.headroom = 2.5f;
      // Asks for the frame to come back to the CPU, without which frame_readback would have
      // nothing to compare.
      view.frame = true;
      base::Result<HdrPresentation> shown = present_hdr_on_gpu(
          context, d.region.view(), *d.params, d.recipe, geometry, view, srgb_code_lut(), nullptr);
      ASSERT_TRUE(shown) << shown.error().message;
      const SdrPresentation& frame = std::get<SdrPresentation>(*shown);
      ASSERT_TRUE(frame.frame_readback);
      // A threshold view shows marks and not the photo, so its histogram has to stay at zero.
      EXPECT_TRUE(std::all_of(frame.histogram.begin(), frame.histogram.end(),
                              [](std::uint32_t v) { return v == 0; }));
      std::vector<RgbF> judged(std::size_t{geometry.crop_w} * geometry.crop_h);
      for (std::uint32_t y = 0; y < geometry.crop_h; ++y) {
        for (std::uint32_t x = 0; x < geometry.crop_w; ++x) {
          const float none = std::numeric_limits<float>::quiet_NaN();
          judged[std::size_t{y} * geometry.crop_w + x] =
              outside(x) ? RgbF{none, none, none} : cpu_at(x, y);
        }
      }
      // Works in place: before the call `judged` holds the master's light, after it the colours of
      // the view from 0 to 1, which the loop below turns into 8-bit codes. The 4.0 is the peak
      // given by the recipe's HDR limit.
      threshold_view_hdr(judged, highlights ? ClipSide::kHighlights : ClipSide::kShadows,
                         {0, view.headroom, 4.0f});
      std::size_t differ = 0, marked = 0;
      for (std::size_t i = 0; i < judged.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
          const int want = static_cast<int>(std::lround(judged[i][c] * 255.0f));
          // The frame has four samples a pixel; the fourth is not compared.
          const int got = frame.frame_readback->samples[4 * i + static_cast<std::size_t>(c)];
          if (want != got) ++differ;
          // What is not marked is black in the highlights view and white in the shadows view, so
          // any other value belongs to a mark.
          if (got != (highlights ? 0 : 255)) ++marked;
        }
      }
      // A value right at a cutoff may fall either side after the device's develop.
      std::printf("HDR %s view: %zu of %zu values differ\n", highlights ? "highlights" : "shadows",
                  differ, judged.size() * 3);
      // The integer division allows one value in a thousand: a crop of 73 by 48 has 10512 values,
      // of which 10 may differ.
      EXPECT_LE(differ, judged.size() * 3 / 1000) << highlights;
      // Without a mark in the picture, two blank views would agree and the comparison would prove
      // nothing.
      EXPECT_GT(marked, 0u) << highlights;
    }

    // The window frame: extended sRGB held to the headroom, with the clipping marks.
    HdrPresentTarget window;
    window.output = HdrOutput::kWindowFrame;
    window.headroom = 3.0f;
    // The first number is the level that separates the two highlight colours; the expected colours
    // below use the same 2.0.
    window.marks = HdrClippingMarks{2.0f, true, true, false};
    base::Result<HdrPresentation> framed = present_hdr_on_gpu(
        context, d.region.view(), *d.params, d.recipe, geometry, window, srgb_code_lut(), nullptr);
    ASSERT_TRUE(framed) << framed.error().message;
    const gpu::Image& texture = std::get<HdrWindowFrame>(*framed).frame.slot->texture;
    const std::vector<std::byte> halves = device->read_back_image(texture, nullptr, true).value();
    // Eight bytes a pixel are four half floats, of which the first three are compared.
    ASSERT_EQ(halves.size(), std::size_t{geometry.crop_w} * geometry.crop_h * 8);
    const float crushed = hdr_crushed_below();
    std::size_t differ = 0, highlight_marks = 0, shadow_marks = 0;
    for (std::uint32_t y = 0; y < geometry.crop_h; ++y) {
      for (std::uint32_t x = 0; x < geometry.crop_w; ++x) {
        const std::size_t i = std::size_t{y} * geometry.crop_w + x;
        std::array<float, 3> got;
        for (int c = 0; c < 3; ++c) {
          std::uint16_t bits;
          // The bytes are copied out because the buffer is one of std::byte and may not be read
          // through a pointer to another type. Channel 1 of pixel 10 lies at byte 82.
          std::memcpy(&bits, halves.data() + 8 * i + 2 * static_cast<std::size_t>(c), 2);
          got[static_cast<std::size_t>(c)] = static_cast<float>(std::bit_cast<_Float16>(bits));
        }
        const RgbF m = cpu_at(x, y);
        std::array<float, 3> want;
        const float top = std::max({m[0], m[1], m[2]});
        // The branches follow the order of precedence: a highlight mark, then a shadow mark, then
        // the photo itself. One channel above white is enough for a highlight mark, while a shadow
        // mark needs all three at or below the crushed level.
        if (!outside(x) && top > 1.0f) {
          // With the marks set at 2.0, a brightest channel of 1.5 gets the colour for light within
          // the display's reach and one of 2.5 the colour for light beyond it.
          const auto& colour =
              top > 2.0f || top >= 0.999f * 4.0f ? kHdrBeyondColor : kHdrWithinColor;
          for (int c = 0; c < 3; ++c) want[c] = colour[c] / 255.0f;
          ++highlight_marks;
        } else if (!outside(x) && m[0] <= crushed && m[1] <= crushed && m[2] <= crushed) {
          want = {40 / 255.0f, 80 / 255.0f, 1.0f};
          ++shadow_marks;
        } else {
          // Takes linear ProPhoto to linear light in sRGB primaries. Each row sums to about 1, so
          // neutral greys stay neutral. A saturated colour outside sRGB can come out with a
          // negative channel, which extended sRGB keeps.
          constexpr float k[3][3] = {{2.0343993f, -0.7274499f, -0.3067906f},
                                     {-0.22880775f, 1.2317016f, -0.002916783f},
                                     {-0.008567696f, -0.15324983f, 1.1615777f}};
          for (int c = 0; c < 3; ++c) {
            const float l = k[c][0] * m[0] + k[c][1] * m[1] + k[c][2] * m[2];
            const float v = std::isnan(l) ? 0.0f : l;
            // Each channel is held to the headroom of 3.0 by itself: it goes in as a pixel of its
            // own with two zeros, so that the other channels cannot influence the result. The
            // magnitude is passed because the sign is put back afterwards.
            const float held =
                roll_off_to_peak(std::vector<RgbF>{{std::fabs(v), 0.0f, 0.0f}}, 3.0f)[0][0];
            // Mirrors the sRGB curve around zero: a channel of -0.2 becomes minus the encoded
            // value of 0.2.
            want[c] = std::copysign(srgb_encode(held), v);
          }
        }
        // Up to a magnitude of 1 the tolerance is a fixed 0.002, and above it grows with the
        // value, so 1.5 may be off by 0.003.
        for (int c = 0; c < 3; ++c) {
          // Half floats keep 11 bits: 1/1024 of the value, and a mark's colour is exact.
          if (std::fabs(got[c] - want[c]) > 2e-3f * std::max(std::fabs(want[c]), 1.0f)) ++differ;
        }
      }
    }
    std::printf("HDR window frame: %zu values off by more than a half float's step\n", differ);
    EXPECT_LE(differ, std::size_t{geometry.crop_w} * geometry.crop_h * 3 / 1000);
    // Both kinds of mark must occur, or the branches that expect them would go untested. The
    // strong exposure and the Blacks of -1 in hdr_present_case are there to bring them about.
    EXPECT_GT(highlight_marks, 0u);
    EXPECT_GT(shadow_marks, 0u);
  }
}

// A lost device or a memory limit fails the present (the render then takes the CPU path) and
// leaves nothing half made: a later present on a fresh context matches again.
TEST(DevelopPhoto, HdrPresentFailsOnALostDeviceOrATinyMemoryLimit) {
  if (!raw_photo() || !dcp_profile()) GTEST_SKIP() << "rawtran-doc or rawtherapee-data missing";
  for (const bool lose : {false, true}) {
    SCOPED_TRACE(lose);
    // A device of its own: a lost one stays lost.
    base::Result<gpu::Device> own = gpu::testing::open_test_device("HDR present failures");
    if (!own) GTEST_SKIP() << "no Vulkan device on this machine";
    GpuContext context(*own, true);
    // The develop runs to its end on the intact device, and the fault is brought in afterwards, so
    // that it is the present that meets it.
    const Developed d = hdr_present_case(context, 0.5f);
    ASSERT_TRUE(d.params && !d.declined);
    const std::uint32_t w = d.region.width, h = d.region.height;
    const PresentGeometry geometry{0, 0, w, h, 0, 0, w, h, 1.0f, 1.0f};
    if (lose) {
      own->force_device_loss_for_tests();
    } else {
      own->set_memory_limit_for_tests(1024);
    }
    // The scopes enclose the present alone. A failure can show in the returned result or be caught
    // by a scope, and the check below accepts either; each push needs its pop.
    push_error_scopes(context.device());
    base::Result<HdrPresentation> master =
        present_hdr_on_gpu(context, d.region.view(), *d.params, d.recipe, geometry,
                           HdrPresentTarget{}, srgb_code_lut(), nullptr);
    const std::optional<base::Error> caught = pop_error_scopes(context.device());
    EXPECT_TRUE(!master || caught.has_value());
    if (lose) {
      // The result's own error is preferred, and the one from the scope is used when the present
      // returned a value. The kind matters as well as the failure: a lost device must be told
      // apart from exhausted memory.
      const base::Error& e = master ? *caught : master.error();
      EXPECT_TRUE(gpu::is_device_lost(e)) << e.message;
    } else {
      const base::Error& e = master ? *caught : master.error();
      EXPECT_TRUE(gpu::is_out_of_memory(e)) << e.message;
    }
  }
}

// A mask that changes Clarity under a local tone map built without the Clarity responses (no
// mask of the recipe changes Clarity) stays on the CPU.
TEST(DevelopPhoto, MasksOfLocalToneDevelopOnTheCpu) {
  REQUIRE_DEVICE(device);
  if (!raw_photo() || !dcp_profile()) GTEST_SKIP() << "rawtran-doc or rawtherapee-data missing";
  GpuContext context(*device, true);
  for (const int entry : {kLocalClarity}) {
    Case c{"masked local tone",
           [](model::Recipe& r) { r.shadows = 0.3f; },
           true,
           true,
           0,
           false,
           nullptr,
           nullptr,
           [entry](Masks& m) {
             // Shadows is cleared in both ramps, so that the Clarity set on the second one is what
             // remains to make the program decline.
             for (LocalVector& a : m.adjustments) a[L_SHADOWS] = 0.0f;
             m.adjustments[1][static_cast<std::size_t>(entry)] = 0.25f;
           }};
    const Developed d = develop_both(context, c);
    // A refusal is the expected outcome here, so `gpu` stays empty and no pixels are compared. The
    // recipe holds no mask group, in contrast to the Clarity cases above, which add
    // clarity_mask_group and are accepted.
    EXPECT_TRUE(d.declined.has_value()) << entry;
  }
}

}  // namespace
}  // namespace trevanoke::engine
