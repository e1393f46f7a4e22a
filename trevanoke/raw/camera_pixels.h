// The linear camera-space pixels of an opened photo: an image of RGB samples of three floats,
// held owned, shared, or as a shared decoded image with sparse recovered-highlight replacements.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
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

  // The pixels of a decoded image with sparse replacements, built only when the words fit the
  // image exactly (one word per 64 pixels, rounded up, no bit at or beyond the pixel count) and
  // their set bits number the replacements: the pixels (recovered, or the image alone when no
  // bit is set) and the image alone, both on the one shared image.
  static std::optional<std::pair<CameraPixels, CameraPixels>> bit_rank_index(
      CameraImage base, std::vector<std::uint64_t> words, std::vector<CameraSample> replacements);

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
    // Set once the merged image is built (readers outside the once-call test this first).
    mutable std::atomic<bool> merged_ready{false};
  };

  // The image the pixels are read from (the base image of recovered pixels).
  const CameraImage& image() const;

  friend std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index);
  friend base::Result<base::PlaneView<const CameraSample>> camera_pixels_slice(
      const CameraPixels& pixels);

  // Whether the pixel range [start, end) holds a replaced pixel.
  bool replaced_in(std::size_t start, std::size_t end) const;

  friend base::Result<std::vector<CameraSample>> copy_recovered_range(const CameraPixels& pixels,
                                                                      std::size_t start,
                                                                      std::size_t end);
  friend struct SampleRunAccess;
  friend base::Result<CameraImage> take_recovered_values(CameraPixels pixels);

  SharedSamples shared_;  // owned and shared
  std::shared_ptr<const Recovered> recovered_;
  // The samples were handed over (owned): a sole holder may take them back without a copy.
  bool handed_over_ = false;
};

// A read of the pixels [start, end): borrowed from the store when it holds them contiguously
// (one row of the image, no replaced pixel or the merged image built), otherwise merged into a
// copy of its own.
struct SampleRun {
  std::span<const CameraSample> samples;
  std::vector<CameraSample> copy;
};
base::Result<SampleRun> recovered_range(const CameraPixels& pixels, std::size_t start,
                                        std::size_t end);
// The pixels [start, end) with the replacements that fall among them applied. A range outside
// the image, or one that ends before it starts, is refused before any sample is read.
base::Result<std::vector<CameraSample>> copy_recovered_range(const CameraPixels& pixels,
                                                             std::size_t start, std::size_t end);
// The merged image of recovered pixels (built once), or the image itself.
inline base::Result<base::PlaneView<const CameraSample>> dense_recovered_pixels(
    const CameraPixels& pixels) {
  return camera_pixels_slice(pixels);
}
// Every pixel as an owned image: handed-over samples held nowhere else are moved out, recovered
// pixels held nowhere else give up their merged image when it is built, anything else is copied
// (replacements applied).
base::Result<CameraImage> take_recovered_values(CameraPixels pixels);

// A single-channel 16-bit plane of a rendered photo, shared read-only.
struct U16Plane {
  std::shared_ptr<const std::vector<std::uint16_t>> samples;
  std::size_t count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// None when width × height is 0 or differs from the number of samples.
std::optional<U16Plane> make_u16_plane(std::uint32_t width, std::uint32_t height,
                                       std::vector<std::uint16_t> samples);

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
