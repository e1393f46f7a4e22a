#include "trevanoke/raw/camera_pixels.h"

#include <bit>

namespace trevanoke::raw {

namespace {

const CameraImage& no_pixels() {
  static const CameraImage empty;
  return empty;
}

}  // namespace

CameraPixels CameraPixels::owned(CameraImage samples) {
  return shared(std::make_shared<const CameraImage>(std::move(samples)));
}

CameraPixels CameraPixels::shared(SharedSamples samples) {
  CameraPixels p;
  p.shared_ = std::move(samples);
  return p;
}

base::Result<CameraPixels> CameraPixels::recovered(SharedSamples base,
                                                   std::vector<std::uint64_t> words,
                                                   std::vector<CameraSample> replacements) {
  const std::size_t pixels = base ? base->width() * base->height() : 0;
  auto r = std::make_shared<Recovered>();
  r->counts.reserve(words.size());
  std::uint64_t total = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (words[w] != 0) {
      // The highest set bit must name a pixel that exists.
      const std::uint64_t highest = std::uint64_t{w} * 64 + (63 - std::countl_zero(words[w]));
      if (highest >= pixels) {
        return base::fail(base::ErrorKind::kInvalid,
                          "A recovered highlight lies outside the photo");
      }
    }
    r->counts.push_back(static_cast<std::uint32_t>(total));
    total += static_cast<std::uint64_t>(std::popcount(words[w]));
  }
  if (total != replacements.size()) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The recovered highlights do not match their sample count");
  }
  r->base = std::move(base);
  r->words = std::move(words);
  r->replacements = std::move(replacements);
  CameraPixels p;
  p.recovered_ = std::move(r);
  return p;
}

const CameraImage& CameraPixels::image() const {
  if (recovered_) return recovered_->base ? *recovered_->base : no_pixels();
  return shared_ ? *shared_ : no_pixels();
}

std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index) {
  if (index >= pixels.size()) return std::nullopt;
  const CameraImage& image = pixels.image();
  if (const auto* r = pixels.recovered_.get()) {
    const std::size_t w = index / 64;
    const unsigned b = static_cast<unsigned>(index % 64);
    if (w < r->words.size()) {
      const std::uint64_t word = r->words[w];
      if ((word >> b) & 1u) {
        const std::uint64_t below = word & ((std::uint64_t{1} << b) - 1);
        return r->replacements[r->counts[w] + static_cast<std::size_t>(std::popcount(below))];
      }
    }
  }
  return image(index % image.width(), index / image.width());
}

base::Result<base::PlaneView<const CameraSample>> camera_pixels_slice(const CameraPixels& pixels) {
  if (const auto* r = pixels.recovered_.get()) {
    std::call_once(r->merge_once, [r] {
      if (!r->base) return;
      r->merged = r->base->copy();
      if (!r->merged) return;
      CameraImage& merged = *r->merged;
      const std::size_t width = merged.width();
      std::size_t next = 0;
      for (std::size_t w = 0; w < r->words.size(); ++w) {
        std::uint64_t word = r->words[w];
        while (word != 0) {
          const std::size_t index = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
          merged(index % width, index / width) = r->replacements[next++];
          word &= word - 1;
        }
      }
    });
    if (!r->merged) return std::unexpected(r->merged.error());
    return r->merged->const_view();
  }
  return pixels.image().const_view();
}

}  // namespace trevanoke::raw
