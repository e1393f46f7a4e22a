// The face detector end to end through the real runtime, on the stand-in network of
// data/face_model_standin (its outputs are known: a cell's score is the square root of its mean
// blue × mean green, boxes are 4 × 5 strides with their centre at (0.25, 0.75) of the cell,
// landmark n at (0.1 (2n + 1), 0.1 (2n + 2)) of the cell): the two passes, their merge, box
// clipping, the model file's checks and the places it is looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "trevanoke/base/digest.h"
#include "trevanoke/faces/face_detector.h"
#include "trevanoke/faces/face_processing.h"
#include "trevanoke/inference/tests/runtime_env.h"

namespace trevanoke::faces {
namespace {

namespace fs = std::filesystem;
using inference::testing::source_data_file;
using inference::testing::TempDir;
using inference::testing::test_runtime_candidates;

// The descriptor with the stand-in's size and digest in place of the real model's.
const FaceModelSpec& standin_spec() {
  static const std::string digest = [] {
    auto d = base::sha256_file(source_data_file("face_model_standin/yunet_standin.onnx"));
    return d ? base::to_hex(*d) : std::string();
  }();
  static const FaceModelSpec spec = [] {
    FaceModelSpec s = kYunetModel;
    s.file_name = "yunet_standin.onnx";
    s.size = fs::file_size(source_data_file("face_model_standin/yunet_standin.onnx"));
    s.sha256 = digest;
    return s;
  }();
  return spec;
}

std::vector<fs::path> standin_file() {
  return {source_data_file("face_model_standin/yunet_standin.onnx")};
}

struct Image {
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> bytes;
  RgbView view() const { return {width, height, bytes}; }
  void fill(uint32_t x0, uint32_t y0, uint32_t size, std::array<uint8_t, 3> rgb) {
    for (uint32_t y = y0; y < y0 + size; ++y) {
      for (uint32_t x = x0; x < x0 + size; ++x) {
        std::copy(rgb.begin(), rgb.end(),
                  bytes.begin() + std::ptrdiff_t((std::size_t{y} * width + x) * 3));
      }
    }
  }
};

Image black(uint32_t w, uint32_t h) {
  return {w, h, std::vector<uint8_t>(std::size_t{w} * h * 3, 0)};
}
constexpr std::array<uint8_t, 3> kCyan = {0, 255, 255};

// The stand-in's face of cell (column, row) at stride s in a pass of scale k, in source pixels.
Face standin_face(float column, float row, float s, float k) {
  Face f;
  f.x = (column - 1.75f) * s / k;
  f.y = (row - 1.75f) * s / k;
  f.width = 4 * s / k;
  f.height = 5 * s / k;
  for (std::size_t n = 0; n < 5; ++n) {
    f.landmarks[n] = {(0.1f * float(2 * n + 1) + column) * s / k,
                      (0.1f * float(2 * n + 2) + row) * s / k};
  }
  f.score = 1.0f;
  return f;
}

void expect_face(const Face& got, const Face& want) {
  EXPECT_NEAR(got.x, want.x, 1e-3f);
  EXPECT_NEAR(got.y, want.y, 1e-3f);
  EXPECT_NEAR(got.width, want.width, 1e-3f);
  EXPECT_NEAR(got.height, want.height, 1e-3f);
  for (std::size_t n = 0; n < 5; ++n) {
    EXPECT_NEAR(got.landmarks[n].x, want.landmarks[n].x, 1e-3f) << n;
    EXPECT_NEAR(got.landmarks[n].y, want.landmarks[n].y, 1e-3f) << n;
  }
  EXPECT_NEAR(got.score, want.score, 1e-5f);
}

class FaceDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimes_ = test_runtime_candidates();
    TREVANOKE_NEED_RUNTIME(runtimes_);
    auto d = open_face_detector(standin_spec(), standin_file(), runtimes_);
    ASSERT_TRUE(d) << d.error();
    detector_.emplace(std::move(*d));
  }
  std::vector<fs::path> runtimes_;
  std::optional<FaceDetector> detector_;
};

TEST_F(FaceDetectorTest, OneCellOfOnePassAndThePlaneOrder) {
  // An 8 × 8 cyan square fills one stride-8 cell (column 25, row 15) of the 640 pass and a
  // quarter of every larger cell, and of the 320 pass's cells: one face. Yellow and blue squares
  // score 0 (their blue or green mean is 0), so the planes must be blue, green, red.
  Image image = black(640, 480);
  image.fill(200, 120, 8, kCyan);
  image.fill(400, 200, 8, {255, 255, 0});
  image.fill(400, 40, 8, {0, 0, 255});
  const std::vector<Face> faces = detect_faces(*detector_, image.view());
  ASSERT_EQ(faces.size(), 1u);
  expect_face(faces[0], standin_face(25, 15, 8, 1));

  // The same scene at twice the size: the first pass halves it, and boxes and landmarks come back
  // in the source's pixels.
  Image twice = black(1280, 960);
  twice.fill(400, 240, 16, kCyan);
  const std::vector<Face> scaled = detect_faces(*detector_, twice.view());
  ASSERT_EQ(scaled.size(), 1u);
  expect_face(scaled[0], standin_face(25, 15, 8, 0.5f));
}

TEST_F(FaceDetectorTest, TwoPassesMergeIntoOneList) {
  // A 16 × 16 square at (192, 128). First pass: four stride-8 cells, of which the first is kept
  // (the others overlap it by 0.43 to 0.67), and the stride-16 cell (12, 8) whose box holds the
  // first one (overlap 0.25). Second pass (scale 0.5): the stride-8 cell (12, 8), whose box is the
  // first pass's stride-16 box exactly, so the merge drops it.
  Image image = black(640, 480);
  image.fill(192, 128, 16, kCyan);
  auto first = run_face_detector_session(*detector_, image.view(), 640);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  auto second = run_face_detector_session(*detector_, image.view(), 320);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 1u);
  expect_face((*second)[0], standin_face(12, 8, 8, 0.5f));

  const std::vector<Face> faces = detect_faces(*detector_, image.view());
  ASSERT_EQ(faces.size(), 2u);
  expect_face(faces[0], standin_face(24, 16, 8, 1));
  expect_face(faces[1], standin_face(12, 8, 16, 1));
}

TEST_F(FaceDetectorTest, BoxesAreClippedToTheImage) {
  // Column 1's box starts 6 pixels left of the image: clipped to 26 wide, kept.
  Image near = black(640, 480);
  near.fill(8, 200, 8, kCyan);
  const std::vector<Face> kept = detect_faces(*detector_, near.view());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].x, 0.0f);
  EXPECT_NEAR(kept[0].width, 26.0f, 1e-4f);
  EXPECT_NEAR(kept[0].landmarks[0].x, 1.1f * 8, 1e-4f);  // landmarks stay as they are
  // Column 0's box starts 14 pixels left: 18 visible, dropped.
  Image edge = black(640, 480);
  edge.fill(0, 200, 8, kCyan);
  EXPECT_TRUE(detect_faces(*detector_, edge.view()).empty());
  // Invalid images give nothing.
  EXPECT_TRUE(detect_faces(*detector_, RgbView{0, 0, {}}).empty());
  EXPECT_TRUE(
      detect_faces(*detector_, RgbView{4, 4, std::span<const uint8_t>(edge.bytes).first(47)})
          .empty());
}

TEST_F(FaceDetectorTest, AStopFlagEndsAPass) {
  Image image = black(64, 64);
  std::atomic<bool> stop{true};
  auto pass = run_face_detector_session(*detector_, image.view(), 640, &stop);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "the selection was cancelled");
}

TEST(FaceDetectorLoad, TheModelFileIsCheckedBeforeTheRuntimeSeesIt) {
  const std::vector<fs::path> runtimes = test_runtime_candidates();
  TREVANOKE_NEED_RUNTIME(runtimes);
  TempDir dir;
  // Not the real model: refused by its size, and with the right size by its digest.
  auto wrong = open_face_detector(kYunetModel, standin_file(), runtimes);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("bytes, not the 232589 of face_detection_yunet_2023mar.onnx"),
            std::string::npos)
      << wrong.error();
  std::ifstream in(standin_file()[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.back() ^= 1;
  const fs::path changed = dir.write("changed.onnx", bytes);
  auto tampered = open_face_detector(standin_spec(), std::vector<fs::path>{changed}, runtimes);
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error().find("its SHA-256 differs"), std::string::npos);

  // The first candidate that exists and is not a folder is the model.
  fs::create_directories(dir.path() / "folder.onnx");
  auto found =
      open_face_detector(standin_spec(),
                         std::vector<fs::path>{dir.path() / "missing.onnx",
                                               dir.path() / "folder.onnx", standin_file()[0]},
                         runtimes);
  EXPECT_TRUE(found) << found.error();
  // No model, or no runtime: no detector.
  auto none = open_face_detector(standin_spec(), std::vector<fs::path>{dir.path() / "missing.onnx"},
                                 runtimes);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no face model: put yunet_standin.onnx in " + dir.path().string());
  EXPECT_FALSE(open_face_detector(standin_spec(), standin_file(), {}));

  // A model of another shape loads, but its passes fail and give no faces.
  const fs::path relu =
      "/usr/lib/python3/dist-packages/onnx/backend/test/data/node/test_relu/model.onnx";
  static const std::string relu_digest = base::to_hex(*base::sha256_file(relu));
  FaceModelSpec other = standin_spec();
  other.size = fs::file_size(relu);
  other.sha256 = relu_digest;
  auto odd = open_face_detector(other, std::vector<fs::path>{relu}, runtimes);
  ASSERT_TRUE(odd) << odd.error();
  Image image = black(64, 64);
  auto pass = run_face_detector_session(*odd, image.view(), 640);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "the model is invalid: missing output cls_8");
  EXPECT_TRUE(detect_faces(*odd, image.view()).empty());
}

TEST(FaceDetectorLoad, PlacesAndThreads) {
  setenv("XDG_DATA_HOME", "/home/u/.data", 1);
  EXPECT_EQ(face_model_candidates(std::vector<fs::path>{"/res", "/exe"}),
            (std::vector<fs::path>{
                "/res/models/faces/face_detection_yunet_2023mar.onnx",
                "/exe/models/faces/face_detection_yunet_2023mar.onnx",
                "/home/u/.data/pelquora-editor/models/faces/face_detection_yunet_2023mar.onnx"}));
  // Without the real model in any of them there is no detector, runtime or not.
  setenv("XDG_DATA_HOME", "/nonexistent", 1);
  EXPECT_FALSE(load_face_detector(std::vector<fs::path>{"/nonexistent/res"}).has_value());
  EXPECT_EQ(load_face_detector_with_note(std::vector<fs::path>{"/nonexistent/res"}).note,
            "Face and eye checks are off: no face model: put face_detection_yunet_2023mar.onnx in "
            "/nonexistent/pelquora-editor/models/faces");
  EXPECT_EQ(face_detector_threads(8), 4u);
  EXPECT_EQ(face_detector_threads(2), 2u);
  EXPECT_EQ(face_detector_threads(3), 3u);
  EXPECT_EQ(face_detector_threads(0), 4u);
}

}  // namespace
}  // namespace trevanoke::faces
