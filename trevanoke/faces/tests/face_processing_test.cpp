// The detector's arithmetic without the network: resampling taps, the input tensor (sizes, scale
// factors, plane order, the zero canvas), decoding of output grids and the suppression of
// overlapping faces.
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/faces/face_processing.h"

namespace trevanoke::faces {
namespace {

using Taps = std::vector<std::vector<ResampleTap>>;

TEST(FaceInput, ResampleTaps) {
  EXPECT_EQ(resample_weights(4, 4), (Taps{{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}}));
  EXPECT_EQ(resample_weights(4, 2), (Taps{{{0, 0.5f}, {1, 0.5f}}, {{2, 0.5f}, {3, 0.5f}}}));
  // Enlarging: bilinear between the nearest samples, the ends held.
  EXPECT_EQ(resample_weights(2, 4),
            (Taps{{{0, 1}}, {{0, 0.75f}, {1, 0.25f}}, {{0, 0.25f}, {1, 0.75f}}, {{1, 1}}}));
  // Reducing by a fraction: partial weights at the span's ends, all summing to 1.
  const Taps three = resample_weights(5, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], (std::vector<ResampleTap>{{0, 0.6f}, {1, 0.4f}}));
  EXPECT_EQ(three[1], (std::vector<ResampleTap>{{1, 0.2f}, {2, 0.6f}, {3, 0.2f}}));
  EXPECT_EQ(three[2], (std::vector<ResampleTap>{{3, 0.4f}, {4, 0.6f}}));
}

struct Image {
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> bytes;
  RgbView view() const { return {width, height, bytes}; }
};

Image uniform(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Image image{w, h, std::vector<uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < image.bytes.size(); i += 3) {
    image.bytes[i] = r;
    image.bytes[i + 1] = g;
    image.bytes[i + 2] = b;
  }
  return image;
}

float at(const FaceInput& in, int plane, uint32_t x, uint32_t y) {
  return in.tensor[std::size_t(plane) * 640 * 640 + std::size_t{y} * 640 + x];
}

TEST(FaceInput, SizesScaleFactorsAndTheCanvas) {
  const Image big = uniform(6000, 4000, 10, 20, 30);
  const FaceInput in = prepare_face_input(big.view(), kYunetModel, 640);
  ASSERT_EQ(in.tensor.size(), 3u * 640 * 640);
  EXPECT_FLOAT_EQ(in.scale_x, 640.0f / 6000.0f);
  EXPECT_FLOAT_EQ(in.scale_y, 427.0f / 4000.0f);  // 0.10675
  for (uint32_t y : {0u, 213u, 426u}) {
    EXPECT_NEAR(at(in, 0, 639, y), 30.0f, 1e-3f);  // blue first
    EXPECT_NEAR(at(in, 1, 0, y), 20.0f, 1e-3f);
    EXPECT_NEAR(at(in, 2, 320, y), 10.0f, 1e-3f);
  }
  for (int plane = 0; plane < 3; ++plane) {
    EXPECT_EQ(at(in, plane, 0, 427), 0.0f);  // the bottom 213 rows stay 0
    EXPECT_EQ(at(in, plane, 639, 639), 0.0f);
  }

  // A small photo is enlarged to the pass's edge; a 320 pass fills the corner of the canvas.
  const Image small = uniform(320, 200, 1, 2, 3);
  const FaceInput up = prepare_face_input(small.view(), kYunetModel, 640);
  EXPECT_FLOAT_EQ(up.scale_x, 2.0f);
  EXPECT_FLOAT_EQ(up.scale_y, 2.0f);
  EXPECT_FLOAT_EQ(at(up, 0, 639, 399), 3.0f);
  EXPECT_EQ(at(up, 0, 639, 400), 0.0f);
  const Image wide = uniform(200, 100, 1, 2, 3);
  for (auto [edge, w, h] :
       {std::tuple{640u, 640u, 320u}, {320u, 320u, 160u}, {9999u, 640u, 320u}, {0u, 1u, 1u}}) {
    const FaceInput pass = prepare_face_input(wide.view(), kYunetModel, edge);
    EXPECT_FLOAT_EQ(pass.scale_x, static_cast<float>(w) / 200.0f) << edge;
    EXPECT_FLOAT_EQ(pass.scale_y, static_cast<float>(h) / 100.0f) << edge;
    EXPECT_NEAR(at(pass, 2, w - 1, h - 1), 1.0f, 1e-5f);
    if (w < 640) {
      EXPECT_EQ(at(pass, 2, w, 0), 0.0f);
    }
  }
}

TEST(FaceInput, PlanesAreBlueGreenRedAndSamplesStayOnTheByteScale) {
  const Image two{2, 1, {1, 2, 3, 4, 5, 6}};
  const FaceInput in = prepare_face_input(two.view(), kYunetModel, 2);
  EXPECT_EQ(at(in, 0, 0, 0), 3.0f);
  EXPECT_EQ(at(in, 0, 1, 0), 6.0f);
  EXPECT_EQ(at(in, 1, 0, 0), 2.0f);
  EXPECT_EQ(at(in, 1, 1, 0), 5.0f);
  EXPECT_EQ(at(in, 2, 0, 0), 1.0f);
  EXPECT_EQ(at(in, 2, 1, 0), 4.0f);
  EXPECT_EQ(at(in, 0, 2, 0), 0.0f);
}

// Output grids of the descriptor's sizes, every cell at a score below the threshold.
struct Grids {
  std::vector<float> cls[3], obj[3], bbox[3], kps[3];
  Grids() {
    const uint64_t strides[3] = {8, 16, 32};
    for (int i = 0; i < 3; ++i) {
      const std::size_t cells = (640 / strides[i]) * (640 / strides[i]);
      cls[i].assign(cells, 0.0f);
      obj[i].assign(cells, 0.0f);
      bbox[i].assign(4 * cells, 0.0f);
      kps[i].assign(10 * cells, 0.0f);
    }
  }
  std::vector<StrideOutputs> groups() const {
    std::vector<StrideOutputs> out;
    const uint64_t strides[3] = {8, 16, 32};
    for (int i = 0; i < 3; ++i) out.push_back({cls[i], obj[i], bbox[i], kps[i], strides[i]});
    return out;
  }
  // Sets cell c of grid i.
  void set(int i, std::size_t c, float cls_v, float obj_v, std::array<float, 4> box,
           std::array<float, 10> landmarks = {}) {
    cls[i][c] = cls_v;
    obj[i][c] = obj_v;
    std::copy(box.begin(), box.end(), bbox[i].begin() + std::ptrdiff_t(4 * c));
    std::copy(landmarks.begin(), landmarks.end(), kps[i].begin() + std::ptrdiff_t(10 * c));
  }
};

TEST(FaceDecode, BoxesLandmarksAndScoresFromOneCell) {
  Grids g;
  // Stride 32, row 3, column 5 (cell 3 × 20 + 5): centre ((0.5 + 5) × 32, (0.25 + 3) × 32) =
  // (176, 104); size e^0 × 32 = 32 by e^ln 2 × 32 = 64; then divided by the scale factors 0.5,
  // 0.25.
  g.set(2, 65, 1.0f, 0.64f, {0.5f, 0.25f, 0.0f, std::log(2.0f)},
        {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f});
  auto faces = decode_face_outputs(g.groups(), 0.5f, 0.25f, kYunetModel);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 1u);
  const Face& f = faces->front();
  EXPECT_FLOAT_EQ(f.score, 0.8f);  // exactly the threshold is kept
  EXPECT_FLOAT_EQ(f.x, (176.0f - 16.0f) / 0.5f);
  EXPECT_FLOAT_EQ(f.y, (104.0f - 32.0f) / 0.25f);
  EXPECT_FLOAT_EQ(f.width, 64.0f);
  EXPECT_NEAR(f.height, 256.0f, 1e-3f);
  EXPECT_FLOAT_EQ(f.landmarks[0].x, 5.1f * 32.0f / 0.5f);
  EXPECT_FLOAT_EQ(f.landmarks[0].y, 3.2f * 32.0f / 0.25f);
  EXPECT_FLOAT_EQ(f.landmarks[4].x, 5.9f * 32.0f / 0.5f);
  EXPECT_FLOAT_EQ(f.landmarks[4].y, 4.0f * 32.0f / 0.25f);
}

TEST(FaceDecode, CellsBelowTheThresholdTooSmallOrNotFiniteAreSkipped) {
  Grids g;
  const float ln = std::log(25.0f / 8.0f);
  g.set(0, 0, 1.0f, 0.63f, {0, 0, 2, 2});              // score below 0.8
  g.set(0, 1, NAN, 1.0f, {0, 0, 2, 2});                // not a number
  g.set(0, 2, 2.0f, 0.6f, {0, 0, 2, 2});               // clamped to 1: √0.6 < 0.8
  g.set(0, 3, 1.0f, 1.0f, {0, 0, std::log(3.0f), 2});  // 24 wide: too small
  g.set(0, 4, 1.0f, 1.0f, {INFINITY, 0, 2, 2});        // not finite
  g.set(0, 5, 1.0f, 1.0f, {0, 0, 2, 2}, {NAN});        // landmark not finite
  g.set(0, 500, 1.0f, 1.0f, {0, 0, ln, ln});           // exactly 25: kept
  auto faces = decode_face_outputs(g.groups(), 1.0f, 1.0f, kYunetModel);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_NEAR((*faces)[0].width, 25.0f, 1e-4f);
}

TEST(FaceDecode, GridsOfTheWrongSize) {
  Grids g;
  std::vector<StrideOutputs> groups = g.groups();
  groups[1].bbox = groups[1].bbox.first(groups[1].bbox.size() - 1);
  auto short_box = decode_face_outputs(groups, 1, 1, kYunetModel);
  ASSERT_FALSE(short_box);
  EXPECT_EQ(
      inference::format_inference_error(short_box.error()),
      "the model output is invalid: the detector's grid of stride 16 doesn't hold 1600 cells");
  groups = g.groups();
  groups[2].stride = 0;
  auto zero = decode_face_outputs(groups, 1, 1, kYunetModel);
  ASSERT_FALSE(zero);
  EXPECT_EQ(inference::format_inference_error(zero.error()),
            "the model is invalid: the detector has a grid of stride 0");
  groups = g.groups();
  groups[0].kps = {};
  EXPECT_FALSE(decode_face_outputs(groups, 1, 1, kYunetModel));
}

Face box(float x, float y, float w, float h, float score) {
  Face f;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  f.score = score;
  return f;
}

TEST(FaceSuppression, OverlapsOrderAndTheLimit) {
  // Shifted by a third of the width: overlap 0.5, the weaker one goes; boxes that only touch stay.
  auto kept = suppress_overlapping_faces(
      {box(0, 0, 30, 30, 0.9f), box(10, 0, 30, 30, 0.95f), box(40, 0, 30, 30, 0.85f)}, 0.3f, 200);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].x, 10.0f);
  EXPECT_EQ(kept[1].x, 40.0f);
  // An overlap equal to the threshold keeps the face (here 1/3).
  auto third = suppress_overlapping_faces({box(0, 0, 40, 10, 0.9f), box(20, 0, 40, 10, 0.8f)},
                                          1.0f / 3.0f, 200);
  EXPECT_EQ(third.size(), 2u);
  // Equal scores keep their input order; empty boxes never overlap.
  auto ties = suppress_overlapping_faces(
      {box(0, 0, 10, 10, 0.9f), box(100, 0, 10, 10, 0.9f), box(5, 5, 0, 0, 0.99f)}, 0.3f, 200);
  ASSERT_EQ(ties.size(), 3u);
  EXPECT_EQ(ties[0].score, 0.99f);
  EXPECT_EQ(ties[1].x, 0.0f);
  EXPECT_EQ(ties[2].x, 100.0f);
  // With 250 separate faces, exactly the 200 best.
  std::vector<Face> many;
  for (int i = 0; i < 250; ++i)
    many.push_back(box(float(i) * 40, 0, 30, 30, 0.8f + float(i) * 0.0001f));
  auto best = suppress_overlapping_faces(many, 0.3f, 200);
  ASSERT_EQ(best.size(), 200u);
  EXPECT_EQ(best.front().x, 249.0f * 40);
  EXPECT_EQ(best.back().x, 50.0f * 40);
}

}  // namespace
}  // namespace trevanoke::faces
