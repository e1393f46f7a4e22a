// The face detector's model descriptor (the YuNet network of March 2023), the detected face
// record and the 8-bit RGB images (borrowed and owned) the detector and the cull's measures take.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace trevanoke::faces {

// 8-bit RGB samples, three bytes a pixel in the order R, G, B, rows top to bottom without padding.
// Borrowed: the caller keeps the bytes alive.
struct RgbView {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> bytes;

  // Non-empty, and holding exactly width × height × 3 bytes.
  bool valid() const {
    if (width == 0 || height == 0) return false;
    const uint64_t pixels = uint64_t{width} * height;  // below 2^64; three times it may not be
    return pixels <= (UINT64_MAX / 3) && bytes.size() == pixels * 3;
  }
};

// An owned image of the same form.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
  RgbView view() const { return {width, height, bytes}; }
};

struct ModelLicenceFile {
  std::string_view name;
  std::string_view sha256;  // not known here; nothing reads it
  std::array<std::string_view, 2> download_urls;
  uint64_t size = 0;
};

// The static descriptor of the face model. Every tunable number of the detector comes from here.
struct FaceModelSpec {
  std::string_view name;
  std::string_view file_name;
  std::string_view sha256;                        // 64 lower-case hexadecimal digits
  std::array<std::string_view, 2> download_urls;  // provenance; nothing downloads
  uint64_t size = 0;                              // bytes
  ModelLicenceFile licence_file;
  std::string_view input_name;
  std::string_view licence;
  std::string_view citation;
  uint32_t input_size = 0;
  std::array<uint64_t, 3> strides{};
  uint32_t second_pass_edge = 0;
  uint32_t top_k = 0;
  float score_threshold = 0;
  float nms_threshold = 0;
  float min_face_size = 0;
};

inline constexpr FaceModelSpec kYunetModel{
    .name = "yunet-2023mar",
    .file_name = "face_detection_yunet_2023mar.onnx",
    .sha256 = "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4",
    .download_urls = {"https://github.com/opencv/opencv_zoo/raw/main/models/face_detection_yunet/"
                      "face_detection_yunet_2023mar.onnx",
                      ""},
    .size = 232589,
    .licence_file = {.name = "LICENSE-yunet",
                     .sha256 = "",
                     .download_urls = {"", ""},
                     .size = 1085},
    .input_name = "input",
    .licence = "MIT License; the model of the OpenCV Zoo's face_detection_yunet",
    .citation =
        "Wu, W., Peng, H., Yu, S.: YuNet: A Tiny Millisecond-level Face Detector. Machine "
        "Intelligence Research (2023)",
    .input_size = 640,
    .strides = {8, 16, 32},
    .second_pass_edge = 320,
    .top_k = 200,
    .score_threshold = 0.8f,
    .nms_threshold = 0.3f,
    .min_face_size = 25.0f,
};

struct FacePoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const FacePoint&, const FacePoint&) = default;
};

// One detected face in pixels of the image the detector was given: the box (top-left corner,
// width, height), five landmarks in the network's order (the two eyes, the nose tip, the two
// mouth corners) and the score.
struct Face {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  std::array<FacePoint, 5> landmarks{};
  float score = 0;
  friend bool operator==(const Face&, const Face&) = default;
};

}  // namespace trevanoke::faces
