#include "trevanoke/engine/tone/rendered_tone_inverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevanoke::engine {
namespace {

// The process's tables over the scene tone code's curves, and the curves themselves.
const RenderedToneInverse& inverse() {
  return rendered_tone_inverse();
}

const RenderedToneCurves& curves() {
  static const RenderedToneCurves c;
  return c;
}

TEST(RenderedToneInverse, LinearLookup) {
  const RenderedToneInverse& t = inverse();
  EXPECT_EQ(t.inverse(0.0f), 0.0f);
  EXPECT_EQ(t.inverse(-1.0f), 0.0f);
  EXPECT_EQ(t.inverse(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(t.inverse(2.0f), t.inverse(1.0f));
  // A knot's own display value gives exactly that knot's scene value.
  const float knot = t.linear_table()[3000];
  EXPECT_EQ(t.inverse(knot), std::exp2(3000 * 32.0f / 4096.0f - 24.0f));
  // Round trip through the curve, within the table's resolution.
  for (float s : {0.001f, 0.01f, 0.18f, 0.5f, 0.9f}) {
    EXPECT_NEAR(t.inverse(curves().rendered_tone(s)) / s, 1.0f, 2e-3f) << s;
  }
  // The neutral curve clips at 1, so display 1 gives scene 1.
  EXPECT_EQ(t.inverse(1.0f), 1.0f);
  for (std::size_t i = 1; i < t.linear_table().size(); ++i) {
    ASSERT_LE(t.linear_table()[i - 1], t.linear_table()[i]);
  }
}

TEST(RenderedToneInverse, LogLookup) {
  const RenderedToneInverse& t = inverse();
  EXPECT_EQ(t.inverse_log(0.5f), 0.5f);
  EXPECT_EQ(t.inverse_log(0.9f), 0.9f);
  EXPECT_EQ(t.inverse_log(0.0f), 0.0f);
  for (float s : {0.001f, 0.05f, 0.2f, 0.45f}) {
    EXPECT_NEAR(t.inverse_log(curves().rendered_tone_log(s)) / s, 1.0f, 2e-3f) << s;
  }
  for (std::size_t i = 1; i < t.log_table().size(); ++i) {
    ASSERT_LE(t.log_table()[i - 1], t.log_table()[i]);
  }
}

TEST(RenderedToneInverse, UnrenderColourKeepsGreysAndOrder) {
  const RenderedToneInverse& t = inverse();
  const decode::Rgb grey = t.unrender_color({0.5f, 0.5f, 0.5f});
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
  // A grey goes through the default tone curve's inverse, then the scene curve's.
  EXPECT_EQ(grey[0], t.inverse(curves().inverse_default_tone_curve(0.5f)));
  EXPECT_LT(grey[0], 0.5f);
  // White stays white.
  EXPECT_EQ(t.unrender_color({1, 1, 1}), (decode::Rgb{1, 1, 1}));
  // Non-finite channels count as 0.
  EXPECT_EQ(t.unrender_color({INFINITY, 0.0f, std::numeric_limits<float>::quiet_NaN()}),
            t.unrender_color({0, 0, 0}));
  for (const decode::Rgb& c : {decode::Rgb{0.2f, 0.7f, 0.4f}, decode::Rgb{0.9f, 0.1f, 0.3f},
                               decode::Rgb{0.05f, 0.06f, 0.9f}}) {
    const decode::Rgb u = t.unrender_color(c);
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        if (c[i] < c[j]) {
          EXPECT_LT(u[i], u[j]) << i << j;
        }
      }
    }
  }
}

TEST(RenderedToneInverse, WholeImageFromSharedPixels) {
  auto image = base::Image3F::create(3, 2).value();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 2; ++y) {
      for (std::size_t x = 0; x < 3; ++x) image.row(c, y)[x] = 0.1f * (x + 1) + 0.2f * c;
    }
  }
  decode::DevelopedPhoto photo;
  photo.image.pixels =
      decode::PixelStore(std::make_shared<const base::Image3F>(image.copy().value()));
  auto out = unrender_image_pixels(std::move(photo), inverse());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->image.pixels.is_dense());
  const decode::Rgb want =
      inverse().unrender_color({image.row(0, 1)[2], image.row(1, 1)[2], image.row(2, 1)[2]});
  EXPECT_EQ(out->image.pixels.pixel_at(5), want);
}

}  // namespace
}  // namespace trevanoke::engine
