// The linear camera-space pixels of an opened photo: an image of RGB samples of three floats,
// held owned, shared, or as a shared decoded image with sparse recovered-highlight replacements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::raw {

// One pixel's red, green and blue.
using CameraSample = std::array<float, 3>;
using CameraImage = base::Plane<CameraSample>;
using SharedSamples = std::shared_ptr<const CameraImage>;

// Pixels are addressed by index, row after row: pixel (x, y) has index y × width + x. The samples
// are read-only in every form, so copies of a CameraPixels share them.
class CameraPixels {
 public:
  // Samples handed over by their owner.
  static CameraPixels owned(CameraImage samples);
  // A shared read-only image (a null pointer holds no pixels).
  static CameraPixels shared(SharedSamples samples);
  // The decoded image plus the replaced samples: bit i % 64 of words[i / 64] is set where pixel
  // i was replaced, and `replacements` holds the new samples in index order. Fails when the
  // replacement count differs from the set bits, or a set bit lies at or beyond the pixel count.
  static base::Result<CameraPixels> recovered(SharedSamples base, std::vector<std::uint64_t> words,
                                              std::vector<CameraSample> replacements);

  CameraPixels() = default;

  std::size_t width() const { return image().width(); }
  std::size_t height() const { return image().height(); }
  // The pixel count.
  std::size_t size() const { return width() * height(); }

 private:
  struct Recovered {
    SharedSamples base;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> counts;  // set bits in all earlier words
    std::vector<CameraSample> replacements;
    mutable std::once_flag merge_once;
    mutable base::Result<CameraImage> merged = CameraImage();
  };

  // The image the pixels are read from (the base image of recovered pixels).
  const CameraImage& image() const;

  friend std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index);
  friend base::Result<base::PlaneView<const CameraSample>> camera_pixels_slice(
      const CameraPixels& pixels);

  SharedSamples shared_;  // owned and shared
  std::shared_ptr<const Recovered> recovered_;
};

// The sample at a pixel index; nullopt for an index at or beyond the pixel count (callers keep
// their indices inside the image, and an index outside is refused rather than read). Takes no
// lock and allocates nothing.
std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index);
inline std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t x,
                                                   std::size_t y) {
  if (x >= pixels.width()) return std::nullopt;
  return camera_pixel_at(pixels, y * pixels.width() + x);
}

// The whole image. For recovered pixels the merged image is built once, on the first call (other
// threads asking at the same time wait for it); a merge that finds no memory for its image fails
// with kTooLarge, on this call and every later one.
base::Result<base::PlaneView<const CameraSample>> camera_pixels_slice(const CameraPixels& pixels);

}  // namespace trevanoke::raw
