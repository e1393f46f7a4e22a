// The linear camera-space pixels of an opened photo: one RGB sample of three floats per pixel,
// held owned, shared, or as a shared decoded run with sparse recovered-highlight replacements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::model {

using CameraSample = std::array<float, 3>;
using SharedSamples = std::shared_ptr<const std::vector<CameraSample>>;

class CameraPixels {
 public:
  // Owned samples, one per pixel.
  static CameraPixels owned(std::vector<CameraSample> samples);
  // A shared read-only run (a null pointer holds no pixels).
  static CameraPixels shared(SharedSamples samples);
  // The decoded run plus the replaced samples: bit i % 64 of words[i / 64] is set where pixel i
  // was replaced, and `replacements` holds the new samples in pixel order. Fails when the
  // replacement count differs from the set bits, or a set bit lies at or beyond the pixel count.
  static base::Result<CameraPixels> recovered(SharedSamples base, std::vector<std::uint64_t> words,
                                              std::vector<CameraSample> replacements);

  CameraPixels() = default;

  std::size_t size() const;

 private:
  struct Recovered {
    SharedSamples base;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> counts;  // set bits in all earlier words
    std::vector<CameraSample> replacements;
    mutable std::once_flag merge_once;
    mutable std::vector<CameraSample> merged;
  };

  friend std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index);
  friend std::span<const CameraSample> camera_pixels_slice(const CameraPixels& pixels);

  std::vector<CameraSample> owned_;
  SharedSamples shared_;
  std::shared_ptr<const Recovered> recovered_;
};

// The sample at a pixel index; nullopt for an index at or beyond the pixel count (callers keep
// their indices inside the image, and an index outside is refused rather than read). Takes no
// lock and allocates nothing.
std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index);

// The whole run as one contiguous list. For recovered pixels the merged run is built once, on
// the first call (other threads asking at the same time wait for it).
std::span<const CameraSample> camera_pixels_slice(const CameraPixels& pixels);

}  // namespace trevanoke::model
