// The built-in verdict: the closed-eye rule's thresholds, eye openness on drawn eyes, the romantic
// pair's geometry, and the verdicts with their reasons.
#include <gtest/gtest.h>

#include <random>

#include "trevanoke/cull/photo_verdict.h"

namespace trevanoke::cull {
namespace {

TEST(CullVerdict, TheClosedEyeRule) {
  struct Case {
    float o1, o2, threshold;
    bool closed;
  };
  const std::vector<Case> cases = {
      {0.20f, 0.30f, 0.314f, true},   // both below t
      {0.20f, 0.33f, 0.314f, true},   // mean 0.265 < 0.27632 and 0.33 < 0.394
      {0.25f, 0.38f, 0.314f, false},  // mean 0.315
      {0.30f, 0.40f, 0.314f, false}, {0.40f, 0.44f, 0.5f, true},  // 0.5 acts as 0.45
      {0.46f, 0.44f, 0.5f, false},   {0.0f, 0.0f, 0.01f, false},  // 0.01 or less: never closed
      {0.0f, 0.0f, 0.011f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eyes_count_as_closed(c.o1, c.o2, c.threshold), c.closed)
        << c.o1 << " " << c.o2 << " " << c.threshold;
  }
  EXPECT_EQ(sharpness_percent(0.255f), 26);
  EXPECT_EQ(sharpness_percent(0.245f), 25);
  EXPECT_EQ(sharpness_percent(NAN), 0);
  EXPECT_EQ(sharpness_percent(1e30f), INT32_MAX);
}

// A textured photo (sharp everywhere) on which eyes are drawn: an open eye is a dark iris in a
// bright band with edges across it, a closed one a flat patch.
struct Scene {
  uint32_t width = 400;
  uint32_t height = 300;
  std::vector<uint8_t> bytes;
  Scene() : bytes(std::size_t{400} * 300 * 3) {
    std::mt19937 rng(7);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 256);
  }
  RgbView view() const { return {width, height, bytes}; }
  void set(int x, int y, uint8_t v) {
    for (std::size_t c = 0; c < 3; ++c)
      bytes[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3 + c] = v;
  }
  void eye(int cx, int cy, bool open) {
    for (int y = cy - 10; y <= cy + 10; ++y) {
      for (int x = cx - 16; x <= cx + 16; ++x) {
        uint8_t v = 128;
        if (open) v = std::abs(x - cx) <= 3 ? 10 : ((x / 2) % 2 ? 250 : 140);
        set(x, y, v);
      }
    }
  }
};

Face face_at(float x, float y, float w, float h, float eye_gap, float nose_dx = 0) {
  Face f;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  const float cx = x + w / 2;
  f.landmarks[0] = {cx - eye_gap / 2, y + h * 0.4f};
  f.landmarks[1] = {cx + eye_gap / 2, y + h * 0.4f};
  f.landmarks[2] = {cx + nose_dx, y + h * 0.6f};
  f.score = 0.9f;
  return f;
}

TEST(CullVerdict, EyeOpenness) {
  Scene scene;
  scene.eye(100, 100, true);
  scene.eye(200, 100, false);
  const std::vector<float> lum = luminance_plane(scene.view());
  const float open = eye_openness(lum, 400, 300, {100, 100}, 60);
  const float closed = eye_openness(lum, 400, 300, {200, 100}, 60);
  EXPECT_GT(open, 0.6f);
  EXPECT_LT(closed, 0.1f);
  // Cut off by the border, or too small a rectangle: neutral.
  EXPECT_EQ(eye_openness(lum, 400, 300, {-50, 150}, 60), 0.7f);
  EXPECT_EQ(eye_openness(lum, 400, 300, {450, 150}, 60), 0.7f);
  EXPECT_EQ(eye_openness(lum, 400, 300, {200, -12}, 60), 0.7f);
  EXPECT_EQ(eye_openness(lum, 4, 4, {2, 2}, 60), 0.7f);
}

TEST(CullVerdict, VerdictsAndReasons) {
  const CullMeasureOptions options;
  Scene scene;
  // No faces: kept when sharp, blurry below the threshold; exactly the threshold is kept.
  CullResult sharp = analyze_photo(scene.view(), {}, options);
  EXPECT_EQ(sharp.status, CullStatus::kKeep);
  EXPECT_EQ(sharp.reason,
            "Sharp focus (" + std::to_string(sharpness_percent(sharp.sharpness_score)) + "%)");
  CullMeasureOptions strict = options;
  strict.blur_threshold = sharp.sharpness_score;
  EXPECT_EQ(analyze_photo(scene.view(), {}, strict).status, CullStatus::kKeep);
  strict.blur_threshold = std::nextafter(sharp.sharpness_score, 2.0f);
  CullResult soft = analyze_photo(scene.view(), {}, strict);
  EXPECT_EQ(soft.status, CullStatus::kBlurry);
  EXPECT_EQ(soft.reason, "Soft focus (sharpness " +
                             std::to_string(sharpness_percent(soft.sharpness_score)) + "%)");

  // One face with open eyes; eyes closer than 26 pixels are not judged.
  scene.eye(170, 140, true);
  scene.eye(230, 140, true);
  const Face open = face_at(140, 100, 120, 100, 60);
  std::vector<Face> faces = {open};
  CullResult one = analyze_photo(scene.view(), faces, options);
  EXPECT_EQ(one.status, CullStatus::kKeep);
  EXPECT_EQ(one.reason, "Sharp focus · 1 face open");
  ASSERT_EQ(one.faces.size(), 1u);
  EXPECT_FALSE(one.faces[0].eyes_closed);
  EXPECT_FLOAT_EQ(one.faces[0].bbox[0], 140.0f / 400);
  EXPECT_FLOAT_EQ(one.faces[0].bbox[3], 100.0f / 300);
  EXPECT_NEAR(one.sharpness_score, one.faces[0].sharpness, 1e-5f);
  const Face close_eyes = face_at(20, 20, 60, 60, 25.9f);
  CullResult near = analyze_photo(scene.view(), std::vector<Face>{close_eyes}, options);
  EXPECT_EQ(near.faces[0].eyes_open_score, 0.78f);

  // A small background face with closed eyes changes nothing, and one below a fifth of the
  // largest does not lower the sharpness.
  Scene with_small = scene;
  with_small.eye(40, 236, false);
  with_small.eye(70, 236, false);
  const Face small = face_at(25, 220, 60, 40, 30);
  CullResult three =
      analyze_photo(with_small.view(), std::vector<Face>{open, small, small}, options);
  EXPECT_EQ(three.status, CullStatus::kKeep);
  EXPECT_EQ(three.reason, "Sharp focus · 3 faces open");
  EXPECT_TRUE(three.faces[1].eyes_closed);
  EXPECT_NEAR(three.sharpness_score, three.faces[0].sharpness, 1e-5f);

  // A prominent face with closed eyes.
  Scene blink = Scene();
  blink.eye(170, 140, false);
  blink.eye(230, 140, false);
  CullResult closed = analyze_photo(blink.view(), std::vector<Face>{open}, options);
  EXPECT_EQ(closed.status, CullStatus::kClosedEyes);
  EXPECT_EQ(closed.reason, "Eyes closed / blink detected");
  CullMeasureOptions off = options;
  off.eyes_closed_threshold = 0.0f;
  EXPECT_EQ(analyze_photo(blink.view(), std::vector<Face>{open}, off).status, CullStatus::kKeep);
  // Blurry wins over closed eyes.
  CullMeasureOptions demanding = options;
  demanding.blur_threshold = 1.5f;
  EXPECT_EQ(analyze_photo(blink.view(), std::vector<Face>{open}, demanding).status,
            CullStatus::kBlurry);

  // Two faces side by side with closed eyes, two mean widths apart: a romantic pair.
  Scene couple;
  for (int cx : {80, 120, 280, 320}) couple.eye(cx, 140, false);
  const std::vector<Face> pair = {face_at(40, 100, 120, 100, 40), face_at(240, 100, 120, 100, 40)};
  CullResult romantic = analyze_photo(couple.view(), pair, options);
  EXPECT_EQ(romantic.status, CullStatus::kRomanticClosedEyes);
  EXPECT_TRUE(romantic.romantic_couple_exempt);
  EXPECT_EQ(romantic.reason, "Romantic couple moment — closed eyes kept");
  CullMeasureOptions no_romance = options;
  no_romance.allow_romantic_closed_eyes = false;
  CullResult plain = analyze_photo(couple.view(), pair, no_romance);
  EXPECT_EQ(plain.status, CullStatus::kClosedEyes);
  EXPECT_FALSE(plain.romantic_couple_exempt);

  // An invalid image measures as an empty one.
  CullResult empty = analyze_photo(RgbView{10, 10, {}}, {}, options);
  EXPECT_EQ(empty.status, CullStatus::kBlurry);
}

TEST(CullVerdict, RomanticPairGeometry) {
  const std::vector<std::size_t> both = {0, 1};
  // Side by side, 2 mean widths apart, not turned: a pair only when both have closed eyes.
  const std::vector<Face> apart = {face_at(0, 0, 100, 100, 40), face_at(200, 0, 100, 100, 40)};
  EXPECT_TRUE(is_romantic_pair(apart, both, true));
  EXPECT_FALSE(is_romantic_pair(apart, both, false));
  // Turned towards each other and 1.4 widths apart: a pair with one closed face too.
  const std::vector<Face> facing = {face_at(0, 0, 100, 100, 40, 15),
                                    face_at(140, 0, 100, 100, 40, -15)};
  EXPECT_TRUE(is_romantic_pair(facing, both, false));
  const std::vector<Face> facing_far = {face_at(0, 0, 100, 100, 40, 15),
                                        face_at(150, 0, 100, 100, 40, -15)};
  EXPECT_FALSE(is_romantic_pair(facing_far, both, false));
  EXPECT_TRUE(is_romantic_pair(facing_far, both, true));
  // Areas more than 2.4 apart, or centres apart by more than 0.9 of the mean height, or three
  // prominent faces: never.
  const std::vector<Face> sizes = {face_at(0, 0, 100, 100, 40), face_at(150, 0, 64, 64, 30)};
  EXPECT_FALSE(is_romantic_pair(sizes, both, true));
  const std::vector<Face> high = {face_at(0, 0, 100, 100, 40), face_at(150, 91, 100, 100, 40)};
  EXPECT_FALSE(is_romantic_pair(high, both, true));
  const std::vector<std::size_t> three = {0, 1, 0};
  EXPECT_FALSE(is_romantic_pair(apart, three, true));
  // Beyond 2.4 mean widths, never; the left face is found by its centre whatever the order.
  const std::vector<Face> far = {face_at(0, 0, 100, 100, 40), face_at(250, 0, 100, 100, 40)};
  EXPECT_FALSE(is_romantic_pair(far, both, true));
  const std::vector<Face> swapped = {facing[1], facing[0]};
  EXPECT_TRUE(is_romantic_pair(swapped, both, false));
}

}  // namespace
}  // namespace trevanoke::cull
