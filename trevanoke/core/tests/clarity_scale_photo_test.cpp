// Clarity and Dehaze on a real photo at preview sizes: a preview of any size shows the local
// contrast change of the full-size render scaled down to it (the local tone and haze maps are
// read at the rendered photo's own pixels, also when a preview renders a reduced copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"

namespace trevanoke::core {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

struct Frame {
  uint32_t w = 0, h = 0;
  trevanoke::base::UninitVector<float> rgb;
};

// The frame box-reduced by a whole factor (the mean of each k × k block).
Frame reduced(const Frame& f, uint32_t k) {
  Frame out{f.w / k, f.h / k, {}};
  out.rgb.assign(3 * std::size_t{out.w} * out.h, 0.0f);
  for (uint32_t y = 0; y < out.h * k; ++y) {
    for (uint32_t x = 0; x < out.w * k; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        out.rgb[3 * ((y / k) * std::size_t{out.w} + x / k) + c] +=
            f.rgb[3 * (y * std::size_t{f.w} + x) + c] / static_cast<float>(k * k);
      }
    }
  }
  return out;
}

// The mean local contrast of a frame: the mean distance of each pixel's log2 luminance from the
// mean over a square window whose side is 1 % of the long edge (at least 3 pixels).
double local_log_contrast(const Frame& f) {
  const uint32_t w = f.w, h = f.h;
  std::vector<double> sat((w + 1) * std::size_t{h + 1}, 0.0);
  std::vector<double> l(std::size_t{w} * h);
  for (std::size_t i = 0; i < l.size(); ++i) {
    const float y =
        0.2126f * f.rgb[3 * i] + 0.7152f * f.rgb[3 * i + 1] + 0.0722f * f.rgb[3 * i + 2];
    l[i] = std::log2(std::max(y, 1e-4f));
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      sat[(y + 1) * (w + 1) + x + 1] = l[y * w + x] + sat[y * (w + 1) + x + 1] +
                                       sat[(y + 1) * (w + 1) + x] - sat[y * (w + 1) + x];
    }
  }
  const auto r = static_cast<uint32_t>(std::max(1.0, std::round(0.01 * std::max(w, h) / 2.0)));
  double sum = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t x0 = x > r ? x - r : 0, x1 = std::min(w, x + r + 1);
      const uint32_t y0 = y > r ? y - r : 0, y1 = std::min(h, y + r + 1);
      const double s = sat[y1 * (w + 1) + x1] - sat[y0 * (w + 1) + x1] - sat[y1 * (w + 1) + x0] +
                       sat[y0 * (w + 1) + x0];
      sum += std::fabs(l[y * w + x] - s / ((x1 - x0) * (y1 - y0)));
    }
  }
  return sum / (static_cast<double>(w) * h);
}

TEST(ClarityScalePhoto, APreviewOfAnySizeShowsTheFullSizeRenderScaledDown) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = open_photo(context(), kRaw);
  ASSERT_TRUE(opened);
  auto decoded = decode_photo(**opened, true, true);
  auto start = default_recipe_for_photo(**opened, *set_raw_defaults(context(), {}));
  ASSERT_TRUE(decoded && start);
  const auto render = [&](float clarity, float dehaze, const View& view) {
    model::Recipe r = start->recipe;
    r.effects.clarity = clarity;
    r.effects.dehaze = dehaze;
    auto f = render_view(*context(), **decoded, r, view);
    EXPECT_TRUE(f);
    if (!f) return Frame{};
    return Frame{f->width, f->height, std::get<FloatRgbPixels>(f->pixels).samples};
  };
  const Frame full[3] = {render(0.0f, 0.0f, ViewFull{}), render(1.0f, 0.0f, ViewFull{}),
                         render(-1.0f, 0.0f, ViewFull{})};
  ASSERT_GT(full[0].w, 1800u);
  // The change's strength in stops of log contrast: the same sign and within a factor of 1.5.
  const auto close = [](double preview, double scaled) {
    const double q = std::log(preview) / std::log(scaled);
    return q > 1.0 / 1.5 && q < 1.5;
  };
  for (const uint32_t edge : {256u, 800u, 1800u}) {
    const uint32_t k = (std::max(full[0].w, full[0].h) + edge / 2) / edge;
    const double scaled_base = local_log_contrast(reduced(full[0], k));
    const double scaled_plus = local_log_contrast(reduced(full[1], k)) / scaled_base;
    const double scaled_minus = local_log_contrast(reduced(full[2], k)) / scaled_base;
    const double base = local_log_contrast(render(0.0f, 0.0f, ViewLongEdge{edge}));
    const double plus = local_log_contrast(render(1.0f, 0.0f, ViewLongEdge{edge})) / base;
    const double minus = local_log_contrast(render(-1.0f, 0.0f, ViewLongEdge{edge})) / base;
    EXPECT_GT(plus, 1.05) << edge;
    EXPECT_LT(minus, 0.95) << edge;
    EXPECT_TRUE(close(plus, scaled_plus)) << edge << ": " << plus << " against " << scaled_plus;
    EXPECT_TRUE(close(minus, scaled_minus)) << edge << ": " << minus << " against " << scaled_minus;
  }
  // Dehaze reads its haze map the same way: at 800 pixels as the full-size render shows it.
  const uint32_t k = (std::max(full[0].w, full[0].h) + 400) / 800;
  const double scaled = local_log_contrast(reduced(render(0.0f, 1.0f, ViewFull{}), k)) /
                        local_log_contrast(reduced(full[0], k));
  const double preview = local_log_contrast(render(0.0f, 1.0f, ViewLongEdge{800})) /
                         local_log_contrast(render(0.0f, 0.0f, ViewLongEdge{800}));
  EXPECT_GT(preview, 1.1);
  EXPECT_TRUE(close(preview, scaled)) << preview << " against " << scaled;
}

}  // namespace
}  // namespace trevanoke::core
