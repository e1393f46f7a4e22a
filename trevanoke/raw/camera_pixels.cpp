/*
 * Keeps a photo's samples either whole or as a base image plus a bitmap of replaced pixels, and
 * answers reads from both forms. In the sparse form the new sample for bit b of word w sits at
 * counts[w] plus the number of set bits below b in that word. Single reads use that rank, range
 * reads borrow a row or patch a copy, and whole-image reads build one merged image under a
 * once_flag. merged_ready tells code outside that once-call when the merged image may be read.
 */
#include "trevanoke/raw/camera_pixels.h"

#include <bit>

namespace trevanoke::raw {

namespace {

// A static, so that the reference image() returns for a store without pixels stays valid.
const CameraImage& no_pixels() {
  static const CameraImage empty;
  return empty;
}

}  // namespace

CameraPixels CameraPixels::owned(CameraImage samples) {
  // Made as a mutable object, so that a sole holder may move the samples out again.
  CameraPixels p = shared(std::make_shared<CameraImage>(std::move(samples)));
  // shared() leaves this false: an image passed in from outside may have been created const, and
  // moving from it would be undefined.
  p.handed_over_ = true;
  return p;
}

std::optional<std::pair<CameraPixels, CameraPixels>> CameraPixels::bit_rank_index(
    CameraImage base, std::vector<std::uint64_t> words, std::vector<CameraSample> replacements) {
  const std::size_t n = base.width() * base.height();
  // 130 pixels need (130 + 63) / 64 = 3 words. recovered() does not compare the word count with
  // the image, so it is done here.
  if (words.size() != (n + 63) / 64) return std::nullopt;
  std::size_t set = 0;
  for (std::uint64_t w : words) set += static_cast<std::size_t>(std::popcount(w));
  CameraPixels alone = owned(std::move(base));
  if (set == 0) {
    if (!replacements.empty()) return std::nullopt;
    return std::pair{alone, alone};
  }
  replacements.shrink_to_fit();
  // Both results refer to the same base image, so while the pair lives neither is its sole holder
  // and take_recovered_values copies the plain one.
  auto pixels = recovered(alone.shared_, std::move(words), std::move(replacements));
  if (!pixels) return std::nullopt;
  return std::pair{std::move(*pixels), std::move(alone)};
}

bool CameraPixels::replaced_in(std::size_t start, std::size_t end) const {
  const Recovered* r = recovered_.get();
  if (r == nullptr || start >= end) return false;
  // The first and last words are masked to the range. For [60, 70), word 0 keeps bits 60 to 63 and
  // word 1 keeps bits 0 to 5. When end is a multiple of 64 the last word counts up to its top bit,
  // and the mask is skipped because it would come out as 0.
  for (std::size_t w = start / 64; w <= (end - 1) / 64 && w < r->words.size(); ++w) {
    std::uint64_t word = r->words[w];
    if (w == start / 64) word &= ~std::uint64_t{0} << (start % 64);
    if (w == (end - 1) / 64 && (end % 64) != 0) word &= (std::uint64_t{1} << (end % 64)) - 1;
    if (word != 0) return true;
  }
  return false;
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
    // An empty word names no pixel and has no highest bit to test.
    if (words[w] != 0) {
      // The highest set bit must name a pixel that exists.
      const std::uint64_t highest = std::uint64_t{w} * 64 + (63 - std::countl_zero(words[w]));
      if (highest >= pixels) {
        return base::fail(base::ErrorKind::kInvalid,
                          "A recovered highlight lies outside the photo");
      }
    }
    // Stored before this word's bits are added: words with 3, 0 and 2 set bits get counts 0, 3 and
    // 3.
    r->counts.push_back(static_cast<std::uint32_t>(total));
    total += static_cast<std::uint64_t>(std::popcount(words[w]));
  }
  // With this equality, a rank computed for any set bit is a valid index into the replacements.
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
        // For word 0b1101 and b = 3, below is 0b101 with two set bits, so the word's third
        // replacement is read.
        const std::uint64_t below = word & ((std::uint64_t{1} << b) - 1);
        return r->replacements[r->counts[w] + static_cast<std::size_t>(std::popcount(below))];
      }
    }
  }
  return image(index % image.width(), index / image.width());
}

base::Result<base::PlaneView<const CameraSample>> camera_pixels_slice(const CameraPixels& pixels) {
  if (const auto* r = pixels.recovered_.get()) {
    // The lambda returns normally even when the copy fails, so the once_flag counts as used and
    // later calls find the stored error instead of trying again.
    std::call_once(r->merge_once, [r] {
      if (!r->base) return;
      r->merged = r->base->copy();
      if (!r->merged) return;
      CameraImage& merged = *r->merged;
      const std::size_t width = merged.width();
      std::size_t next = 0;
      for (std::size_t w = 0; w < r->words.size(); ++w) {
        std::uint64_t word = r->words[w];
        // Bits are visited from lowest to highest, the order of the replacements, so a running
        // index is enough and counts is not needed.
        while (word != 0) {
          const std::size_t index = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
          merged(index % width, index / width) = r->replacements[next++];
          word &= word - 1;
        }
      }
      // Comes after the last sample is written; the release pairs with the acquire in
      // recovered_range, so a reader that sees true also sees the samples.
      r->merged_ready.store(true, std::memory_order_release);
    });
    if (!r->merged) return std::unexpected(r->merged.error());
    return r->merged->const_view();
  }
  return pixels.image().const_view();
}

}  // namespace trevanoke::raw

namespace trevanoke::raw {

namespace {

// Refusing start > end also keeps the callers' end - start from wrapping around.
base::Status check_range(const CameraPixels& pixels, std::size_t start, std::size_t end) {
  if (start > end || end > pixels.size()) {
    return base::fail(base::ErrorKind::kInvalid, "A pixel range lies outside the photo");
  }
  return {};
}

}  // namespace

// A friend of CameraPixels through which recovered_range, itself no friend, reaches the private
// parts.
struct SampleRunAccess {
  static const CameraImage& image(const CameraPixels& p) { return p.image(); }
  static const CameraPixels::Recovered* recovered(const CameraPixels& p) {
    return p.recovered_.get();
  }
  static bool replaced_in(const CameraPixels& p, std::size_t start, std::size_t end) {
    return p.replaced_in(start, end);
  }
};

base::Result<std::vector<CameraSample>> copy_recovered_range(const CameraPixels& pixels,
                                                             std::size_t start, std::size_t end) {
  TREVANOKE_TRY(check_range(pixels, start, end));
  const CameraImage& image = pixels.image();
  const std::size_t width = image.width();
  std::vector<CameraSample> out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.push_back(image(i % width, i / width));
  const auto* r = pixels.recovered_.get();
  if (r == nullptr || start == end) return out;
  for (std::size_t w = start / 64; w < r->words.size() && w * 64 < end; ++w) {
    std::uint64_t word = r->words[w];
    // Starts at the word's rank and advances for bits outside the range too. For [5, 8) with bits
    // 2 and 6 set, bit 2 is passed over but still counted, so bit 6 gets the second replacement.
    std::size_t next = r->counts[w];
    while (word != 0) {
      const std::size_t index = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      if (index >= start && index < end) out[index - start] = r->replacements[next];
      ++next;
      word &= word - 1;
    }
  }
  return out;
}

base::Result<SampleRun> recovered_range(const CameraPixels& pixels, std::size_t start,
                                        std::size_t end) {
  TREVANOKE_TRY(check_range(pixels, start, end));
  SampleRun run;
  // Returns before the divisions below, since an empty image has width 0.
  if (start == end) return run;
  const std::size_t width = pixels.width();
  const bool one_row = start / width == (end - 1) / width;
  const auto* r = SampleRunAccess::recovered(pixels);
  // Only looks whether the merged image exists, so a short read does not set off a whole-image
  // merge. The span borrows from the store and is valid only while some holder keeps it alive.
  if (one_row && r != nullptr && r->merged_ready.load(std::memory_order_acquire)) {
    run.samples =
        std::span<const CameraSample>(r->merged->row(start / width) + start % width, end - start);
    return run;
  }
  if (one_row && !SampleRunAccess::replaced_in(pixels, start, end)) {
    const CameraImage& image = SampleRunAccess::image(pixels);
    run.samples =
        std::span<const CameraSample>(image.row(start / width) + start % width, end - start);
    return run;
  }
  TREVANOKE_ASSIGN_OR_RETURN(run.copy, copy_recovered_range(pixels, start, end));
  // Views the run's own vector, whose buffer stays in place when the run is moved.
  run.samples = run.copy;
  return run;
}

// Taken by value: a caller that moves its pixels in gives up its reference, which lets the use
// counts below reach 1.
base::Result<CameraImage> take_recovered_values(CameraPixels pixels) {
  if (pixels.recovered_) {
    // merged_ready is needed as well, because merged is an empty image until the merge has run.
    if (pixels.recovered_.use_count() == 1 && pixels.recovered_->merged_ready.load()) {
      // The only holder: the merged image leaves with it.
      return std::move(*pixels.recovered_->merged);
    }
    TREVANOKE_ASSIGN_OR_RETURN(const auto merged, camera_pixels_slice(pixels));
    TREVANOKE_ASSIGN_OR_RETURN(CameraImage copy,
                               CameraImage::create(merged.width(), merged.height()));
    // The merged image may be shared with other holders, so it is copied, not moved.
    base::copy_samples<CameraSample>(merged, copy.view());
    return copy;
  }
  if (!pixels.shared_) return CameraImage();
  if (pixels.handed_over_ && pixels.shared_.use_count() == 1) {
    // owned() made the image as a mutable object and nobody else holds it.
    return std::move(const_cast<CameraImage&>(*pixels.shared_));
  }
  return pixels.shared_->copy();
}

std::optional<U16Plane> make_u16_plane(std::uint32_t width, std::uint32_t height,
                                       std::vector<std::uint16_t> samples) {
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits.
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count == 0 || count != samples.size()) return std::nullopt;
  U16Plane plane;
  // Read before the vector is moved from on the next line.
  plane.count = samples.size();
  plane.samples = std::make_shared<const std::vector<std::uint16_t>>(std::move(samples));
  plane.width = width;
  plane.height = height;
  return plane;
}

}  // namespace trevanoke::raw
