// Region sampling on the device against the CPU region sampling (next_region_sample) on real
// photographs: the Canon EOS 30D raw of rawtran-doc (developed by the engine's raw front end)
// and a mate-backgrounds JPEG (decoded by djpeg), through geometries with crop, rotation,
// flips, quarter turns, a homography and manual distortion, and lens models with distortion,
// lateral colour (also measured, and the X-Trans stripe guard), vignetting, a gain map and a
// transparency mask. Samples agree within 1e-4 relative and positions within 1e-3 pixels;
// positions outside the photo are NaN on the CPU and -3e38 on the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"

namespace trevanoke::engine {
namespace {

// Where this raw is missing, or fails to open or develop, photos() leaves it out without an error,
// so the test then runs on the JPEG alone.
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

struct TestPhoto {
  std::string name;
  std::shared_ptr<const base::Image3F> pixels;
};

std::vector<TestPhoto> photos() {
  std::vector<TestPhoto> out;
  if (std::filesystem::exists(kRaw)) {
    auto opened = decode::open_raw_photo(kRaw);
    if (opened) {
      auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
      if (developed) {
        // A view into `developed`, which dies at the end of this block; the planes are therefore
        // copied into an image of their own that the returned TestPhoto keeps alive.
        const base::ImageView3<const float> v = developed->image.pixels.base_view();
        auto image = base::Image3F::create(v.width(), v.height());
        for (std::size_t c = 0; c < 3; ++c)
          base::copy_samples<float>(v.plane(c), image->view().plane(c));
        out.push_back({"IMG_5952.CR2", std::make_shared<const base::Image3F>(std::move(*image))});
      }
    }
  }
  // The decoded pixels are interleaved RGB in row order, pixel (x, y) at y * width + x, and are
  // spread here into the three planes that both samplers read.
  if (auto jpeg = gpu::testing::decode_with_djpeg(gpu::testing::kMatePhotos[1])) {
    auto image = base::Image3F::create(jpeg->width, jpeg->height);
    for (std::size_t y = 0; y < jpeg->height; ++y)
      for (std::size_t x = 0; x < jpeg->width; ++x)
        for (std::size_t c = 0; c < 3; ++c)
          image->row(c, y)[x] = jpeg->pixels[y * jpeg->width + x][c];
    out.push_back({"Garden.jpg", std::make_shared<const base::Image3F>(std::move(*image))});
  }
  return out;
}

// Radii and values pair up by index, so both lists need the same length; the radii passed in this
// file ascend.
model::RadialTable table(std::vector<float> radii, std::vector<float> values) {
  return model::RadialTable{std::move(radii), std::move(values)};
}

// One combination to compare. `geometry` edits a Geometry whose photo and output sizes are already
// set; `sampler` gets the photo size because the lens centre and radius unit are in pixels, and
// nullopt means no lens model. `spread`, `xtrans` and `mask` each have to reach both the device
// request and the CPU call, or the two sides sample different things.
struct Case {
  std::string name;
  std::function<void(Geometry&)> geometry;
  std::function<std::optional<Sampler>(float w, float h)> sampler;
  float spread = 0.0f;
  bool xtrans = false;
  bool mask = false;
};

// Builds a lens model scaled to a w x h photo. `gain_map` is 0 for none, 1 for a map applied
// before the warp and 2 for one after it.
std::optional<Sampler> lens_sampler(float w, float h, bool ca, bool measured, bool vignetting,
                                    int gain_map) {
  Sampler s;
  auto correction = std::make_shared<model::LensCorrection>();
  correction->distortion =
      table({0.0f, 0.3f, 0.7f, 1.0f, 1.4f}, {1.0f, 1.01f, 1.035f, 1.06f, 1.1f});
  if (ca) {
    // Red grows outward while blue shrinks (1.0012 against 0.999 at radius 1), so exchanging the
    // two channels would change the samples.
    correction->ca_red = table({0.0f, 0.5f, 1.0f, 1.5f}, {1.0f, 1.0005f, 1.0012f, 1.002f});
    correction->ca_blue = table({0.0f, 0.5f, 1.0f, 1.5f}, {1.0f, 0.9996f, 0.999f, 0.9985f});
  }
  // The centre lies off the middle, so the farthest corner is beyond radius 1. For 300 x 400 the
  // unit is 250 and the centre (156, 188); the corner (0, 400) is about 263 pixels away, radius
  // 1.05. The distortion and lateral colour tables have entries past that.
  s.lens.cx = 0.52f * w;
  s.lens.cy = 0.47f * h;
  s.lens.radius_unit = std::sqrt(w * w + h * h) / 2.0f;
  s.lens.fill = 0.97f;
  s.lens.amount = 0.8f;
  s.lens.correction = correction;
  if (measured) {
    s.lens.measured =
        std::pair{table({0.0f, 1.0f}, {1.0f, 1.003f}), table({0.0f, 1.0f}, {1.0f, 0.997f})};
  }
  if (vignetting) {
    s.vignetting = VignettingModel{table({0.0f, 0.5f, 1.0f}, {1.0f, 1.2f, 1.6f}), s.lens.cx,
                                   s.lens.cy, s.lens.radius_unit, 0.9f};
  }
  if (gain_map != 0) {
    GainMapModel gm;
    gm.grid.points_v = 3;
    gm.grid.points_h = 4;
    gm.grid.spacing_v = 0.5f;
    gm.grid.spacing_h = 1.0f / 3.0f;
    gm.grid.top = 0.05f;
    gm.grid.bottom = 0.95f;
    gm.grid.planes = 3;
    // 3 x 4 points in 3 planes need 36 gains. They cycle from 1.00 to 1.12 with period 7, which
    // divides neither 3, 4 nor 12, so rows, columns and planes differ and a mixed-up index order
    // changes the result.
    for (int i = 0; i < 12 * 3; ++i)
      gm.grid.gains.push_back(1.0f + 0.02f * static_cast<float>(i % 7));
    gm.width = w;
    gm.height = h;
    gm.exponent = 1.1f;
    gm.after_warp = gain_map == 2;
    s.gain_map = gm;
  }
  return s;
}

// Fields left out keep their defaults: a spread of 0, no X-Trans guard and no mask.
const Case kCases[] = {
    {"plain, one bilinear sample", [](Geometry&) {}, [](float, float) { return std::nullopt; }},
    {"crop, straighten, flip, a quarter turn, footprint of 1",
     [](Geometry& g) {
       g.crop = {0.1f, 0.05f, 0.85f, 0.9f};
       g.angle = 0.05f;
       g.zoom = 1.08f;
       g.flip_x = true;
       g.turns = 1;
     },
     [](float, float) { return std::nullopt; }, 1.0f},
    {"homography with the default crop's outside",
     [](Geometry& g) {
       g.inset = {0.02f, 0.03f, 0.95f, 0.94f};
       g.homography = Homography{1.05f, 0.04f, -0.05f, -0.02f, 1.1f, -0.03f, 0.08f, -0.05f, 1.0f};
     },
     [](float, float) { return std::nullopt; }},
    {"manual distortion, k > 0", [](Geometry& g) { g.manual = ManualDistortion{0.3f}; },
     [](float, float) { return std::nullopt; }},
    {"manual distortion, k < 0, two quarter turns",
     [](Geometry& g) {
       g.manual = ManualDistortion{-0.2f};
       g.turns = 2;
     },
     [](float, float) { return std::nullopt; }},
    {"lens: distortion, lateral colour, vignetting, gain map, mask", [](Geometry&) {},
     [](float w, float h) { return lens_sampler(w, h, true, false, true, 1); }, 0.0f, false, true},
    {"lens: measured colour at the distorted radius, gain map after the warp, X-Trans",
     [](Geometry& g) { g.angle = -0.03f; },
     [](float w, float h) { return lens_sampler(w, h, false, true, false, 2); }, 0.5f, true},
    {"lens: distortion only with a footprint", [](Geometry& g) { g.flip_y = true; },
     [](float w, float h) { return lens_sampler(w, h, false, false, false, 0); }, 1.0f},
};

// The bound is relative above 1 and absolute below: with 1e-4, a CPU value of 4 allows 4e-4 and
// one of 0.01 still allows 1e-4. A NaN from the device against a finite CPU value fails, as the
// comparison is then false.
bool close(float gpu, float cpu, float relative) {
  if (std::isnan(cpu)) return gpu == kOutsidePosition;
  return std::fabs(gpu - cpu) <= relative * std::max(1.0f, std::fabs(cpu));
}

TEST(RegionSamplingOnGpu, MatchesTheCpuSamplingOnRealPhotos) {
  auto device = gpu::testing::open_test_device();
  // A missing device fails this test, whereas missing photos only skip it.
  ASSERT_TRUE(device) << device.error().message;
  const std::vector<TestPhoto> all = photos();
  if (all.empty()) GTEST_SKIP() << "rawtran-doc and mate-backgrounds are not installed";
  const EngineSamplingServices services;
  for (const TestPhoto& photo : all) {
    const auto w = static_cast<std::uint32_t>(photo.pixels->width());
    const auto h = static_cast<std::uint32_t>(photo.pixels->height());
    // A mask of 40 x 30 cells with an empty band and cells at 127 and 128.
    auto mask =
        std::make_shared<CoverageMask>(CoverageMask{40, 30, std::vector<std::uint8_t>(1200, 255)});
    // Cells run in row order, 40 to a row. In columns 0 to 4 the even columns get 127 and the odd
    // ones 128, either side of half of 255. Row 20, cells 800 to 839, is emptied last and so
    // overrides those: cell 802 is first 127, then 0.
    for (std::size_t i = 0; i < 1200; ++i) {
      if (i % 40 < 5) mask->cells[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 127 : 128);
      if (i / 40 == 20) mask->cells[i] = 0;
    }
    GpuContext context(*device, true);
    for (const Case& c : kCases) {
      SCOPED_TRACE(photo.name + ": " + c.name);
      Geometry g;
      g.width = w;
      g.height = h;
      g.out = {420, 280};
      g.oriented = {static_cast<float>(w), static_cast<float>(h)};
      c.geometry(g);
      // Has to follow c.geometry(g), which is what sets a homography. The matrix is carried over
      // as it is, and both the device header and the CPU's GeometryView are built from `g` after
      // this point.
      if (g.homography) g.inverse = g.homography;
      const std::optional<Sampler> sampler =
          c.sampler(static_cast<float>(w), static_cast<float>(h));
      struct {
        std::uint32_t left, top, width, height;
      } const region{0, 0, 420, 280};  // the whole output: edges, mask band and all

      std::vector<float> params(sampling::kHeaderLen, 0.0f);
      write_geometry_header(g, params);
      std::vector<float> tables;
      const std::array<float, 16> lens =
          sampling::lens_gpu_params(sampler ? &*sampler : nullptr, tables);
      // The 16 lens values take header slots 35 to 50. The tables go behind the whole header, so
      // they start at kHeaderLen and the fixed slots keep their indices.
      std::copy(lens.begin(), lens.end(), params.begin() + 35);
      params.insert(params.end(), tables.begin(), tables.end());
      // Written after write_geometry_header so that the region and spread of this case stand; they
      // must equal those in the RegionPass below.
      params[4] = static_cast<float>(region.left);
      params[5] = static_cast<float>(region.top);
      params[6] = static_cast<float>(region.width);
      params[7] = static_cast<float>(region.height);
      params[8] = c.spread;
      params[55] = c.xtrans ? 1.0f : 0.0f;

      RegionSampleRequest request;
      // Each case allocates its own key object, since the cases of a photo share one context.
      request.key = SamplingKey{std::make_shared<int>(0), nullptr};
      request.params = params;
      request.photo =
          shared_photo_source(photo.pixels, photo.pixels->view(), c.mask ? mask : nullptr);
      request.width = region.width;
      request.height = region.height;
      std::shared_ptr<const SampledRegion> sampled =
          sample_resident_region(context, nullptr, std::move(request));
      ASSERT_TRUE(sampled) << context.resident_error.value_or("");
      // 420 x 280 gives 117,600 pixels, hence 352,800 sample floats and 235,200 position floats;
      // pixel i starts at 3 * i and 2 * i.
      const std::size_t n = std::size_t{region.width} * region.height;
      auto samples = context.device().read_back_floats(sampled->samples, 0, 3 * n, nullptr, true);
      auto positions =
          context.device().read_back_floats(sampled->positions, 0, 2 * n, nullptr, true);
      ASSERT_TRUE(samples && positions);

      SamplingPhoto cpu_photo{photo.pixels->view(), c.xtrans, c.mask ? mask.get() : nullptr};
      const GeometryView view(g);
      const RegionPass pass{region.left, region.top, region.width, region.height,
                            g.out[0],    g.out[1],   c.spread,     std::nullopt};
      float worst = 0, worst_position = 0;
      std::size_t outside = 0, mismatched = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const RegionSample s =
            next_region_sample(pass, cpu_photo, sampler ? &*sampler : nullptr, view, i, services);
        outside += std::isnan(s.position[0]);
        for (std::size_t k = 0; k < 3; ++k) {
          const float gpu = (*samples)[3 * i + k], cpu = s.sample[k];
          // Only for the printed line: std::max(worst, NaN) returns `worst`, so a NaN does not
          // show here and is caught by the mismatch count instead.
          worst = std::max(worst, std::fabs(gpu - cpu) / std::max(1.0f, std::fabs(cpu)));
          mismatched += !close(gpu, cpu, 1e-4f);
        }
        // Positions within a thousandth of a pixel (near the photo's origin a position is the
        // small difference of two large ones, so a relative bound would not hold there).
        for (std::size_t k = 0; k < 2; ++k) {
          const float gpu = (*positions)[2 * i + k], cpu = s.position[k];
          if (std::isnan(cpu)) {
            // NaN compares unequal to everything, so outside positions are matched by the exact
            // marker value rather than by a difference.
            mismatched += gpu != kOutsidePosition;
          } else {
            worst_position = std::max(worst_position, std::fabs(gpu - cpu));
            // Written as a negated <= so that a NaN from the device counts as a mismatch.
            mismatched += !(std::fabs(gpu - cpu) <= 1e-3f);
          }
        }
      }
      std::printf("sampling %s, %s: worst %.3g relative, positions %.3g px, %zu of %zu outside\n",
                  photo.name.c_str(), c.name.c_str(), worst, worst_position, outside, n);
      // Mismatches are counted and checked once per case, after the summary is printed, instead of
      // reporting up to five failures for each pixel.
      EXPECT_EQ(mismatched, 0u);
      // Makes sure the outside branch really ran in the cases meant to reach it, through the
      // mask's empty row or the homography.
      if (c.mask || g.homography) {
        EXPECT_GT(outside, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace trevanoke::engine
