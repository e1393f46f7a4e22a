// Blown highlights of a real raw turn grey when the photo is darkened: the Canon EOS D30 CRW of
// ../shared/rawsamples has a window clipped in every channel, which a photographer expects to
// come out neutral at Exposure −5 in the 600-pixel preview, from the quick decode the first
// preview is made of and from the full one that follows it, not in the tint of the white-balance
// gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "trevanoke/core/tests/photo_fixture.h"
#include "trevanoke/core/view_render.h"

namespace trevanoke::core {
namespace {

constexpr const char* kCrw = "../shared/rawsamples/Canon_EOS-D30.CRW";
constexpr uint32_t kEdge = 600;

struct Rgb8Frame {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

Rgb8Frame preview_at(const testing::Photo& p, float exposure) {
  model::Recipe r = p.start;
  r.exposure = exposure;
  auto f = render_view(*p.opened->context, *p.decoded, r, ViewLongEdge{kEdge});
  EXPECT_TRUE(f) << (f ? "" : f.error().alternate());
  if (!f) return {};
  return {f->width, f->height, to_rgb8(f->pixels)};
}

// The preview pixels whose developed pixels (and their neighbours) are at the sensor's clipping
// in all three channels: every channel at least 0.9 of its white-balance gain, the value a
// sample at the white level takes.
std::vector<std::size_t> clipped_in_every_channel(const decode::DevelopedPhoto& d, uint32_t w,
                                                  uint32_t h) {
  const decode::PixelStore& pixels = d.image.pixels;
  const std::size_t dw = pixels.width(), dh = pixels.height();
  const auto& gains = d.description.gains;
  auto clipped = [&](std::size_t x, std::size_t y) {
    const decode::Rgb v = pixels.pixel_at(y * dw + x);
    for (int c = 0; c < 3; ++c) {
      if (!(v[c] >= 0.9f * gains[c])) return false;
    }
    return true;
  };
  std::vector<std::size_t> out;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const std::size_t x0 = x * dw / w, x1 = std::min(dw, (x + 1) * dw / w + 1);
      const std::size_t y0 = y * dh / h, y1 = std::min(dh, (y + 1) * dh / h + 1);
      bool all = x0 > 0 && y0 > 0;
      for (std::size_t yy = y0 - (y0 > 0); all && yy < y1; ++yy)
        for (std::size_t xx = x0 - (x0 > 0); all && xx < x1; ++xx) all = clipped(xx, yy);
      if (all) out.push_back(std::size_t{y} * w + x);
    }
  }
  return out;
}

TEST(ClippedHighlights, TurnGreyWhenDarkened) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full decode" : "quick decode");
    const testing::Photo p = testing::photo_at(kCrw, full);
    if (!p.decoded) GTEST_SKIP() << "the raw samples are not beside the source tree";
    const Rgb8Frame bright = preview_at(p, 0.0f);
    const Rgb8Frame dark = preview_at(p, -5.0f);
    ASSERT_EQ(std::max(bright.w, bright.h), kEdge);
    ASSERT_EQ(dark.rgb.size(), bright.rgb.size());
    const auto clipped = clipped_in_every_channel(*p.decoded->photo, bright.w, bright.h);
    ASSERT_GT(clipped.size(), 500u);  // the window of the scene
    double sum[3] = {0, 0, 0};
    int worst = 0;
    std::size_t not_white = 0;
    for (const std::size_t i : clipped) {
      const uint8_t* b = &bright.rgb[3 * i];
      const uint8_t* d = &dark.rgb[3 * i];
      not_white += std::min({b[0], b[1], b[2]}) < 255;
      worst = std::max(worst, std::max({d[0], d[1], d[2]}) - std::min({d[0], d[1], d[2]}));
      for (int c = 0; c < 3; ++c) sum[c] += d[c];
    }
    EXPECT_EQ(not_white, 0u) << "of " << clipped.size() << " clipped pixels, at 0 EV";
    const double n = static_cast<double>(clipped.size());
    const double mean[3] = {sum[0] / n, sum[1] / n, sum[2] / n};
    EXPECT_LE(worst, 4) << "mean " << mean[0] << " " << mean[1] << " " << mean[2];
    EXPECT_LE(std::max({mean[0], mean[1], mean[2]}) - std::min({mean[0], mean[1], mean[2]}), 1.5);
    // Darkened, not black: a grey well above the shadows.
    EXPECT_GT(mean[1], 40.0);
    EXPECT_LT(mean[1], 200.0);
  }
}

}  // namespace
}  // namespace trevanoke::core
