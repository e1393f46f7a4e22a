// The present shader and its pipelines on lavapipe, fed developed pixels uploaded from the CPU:
// sharpening, vignette and grain against the CPU's finishing of a real photograph (mate
// backgrounds' Aqua, decoded by djpeg), the judged histogram against the CPU histogram, the
// threshold views, the clipping overlay, the monitor profile, the reductions and the readbacks;
// and the host rules of leased slots, the parameter block and the readback row pitch.
#include "trevanoke/engine/gpu/present.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "trevanoke/engine/gpu/present_sdr.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/clip_judging.h"

namespace trevanoke::engine {
namespace {

using gpu::testing::ContextTest;

// Marks a pixel as outside the photo when it stands in for the x position. It is finite and far
// below the -1e38 that Fixture::outside tests for, so no real coordinate can be mistaken for it.
constexpr float kOutside = -3e38f;

// ---- host rules ----

TEST(PresentParams, FinalFlagGatesTheFrameFieldsAndNoVignetteIsNeutral) {
  // One set of inputs with every optional feature switched on is packed three ways below. Whatever
  // differs between the blocks therefore comes from the two flags and not from the inputs.
  PresentInputs in;
  in.width = 40;
  in.height = 30;
  in.crop = {1, 2, 30, 20};
  in.sharpening = true;
  in.amount = 0.5f;
  in.strength = 2.0f;
  in.clip_highlights = in.clip_shadows = true;
  gpu::Image lut;
  in.monitor_lut = &lut;
  in.lut_points = 17;
  in.counting = in.write_plain = true;
  gpu::Buffer judged;
  in.judged = &judged;
  in.stacked = true;
  in.output_space = 0;
  // Reads the block as an array of 4-byte words, the way the shader's parameters are indexed here.
  // The copy through memcpy avoids reading bytes through a pointer of another type.
  auto field = [](const gpu::ParamBlock& b, int k) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.bytes().data() + 4 * k, 4);
    return v;
  };
  auto ffield = [&](const gpu::ParamBlock& b, int k) { return std::bit_cast<float>(field(b, k)); };
  // The second argument marks the final pass and the third the pass over the judged render. The
  // size of 176 bytes is 44 words, so 43 is the highest index that field may be given.
  const gpu::ParamBlock final_block = present_params(in, true, false);
  ASSERT_EQ(final_block.size(), 176u);
  EXPECT_EQ(field(final_block, 7), 2u);  // sharpen inside present
  // The expected 1.0 is the amount 0.5 times the strength 2.0.
  EXPECT_EQ(ffield(final_block, 8), 1.0f);
  // Both clipping flags are on, and the two together read as 3 in one word.
  EXPECT_EQ(field(final_block, 10), 3u);
  EXPECT_EQ(field(final_block, 11), 17u);
  EXPECT_EQ(field(final_block, 30), 1u);
  EXPECT_EQ(field(final_block, 37), 1u);
  EXPECT_EQ(field(final_block, 40), 2u);  // stacked
  const gpu::ParamBlock blur = present_params(in, false, false);
  // The same inputs without the final flag: the overlay, lattice points and the other frame fields
  // must read zero, or an earlier pass would draw or count what belongs to the last one.
  for (int k : {10, 11, 30, 37, 40}) EXPECT_EQ(field(blur, k), 0u) << k;
  EXPECT_EQ(field(blur, 7), 1u);
  const gpu::ParamBlock judged_pass = present_params(in, false, true);
  // The inputs ask for output space 0, yet the judged pass must carry 2, because the histogram is
  // counted in the judged render's space whatever the frame is shown in.
  EXPECT_EQ(field(judged_pass, 34), 2u);  // ProPhoto
  // Without a vignette: amount 0, style 0, highlights 0, scales 1, power 2, midpoint 0, feather 1.
  const float neutral[] = {0, 0, 0, 1, 1, 2, 0, 1};
  // Words 21 to 28 line up with the eight neutral values, so k - 21 turns a word index into a
  // table index; word 24, for example, is compared with neutral[3], a scale of 1.
  for (int k = 21; k <= 28; ++k) EXPECT_EQ(ffield(final_block, k), neutral[k - 21]) << k;
  // The two cutoffs are compared as exact floats, since a value lying right on a cutoff must fall
  // on the same side on both processors. Both numbers return as test pixels in
  // HistogramCountsExactlyAsTheCpuHistogram.
  EXPECT_EQ(ffield(final_block, 41), 0.9987365f);
  EXPECT_EQ(ffield(final_block, 42), 0.0012383901f);
}

TEST(PresentReadbacks, RowPitchAndReducedSizes) {
  // A row takes 4 bytes a pixel, rounded up to a multiple of 256: 64 pixels fill 256 bytes
  // exactly, while 65 need 260 and so take 512.
  EXPECT_EQ(readback_row_bytes(64), 256u);
  EXPECT_EQ(readback_row_bytes(65), 512u);
  EXPECT_EQ(readback_row_bytes(100), 512u);
  EXPECT_EQ(readback_row_bytes(1), 256u);
  using Size = std::array<std::uint32_t, 2>;
  // The long edge becomes 1000 and the short one 2000 · 1000 / 3000 = 666.7, rounded to 667.
  EXPECT_EQ(reduced_texture_size(3000, 2000, 1000), (Size{1000, 667}));
  // A target longer than the image leaves the size alone; a reduction never enlarges.
  EXPECT_EQ(reduced_texture_size(3000, 2000, 4000), (Size{3000, 2000}));
  // Neither edge may reach zero, as a texture needs at least one pixel each way. A target of 0
  // gives 1 × 1, and in the next case 3 · 100 / 2000 = 0.15 is raised to 1.
  EXPECT_EQ(reduced_texture_size(3000, 2000, 0), (Size{1, 1}));
  EXPECT_EQ(reduced_texture_size(2000, 3, 100), (Size{100, 1}));
  // The rows of a megapixel are unpacked in parallel; one row fewer is not.
  for (const std::uint32_t h : {1024u, 1023u}) {
    // 1024 pixels take 4096 bytes, already a multiple of 256, so these rows carry no padding.
    const std::uint32_t padded = readback_row_bytes(1024);
    std::vector<std::byte> rows(std::size_t{padded} * h);
    // The bytes wrap at 256, and because 7 is odd, no two of 256 neighbouring bytes are equal. A
    // channel or column read from the wrong place nearby would show.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::byte>(i * 7);
    std::vector<std::uint8_t> rgb(std::size_t{1024} * h * 3);
    // The return value tells whether the parallel path ran: 1024 · 1024 pixels reach the threshold
    // and 1023 · 1024 do not. The pixels are checked for both paths.
    EXPECT_EQ(unpack_rgba_rows(rows, 1024, h, padded, rgb), h == 1024);
    // A pixel of the last row is looked at, the one that a wrong split of the rows would leave
    // unwritten. The source steps by 4 bytes and the result by 3, as alpha is dropped.
    const std::size_t y = h - 1, x = 1000;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(rgb[(y * 1024 + x) * 3 + c],
                static_cast<std::uint8_t>(rows[y * padded + 4 * x + c]));
    }
  }
}

class PresentDeviceTest : public ContextTest {
 protected:
  gpu::Device& device() { return context().device(); }
  // Fetches the pipelines from the context. The check is an EXPECT because an ASSERT returns
  // nothing from the function, which a function returning a reference does not allow.
  PresentPipelines& pipelines() {
    auto p = present_pipelines_of(context(), srgb_code_lut());
    EXPECT_TRUE(p) << p.error().message;
    return **p;
  }
};

TEST_F(PresentDeviceTest, LeasesReuseIdleSlotsAndKeepFewIdle) {
  PresentPipelines& p = pipelines();
  // Generations are compared with this starting value rather than with fixed numbers, so the test
  // holds even if the pipelines have already handed out leases.
  const std::uint64_t start = p.lease_counter;
  auto a = lease_texture_slot(p, device(), SlotKind::kFrame, 0, 120, 80);
  auto b = lease_texture_slot(p, device(), SlotKind::kFrame, 0, 120, 80);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->slot, b->slot);  // the first is still held
  EXPECT_EQ(a->generation, start + 1);
  EXPECT_EQ(b->generation, start + 2);
  // A raw pointer remembers which slot it was without holding it; a second shared handle would
  // keep the slot leased and prevent the reuse tested below.
  TextureSlot* newer = b->slot.get();
  // Letting go of the handle is what makes a slot idle. The pool keeps its own entry, so the
  // texture remains available for the next lease of the same size.
  a->slot.reset();
  b->slot.reset();
  auto c = lease_texture_slot(p, device(), SlotKind::kFrame, 0, 120, 80);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot.get(), newer);  // the most recently leased idle slot
  // A reused slot is stamped with a new generation, so that a holder of an older number can tell
  // that the content has been replaced.
  EXPECT_EQ(c->slot->generation, start + 3);
  c->slot.reset();
  // Counts the pool's entries of one kind and variant, whether they are held or idle.
  auto count = [&](SlotKind kind, std::uint8_t variant) {
    return std::count_if(p.slots.begin(), p.slots.end(), [&](const PresentPipelines::Entry& e) {
      return e.kind == kind && e.variant == variant;
    });
  };
  // Each lease here is a temporary that ends with its statement, so every slot is idle again
  // before the next width is asked for. No width matches an earlier slot, so each lease needs a
  // new texture and the pool has to drop old ones.
  for (std::uint32_t w : {30u, 31u, 32u}) {
    ASSERT_TRUE(lease_texture_slot(p, device(), SlotKind::kFrame, 0, w, 20));
  }
  // Five textures of this kind were made in all, two of 120 × 80 and three of 20 rows, and two
  // remain.
  EXPECT_EQ(count(SlotKind::kFrame, 0), 2);
  // Variants of frames are kept apart; thumbnails ignore them and keep one idle.
  auto held = lease_texture_slot(p, device(), SlotKind::kFrame, 1, 30, 20);
  ASSERT_TRUE(held);
  // A held slot of variant 1 neither takes the place of the idle ones of variant 0 nor pushes them
  // out.
  EXPECT_EQ(count(SlotKind::kFrame, 0), 2);
  EXPECT_EQ(count(SlotKind::kFrame, 1), 1);
  for (std::uint32_t w : {10u, 11u}) {
    // The lowest bit of the width gives the two leases different variants, 0 for width 10 and 1
    // for width 11, so keeping one idle slot per variant would leave two.
    ASSERT_TRUE(lease_texture_slot(p, device(), SlotKind::kThumbnail, w & 1, w, 10));
  }
  EXPECT_EQ(count(SlotKind::kThumbnail, 0) + count(SlotKind::kThumbnail, 1), 1);
}

// ---- the present pass on uploaded pixels ----

// A developed region to present: sRGB pixels, an optional ProPhoto plane, positions with a band
// of pixels outside the photo (x + y below `outside`).
struct Fixture {
  std::uint32_t width = 0, height = 0;
  std::vector<float> shown;   // packed RGB
  std::vector<float> judged;  // packed RGB, ProPhoto
  // Two floats a pixel, x then y, in the same row order as the colours.
  std::vector<float> positions;
  // Only x is tested, because that is where the marker is written.
  bool outside(std::size_t i) const { return positions[2 * i] <= -1e38f; }
};

Fixture photo_fixture(std::uint32_t w, std::uint32_t h, std::uint32_t outside) {
  std::optional<RgbImage> photo = gpu::testing::centre_crop(
      gpu::testing::decode_with_djpeg(gpu::testing::kMatePhotos[0]), w, h);
  Fixture f;
  if (!photo) return f;
  f.width = photo->width;
  f.height = photo->height;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const RgbF& v = photo->pixels[std::size_t{y} * f.width + x];
      f.shown.insert(f.shown.end(), {v[0], v[1], v[2]});
      // A ProPhoto-like plane of the same content, pushed into both clipping ends.
      for (int c = 0; c < 3; ++c)
        f.judged.push_back(std::clamp(v[c] * 1.25f - 0.1f, -0.05f, 1.05f));
      // The pixels outside form a triangle at the top left corner. With `outside` at 24 and a crop
      // starting at (10, 8), those with x + y below 6 inside the crop remain, which is 21 pixels.
      const bool out = x + y < outside;
      f.positions.insert(f.positions.end(),
                         {out ? kOutside : static_cast<float>(x), static_cast<float>(y)});
    }
  }
  return f;
}

// The CPU's finish of packed pixels: sharpening at sigma, then the spatial finish, in a space.
base::Image3F cpu_finish(const std::vector<float>& packed, std::uint32_t w, std::uint32_t h,
                         const model::Recipe& recipe, const PresentGeometry& g,
                         std::uint8_t space) {
  // The CPU finishing works on separate channel planes, so the packed floats are first spread over
  // three of them.
  base::Image3F image = base::Image3F::create(w, h).value();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) image.row(c, y)[x] = packed[3 * (std::size_t{y} * w + x) + c];
    }
  }
  // Sharpening runs before the vignette and grain, so that grain is not itself sharpened; the
  // shader must keep the same order. Its width comes from the geometry's sigma, passed apart from
  // the recipe.
  EXPECT_TRUE(quality::sharpen_with_radius(image.view(), recipe, g.sigma, nullptr, space));
  // Origin and full size place the region within the whole photo, so a vignette is centred on the
  // photo and not on the uploaded piece.
  effects::spatial_finish_scaled(image.view(), recipe, g.origin_x, g.origin_y, g.full_w, g.full_h,
                                 g.scale, space);
  return image;
}

// Converts one float to the byte that the CPU render would write, by sending a one-pixel grey
// image through rgb8. The rounding is thus the engine's own and isn't repeated here.
std::uint8_t cpu_byte(float v) {
  Rendered r{std::vector<RgbF>{RgbF{v, v, v}}, 1, 1, OutputSpace::kSrgb};
  return r.rgb8()[0];
}

// The CPU histogram of the crop of a finished ProPhoto render, pixels outside the photo left out.
Histogram cpu_histogram(const base::Image3F& judged, const Fixture& f, const PresentGeometry& g) {
  std::vector<RgbF> pixels;
  for (std::uint32_t y = g.crop_y; y < g.crop_y + g.crop_h; ++y) {
    for (std::uint32_t x = g.crop_x; x < g.crop_x + g.crop_w; ++x) {
      const std::size_t i = std::size_t{y} * f.width + x;
      if (f.outside(i)) {
        // The NaN pixel keeps its place in the list while the histogram leaves it out.
        pixels.push_back({NAN, NAN, NAN});
      } else {
        pixels.push_back({judged.row(0, y)[x], judged.row(1, y)[x], judged.row(2, y)[x]});
      }
    }
  }
  return *rgb_histogram(pixels).histogram;
}

// Holds the buffers of one fixture. `judged` is filled only when the judged render has a buffer of
// its own; in the stacked layout it stays empty.
struct Uploaded {
  DevelopedRegion developed;
  gpu::Buffer judged;
};

Uploaded upload(gpu::Device& device, const Fixture& f, bool stacked) {
  std::vector<float> pixels = f.shown;
  // Stacked means one buffer with the shown pixels first and the judged ones right after, so the
  // judged render starts at float 3 · width · height.
  if (stacked) pixels.insert(pixels.end(), f.judged.begin(), f.judged.end());
  Uploaded u;
  u.developed.width = f.width;
  u.developed.height = f.height;
  u.developed.pixels = *device.create_buffer_with_data("Developed pixels", gpu::kStorage,
                                                       std::as_bytes(std::span(pixels)));
  u.developed.positions = *device.create_buffer_with_data("Device positions", gpu::kStorage,
                                                          std::as_bytes(std::span(f.positions)));
  if (!stacked) {
    u.judged = *device.create_buffer_with_data("Judged render", gpu::kStorage,
                                               std::as_bytes(std::span(f.judged)));
  }
  return u;
}

// Sets the amounts that the cases vary and fixes all the other sliders at values away from zero,
// so that a wrongly passed slider changes the pixels. With every amount at 0, those sliders have
// nothing to act on.
model::Recipe finishing_recipe(float sharpening, float vignette, int style, float grain) {
  model::Recipe r;
  r.sharpening = sharpening;
  r.sharpening_radius = 1.3f;
  r.sharpening_detail = 0.6f;
  r.sharpening_masking = 0.2f;
  r.effects.vignette = vignette;
  // The callers pass 0 for Highlight Priority, 1 for Color Priority and 2 for Paint Overlay.
  r.effects.vignette_style = static_cast<decltype(r.effects.vignette_style)>(style);
  r.effects.vignette_highlights = 0.4f;
  r.effects.vignette_roundness = 0.3f;
  r.effects.vignette_feather = 0.6f;
  r.effects.grain = grain;
  r.effects.grain_size = 0.4f;
  r.effects.grain_roughness = 0.3f;
  r.effects.grain_seed = 1234;
  return r;
}

TEST_F(PresentDeviceTest, FinishedFrameAndHistogramFollowTheCpuOnARealPhoto) {
  const Fixture f = photo_fixture(300, 200, 24);
  if (f.width == 0) GTEST_SKIP() << "mate-backgrounds or djpeg missing";
  // The crop of 260 × 180 at (10, 8) leaves a margin inside the 300 × 200 region, so sharpening at
  // the crop's edge reads real neighbours. The region in turn lies at (40, 30) in a photo of 420 ×
  // 330.
  const PresentGeometry g{10, 8, 260, 180, 40, 30, 420, 330, 1.3f, 0.75f};
  struct Case {
    const char* name;
    model::Recipe recipe;
    bool stacked;
  };
  // The cases mix both layouts of the judged render with each vignette style, with and without
  // grain. The first two share a recipe and differ only in the layout.
  const Case cases[] = {
      {"sharpening only, stacked judged render", finishing_recipe(0.7f, 0, 0, 0), true},
      {"sharpening only, second judged render", finishing_recipe(0.7f, 0, 0, 0), false},
      {"darkening Highlight Priority and grain", finishing_recipe(0.4f, -0.6f, 0, 0.5f), true},
      {"lightening Color Priority", finishing_recipe(0.0f, 0.5f, 1, 0), false},
      {"darkening Color Priority and grain", finishing_recipe(0.3f, -0.45f, 1, 0.35f), false},
      {"Paint Overlay", finishing_recipe(0.5f, -0.7f, 2, 0), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Uploaded u = upload(device(), f, test.stacked);
    GpuPresentRequest request;
    request.frame = true;
    // In the stacked layout the judged argument is the developed buffer itself, and the flag after
    // it says so.
    auto presented = present_developed_on_gpu(context(), gpu::Commands("Present"), u.developed,
                                              test.stacked ? &u.developed.pixels : &u.judged,
                                              test.stacked, 0, test.recipe, g, request,
                                              ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
    ASSERT_TRUE(presented) << presented.error().message;
    ASSERT_TRUE(presented->frame_readback);
    const RgbReadback& frame = *presented->frame_readback;
    ASSERT_EQ(frame.width, g.crop_w);
    // The frame comes back as the crop alone, 4 bytes a pixel without row padding.
    ASSERT_EQ(frame.samples.size(), std::size_t{g.crop_w} * g.crop_h * 4);

    const base::Image3F cpu = cpu_finish(f.shown, f.width, f.height, test.recipe, g, 0);
    std::size_t over_one = 0;
    int worst = 0;
    for (std::uint32_t y = 0; y < g.crop_h; ++y) {
      for (std::uint32_t x = 0; x < g.crop_w; ++x) {
        const std::uint8_t* t = &frame.samples[(std::size_t{y} * g.crop_w + x) * 4];
        ASSERT_EQ(t[3], 255);
        for (int c = 0; c < 3; ++c) {
          // The frame starts at the crop's corner while the CPU image covers the whole region,
          // hence the offsets. Pixels outside the photo are compared too, so they must be finished
          // like the others.
          const int d = std::abs(t[c] - cpu_byte(cpu.row(c, g.crop_y + y)[g.crop_x + x]));
          worst = std::max(worst, d);
          over_one += d > 1;
        }
      }
    }
    std::printf("%s: worst %d codes, %zu samples over 1\n", test.name, worst, over_one);
    EXPECT_LE(worst, 2);
    // One sample in a thousand may differ by 2 codes: 0.001 · 3 · 260 · 180 gives 140 samples.
    EXPECT_LE(static_cast<double>(over_one), 0.001 * 3 * g.crop_w * g.crop_h);

    // The judged render finished in ProPhoto and counted as the CPU histogram counts it: equal
    // to the count without effects (the same floats), within a few values per bin with them.
    std::vector<float> judged_packed = f.judged;
    const base::Image3F judged = cpu_finish(judged_packed, f.width, f.height, test.recipe, g, 2);
    const Histogram want = cpu_histogram(judged, f, g);
    // Vignette and grain are computed separately on each processor and may differ in the last
    // bits, which can carry a value over a bin's edge. Without them the counts must agree exactly.
    const bool same_floats = test.recipe.effects.vignette == 0 && test.recipe.effects.grain == 0;
    std::uint64_t moved = 0;
    for (std::size_t k = 0; k < kHistogramBins; ++k) {
      moved += static_cast<std::uint64_t>(
          std::abs(static_cast<std::int64_t>(presented->histogram[k]) - want[k]));
      if (same_floats) {
        ASSERT_EQ(presented->histogram[k], want[k]) << k;
      }
    }
    std::printf("%s: histogram counts moved %llu\n", test.name,
                static_cast<unsigned long long>(moved));
    // A value that lands in another bin adds 2 to `moved`, one bin being short and the other over.
    // The bound of 3 · 260 · 180 / 500 = 280 thus allows 140 such values.
    EXPECT_LE(moved, 3 * g.crop_w * g.crop_h / 500);
  }
}

TEST_F(PresentDeviceTest, HistogramCountsExactlyAsTheCpuHistogram) {
  // Every 16-bit level boundary region, exact white and black, out-of-range values and NaN-free
  // pixels outside the photo: with no sharpening and no effects the device counts the very values
  // the CPU counts.
  Fixture f;
  f.width = 97;
  f.height = 71;
  const std::size_t n = std::size_t{f.width} * f.height;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(i) / static_cast<float>(n - 1);
    const float special[] = {0.0f, 1.0f, 0.9987365f, 0.0012383901f, -0.2f, 1.3f, 0.04f};
    // In every 11 pixels, seven take a special value and four the ramp. As 11 and 13 share no
    // factor, each special value falls both inside the photo and on the outside pixels set two
    // lines below.
    const float r = i % 11 < 7 ? special[i % 11] : v;
    f.shown.insert(f.shown.end(), {v, v, v});
    f.judged.insert(f.judged.end(), {r, std::pow(v, 0.45f), 1.0f - v});
    f.positions.insert(f.positions.end(), {i % 13 == 0 ? kOutside : 1.0f, 0.0f});
  }
  const PresentGeometry g{0, 0, f.width, f.height, 0, 0, f.width, f.height, 1.0f, 1.0f};
  const model::Recipe plain = finishing_recipe(0, 0, 0, 0);
  const Uploaded u = upload(device(), f, false);
  base::Image3F judged = cpu_finish(f.judged, f.width, f.height, plain, g, 2);
  const Histogram want = cpu_histogram(judged, f, g);
  // The request is a default one, so this also shows that counting doesn't depend on asking for a
  // frame.
  auto presented = present_developed_on_gpu(context(), gpu::Commands("Present"), u.developed,
                                            &u.judged, false, 0, plain, g, {}, ThresholdSide::kNone,
                                            true, srgb_code_lut(), nullptr);
  ASSERT_TRUE(presented) << presented.error().message;
  for (std::size_t k = 0; k < kHistogramBins; ++k) ASSERT_EQ(presented->histogram[k], want[k]) << k;
  // The pass that only judges takes the judged render as its developed pixels, with the same
  // positions, and must reach the same counts as the full present.
  auto judged_only =
      judge_developed_on_gpu(context(), gpu::Commands("Judge"),
                             DevelopedRegion{u.judged, u.developed.positions, f.width, f.height},
                             plain, g, srgb_code_lut(), nullptr);
  ASSERT_TRUE(judged_only) << judged_only.error().message;
  EXPECT_EQ(*judged_only, want);
  // A view variant turns counting off.
  GpuPresentRequest variant;
  variant.variant = 1;
  presented = present_developed_on_gpu(context(), gpu::Commands("Present"), u.developed, &u.judged,
                                       false, 0, plain, g, variant, ThresholdSide::kNone, true,
                                       srgb_code_lut(), nullptr);
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->histogram, GpuHistogram{});
}

// A small fixture of chosen values: a grey ramp, a clipped-highlight column and a crushed one,
// pixels outside the photo in the first row.
Fixture chosen_fixture() {
  Fixture f;
  f.width = 70;
  f.height = 9;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      // Dividing by 69 makes the last column exactly 1, so column 69 clips in red just as column 5
      // does.
      const float v = static_cast<float>(x) / 69.0f;
      f.shown.insert(f.shown.end(), {v, 0.5f, 1.0f - v});
      float j = v;
      if (x == 5) j = 1.0f;
      if (x == 6) j = 0.0f;
      // Column 5 clips in red alone, while column 6 is black in all three channels. Column 0 has
      // red at 0 but green and blue above it, which the overlay test expects to stay unmarked.
      f.judged.insert(f.judged.end(), {j, x == 6 ? 0.0f : 0.5f, x == 6 ? 0.0f : 0.3f});
      f.positions.insert(f.positions.end(), {y == 0 ? kOutside : 1.0f, 0.0f});
    }
  }
  return f;
}

TEST_F(PresentDeviceTest, OverlayMonitorProfileViewsAndReductions) {
  const Fixture f = chosen_fixture();
  const Uploaded u = upload(device(), f, false);
  const PresentGeometry g{0, 0, f.width, f.height, 0, 0, f.width, f.height, 1.0f, 1.0f};
  const model::Recipe plain = finishing_recipe(0, 0, 0, 0);
  // An inverting lattice of 18 points: its knots fall on bytes 15·i exactly.
  auto lut = std::make_shared<MonitorLut>();
  lut->points = 18;
  // Red varies slowest and blue fastest in the texels. The last knot, 17, gives 255 - 15 · 17 = 0.
  for (std::uint32_t r = 0; r < 18; ++r)
    for (std::uint32_t gr = 0; gr < 18; ++gr)
      for (std::uint32_t b = 0; b < 18; ++b)
        lut->texels.insert(lut->texels.end(), {static_cast<std::uint8_t>(255 - 15 * r),
                                               static_cast<std::uint8_t>(255 - 15 * gr),
                                               static_cast<std::uint8_t>(255 - 15 * b), 255});
  GpuPresentRequest request;
  // The loupe is asked for next to the frame because it gives the plain bytes, before the profile
  // and overlay, from which the frame's expected colours are worked out.
  request.frame = request.loupe = true;
  request.thumbnail = 35;
  request.navigator = 20;
  request.monitor_lut = lut;
  request.clip_highlights = request.clip_shadows = true;
  auto presented = present_developed_on_gpu(context(), gpu::Commands("Present"), u.developed,
                                            &u.judged, false, 0, plain, g, request,
                                            ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
  ASSERT_TRUE(presented) << presented.error().message;
  ASSERT_TRUE(presented->loupe && presented->frame_readback && presented->thumbnail);
  ASSERT_TRUE(presented->navigator);
  EXPECT_EQ(presented->navigator->slot->width, 20u);
  const RgbReadback& loupe = *presented->loupe;
  const RgbReadback& frame = *presented->frame_readback;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::size_t i = std::size_t{y} * f.width + x;
      const std::uint8_t* plain_px = &loupe.samples[3 * i];
      const std::uint8_t* shown = &frame.samples[4 * i];
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(plain_px[c], cpu_byte(f.shown[3 * i + c])) << x << "," << y;
      }
      std::array<int, 3> want{255 - plain_px[0], 255 - plain_px[1], 255 - plain_px[2]};
      // The overlay colours are expected as they are, not inverted, so the overlay must be laid on
      // after the monitor profile. One clipped channel is enough for red, while blue needs all
      // three crushed. Row 0 lies outside the photo and gets neither.
      if (y > 0 && (x == 5 || x == 69)) want = {255, 40, 40};
      if (y > 0 && x == 6) want = {40, 80, 255};
      // The lattice interpolates between its knots, so one code of rounding is allowed here; the
      // plain copy above must match exactly.
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(shown[c], want[c], 1) << x << "," << y << " " << c;
    }
  }
  // The thumbnail is the plain copy box-reduced 2:1 (35 × 5 of 70 × 9 rows: spans of 2 columns).
  const RgbReadback& thumb = *presented->thumbnail;
  ASSERT_EQ(thumb.width, 35u);
  ASSERT_EQ(thumb.height, 5u);
  for (std::uint32_t x = 0; x < 35; ++x) {
    // Row 0 of the thumbnail is source row 0 (rows 9 · 0 / 5 up to 9 · 1 / 5).
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (std::uint32_t sy = 0; sy < 1; ++sy)
        for (std::uint32_t sx = 2 * x; sx < 2 * x + 2; ++sx)
          sum += loupe.samples[3 * (sy * 70 + sx) + c];
      EXPECT_NEAR(thumb.samples[3 * x + c], sum / 2, 1.0) << x;
    }
  }

  // The threshold views: highlights light clipped channels on black, shadows cut crushed ones out
  // of white; outside the photo black and white; nothing is reduced.
  for (const ThresholdSide side : {ThresholdSide::kHighlights, ThresholdSide::kShadows}) {
    SCOPED_TRACE(side == ThresholdSide::kHighlights ? "highlights" : "shadows");
    // The judged values are uploaded as the pixels to show, since a threshold view looks at those
    // directly. That is why the call below passes no judged buffer and names space 2.
    const Uploaded view_pixels =
        upload(device(), Fixture{f.width, f.height, f.judged, {}, f.positions}, false);
    GpuPresentRequest r;
    r.frame = true;
    r.loupe = true;
    r.thumbnail = 10;
    auto view = present_developed_on_gpu(context(), gpu::Commands("Threshold view"),
                                         view_pixels.developed, nullptr, false, 2, plain, g, r,
                                         side, true, srgb_code_lut(), nullptr);
    ASSERT_TRUE(view) << view.error().message;
    // The loupe and thumbnail were requested, yet a threshold view must leave them out: its black
    // and white pixels are no picture to reduce.
    EXPECT_FALSE(view->loupe);
    EXPECT_FALSE(view->thumbnail);
    ASSERT_TRUE(view->frame_readback);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const std::size_t i = std::size_t{y} * f.width + x;
        for (int c = 0; c < 3; ++c) {
          const float v = f.judged[3 * i + c];
          // Each channel is judged by itself, unlike in the overlay. Column 5 has red 1.0, green
          // 0.5 and blue 0.3, so the highlight view shows it pure red.
          const bool lit = side == ThresholdSide::kHighlights ? y > 0 && v >= kHighlightCutoff
                                                              : y == 0 || v > kShadowCutoff;
          ASSERT_EQ(view->frame_readback->samples[4 * i + c], lit ? 255 : 0) << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trevanoke::engine
