/*
 * Stores the pixels in one of three forms and reads them back singly or as one contiguous run.
 * Each factory fills just one form, and the readers look for the recovered form first, then the
 * shared one, then the owned one. The factory for recovered pixels checks that bit mask and
 * replacements agree, and both readers index on the strength of that check.
 */
#include "trevanoke/model/camera_pixels.h"

#include <bit>

namespace trevanoke::model {

CameraPixels CameraPixels::owned(std::vector<CameraSample> samples) {
  CameraPixels p;
  p.owned_ = std::move(samples);
  return p;
}

CameraPixels CameraPixels::shared(SharedSamples samples) {
  CameraPixels p;
  p.shared_ = std::move(samples);
  return p;
}

base::Result<CameraPixels> CameraPixels::recovered(SharedSamples base,
                                                   std::vector<std::uint64_t> words,
                                                   std::vector<CameraSample> replacements) {
  // A null base counts as zero pixels, so any set bit is then refused.
  const std::size_t pixels = base ? base->size() : 0;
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
    // Stored before this word is added: words with 2, 0 and 3 set bits give counts 0, 2, 2.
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

std::size_t CameraPixels::size() const {
  if (recovered_) return recovered_->base ? recovered_->base->size() : 0;
  if (shared_) return shared_->size();
  return owned_.size();
}

std::optional<CameraSample> camera_pixel_at(const CameraPixels& pixels, std::size_t index) {
  if (index >= pixels.size()) return std::nullopt;
  if (const auto* r = pixels.recovered_.get()) {
    const std::size_t w = index / 64;
    const unsigned b = static_cast<unsigned>(index % 64);
    // The mask may be shorter than the photo; pixels past its end are unreplaced.
    if (w < r->words.size()) {
      const std::uint64_t word = r->words[w];
      if ((word >> b) & 1u) {
        // Counts the replaced pixels before this one in its word. For word 0b1010 and bit 3,
        // `below` is 0b0010, so the sample is at counts[w] + 1.
        const std::uint64_t below = word & ((std::uint64_t{1} << b) - 1);
        return r->replacements[r->counts[w] + static_cast<std::size_t>(std::popcount(below))];
      }
    }
    return (*r->base)[index];
  }
  if (pixels.shared_) return (*pixels.shared_)[index];
  return pixels.owned_[index];
}

std::span<const CameraSample> camera_pixels_slice(const CameraPixels& pixels) {
  if (const auto* r = pixels.recovered_.get()) {
    // Copies of a CameraPixels share this record and so the merged run. The returned span borrows
    // it and must not outlive the last copy.
    std::call_once(r->merge_once, [r] {
      if (!r->base) return;
      std::vector<CameraSample> merged = *r->base;
      std::size_t next = 0;
      for (std::size_t w = 0; w < r->words.size(); ++w) {
        std::uint64_t word = r->words[w];
        while (word != 0) {
          const int b = std::countr_zero(word);
          merged[w * 64 + static_cast<std::size_t>(b)] = r->replacements[next++];
          // Clears the lowest set bit; going upward keeps `next` in step with the pixel order of
          // the replacements.
          word &= word - 1;
        }
      }
      r->merged = std::move(merged);
    });
    return r->merged;
  }
  if (pixels.shared_) return *pixels.shared_;
  return pixels.owned_;
}

}  // namespace trevanoke::model
