/*
 * Raises the clipped channels of a raw photo toward the mean of the other two, and keeps the light
 * before that step readable. finish_highlight_recovery works on a fresh photo: it builds one
 * reconstructed buffer, a bit for each changed pixel and the list of old values, and makes both
 * the photo and its companion from them. take_recovered_light fills the same cell later, through a
 * separate full image from recover_highlight_light. Each path starts from values with the old ones
 * put back, so reconstruction is not applied twice. Cancellation is polled per row and ends in an
 * error before the cell is set.
 */
#include "trevanoke/engine/pixel/highlight_recovery.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

using decode::DevelopedPhoto;
using decode::PixelStore;
using decode::Rgb;

constexpr float kQuarter = 0.25f;
constexpr int kPasses = 8;

base::Error superseded() {
  return base::make_error(base::ErrorKind::kCancelled, "Render superseded");
}

// A null flag means the work cannot be cancelled.
bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

// The values of a pixel store as an owned image: a copy of a shared buffer, with the stored
// values written back at every set bit of the override form.
base::Result<base::Image3F> owned_values(const PixelStore& store) {
  const auto view = store.base_view();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image,
                             base::Image3F::create(view.width(), view.height()));
  // The base buffer of an override store holds reconstructed light, so it is copied first and the
  // old values are then written over it.
  for (std::size_t c = 0; c < 3; ++c) base::copy_samples(view.plane(c), image.view().plane(c));
  if (const decode::OverridePixels* o = store.overrides()) {
    const std::size_t w = view.width();
    std::size_t next = 0;
    for (std::size_t word = 0; word < o->bits.size(); ++word) {
      // Clearing the lowest set bit each round visits the pixels in ascending index order, the
      // order in which finish_highlight_recovery lists the values, so next stays paired with its
      // pixel. With w = 100, bit 5 of word 2 is index 133: row 1, column 33.
      for (uint64_t bits = o->bits[word]; bits != 0; bits &= bits - 1) {
        const std::size_t index = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        const Rgb& v = o->values[next++];
        for (std::size_t c = 0; c < 3; ++c) image.row(c, index / w)[index % w] = v[c];
      }
    }
  }
  return image;
}

// A copy of the store's pixels as a photo's copy holds them: owned pixels copied, shared and
// override forms shared.
base::Result<PixelStore> copied_store(const PixelStore& store) {
  if (store.is_dense()) {
    const auto view = store.base_view();
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image,
                               base::Image3F::create(view.width(), view.height()));
    for (std::size_t c = 0; c < 3; ++c) base::copy_samples(view.plane(c), image.view().plane(c));
    return PixelStore(std::move(image));
  }
  // The shared buffer is dereferenced untested below, so that line must stay the last case, after
  // the dense and override forms.
  if (const decode::OverridePixels* o = store.overrides()) return PixelStore(*o);
  return PixelStore(*store.shared_buffer());
}

Rgb pixel_at(const base::Image3F& image, std::size_t x, std::size_t y) {
  return {image.row(0, y)[x], image.row(1, y)[x], image.row(2, y)[x]};
}

void set_pixel(base::Image3F& image, std::size_t x, std::size_t y, const Rgb& v) {
  for (std::size_t c = 0; c < 3; ++c) image.row(c, y)[x] = v[c];
}

// Compares bytes, not numbers: a NaN that was left alone counts as unchanged, where == would
// report every such pixel as replaced.
bool same_bits(const Rgb& a, const Rgb& b) {
  return std::memcmp(a.data(), b.data(), sizeof(Rgb)) == 0;
}

}  // namespace

// A photo that shares everything of `photo` but its pixels and its recovered cell (a photo's
// copy keeps the filled cell; the caller chooses) and drops the light image.
DevelopedPhoto photo_like(const DevelopedPhoto& photo, PixelStore pixels) {
  // The recovered cell is not assigned here. recover_highlight_light then points it at the photo's
  // own cell, take_recovered_light gives it a fresh one, and finish_highlight_recovery leaves it
  // as constructed.
  DevelopedPhoto copy;
  copy.description = decode::photo_description_copy(photo.description);
  copy.image.pixels = std::move(pixels);
  copy.image.infrared = photo.image.infrared;
  copy.image.has_infrared = photo.image.has_infrared;
  copy.image.width = photo.image.width;
  copy.image.height = photo.image.height;
  copy.image.scale_factor = photo.image.scale_factor;
  copy.image.scale_clipped = photo.image.scale_clipped;
  copy.image.fast = photo.image.fast;
  return copy;
}

base::Result<base::Image3F> take_recovered_values(decode::PixelStore& store) {
  // Moving the image out leaves the store without usable pixels, so the caller has to assign new
  // ones or drop the photo.
  if (base::Image3F* dense = store.dense()) return std::move(*dense);
  return owned_values(store);
}

std::array<float, 3> clip_levels(const decode::Rgb& white_balance) {
  std::array<float, 3> levels{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float m = white_balance[c];
    // The levels are divisors in reconstruct_clipped_pixel, hence the floor. NaN needs its own
    // test because NaN < 0.001f is false. Gains of (2, 1, 0) give levels (2, 1, 0.001).
    levels[c] = std::isnan(m) || m < 0.001f ? 0.001f : m;
  }
  return levels;
}

std::optional<decode::Rgb> reconstruct_clipped_pixel(const decode::Rgb& pixel,
                                                     const std::array<float, 3>& levels) {
  std::array<float, 3> weight{};
  bool any_above = false;
  for (std::size_t c = 0; c < 3; ++c) {
    const float fraction = pixel[c] / levels[c];
    // Written as a negation so that a NaN fraction also counts as above. Its weight becomes 0
    // below, so the NaN channel stays NaN, and raise yields 0 for a channel whose mean includes
    // it.
    if (!(fraction <= kQuarter)) any_above = true;
    float t = (fraction - kQuarter) / 0.75f;
    if (!(t > 0.0f)) t = 0.0f;
    // The weight runs from 0 at a quarter of the clip level to 1 at the level and beyond. A
    // channel at 0.625 of its level has t = 0.5 and a weight of about 0.29.
    weight[c] = t > 1.0f ? 1.0f : std::pow(t, 1.8f);
  }
  if (!any_above) return std::nullopt;
  const Rgb start = pixel;
  Rgb v = pixel;
  auto raise = [](float own, float a, float b) {
    const float difference = (a + b) / 2.0f - own;
    return difference > 0.0f ? difference : 0.0f;
  };
  // Each pass restarts from the original value, so raises do not add up; only the neighbours'
  // estimates improve, and a channel already updated in this pass is used at once. With levels (8,
  // 1, 8), the pixel (2, 1, 2) has weights (0, 1, 0): green becomes 1 + (2 - 1) = 2 and later
  // passes change nothing.
  for (int pass = 0; pass < kPasses; ++pass) {
    v[0] = start[0] + weight[0] * raise(start[0], v[1], v[2]);
    v[1] = start[1] + weight[1] * raise(start[1], v[2], v[0]);
    v[2] = start[2] + weight[2] * raise(start[2], v[0], v[1]);
  }
  return v;
}

base::Result<DevelopedPhoto> recover_highlight_light(const DevelopedPhoto& photo,
                                                     const base::CancelFlag* cancel) {
  if (cancelled(cancel)) return std::unexpected(superseded());
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image, owned_values(photo.image.pixels));
  const auto levels = clip_levels(photo.description.gains);
  // The row body cannot return an error, so this flag records that rows were left untouched;
  // without it a partly reconstructed image could be returned as finished.
  std::atomic<bool> skipped{false};
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    if (cancelled(cancel)) {
      skipped.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t x = 0; x < image.width(); ++x) {
      if (auto rebuilt = reconstruct_clipped_pixel(pixel_at(image, x, y), levels)) {
        set_pixel(image, x, y, *rebuilt);
      }
    }
  });
  if (skipped.load() || cancelled(cancel)) return std::unexpected(superseded());
  DevelopedPhoto copy = photo_like(photo, PixelStore(std::move(image)));
  // The copy shares the photo's cell and its content.
  copy.image.recovered = photo.image.recovered;
  return copy;
}

base::Result<std::shared_ptr<const DevelopedPhoto>> take_recovered_light(
    const DevelopedPhoto& photo, const base::CancelFlag* cancel) {
  // A filled cell wins, so the reconstruction is not repeated for a photo that already has its
  // companion.
  if (auto filled = photo.image.recovered->get()) return filled;
  std::shared_ptr<DevelopedPhoto> value;
  if (photo.description.rendered) {
    TREVANOKE_ASSIGN_OR_RETURN(PixelStore pixels, copied_store(photo.image.pixels));
    value = std::make_shared<DevelopedPhoto>(photo_like(photo, std::move(pixels)));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(DevelopedPhoto recovered, recover_highlight_light(photo, cancel));
    value = std::make_shared<DevelopedPhoto>(std::move(recovered));
  }
  // The companion's own cell is not the photo's: a companion is never recovered again.
  value->image.recovered = std::make_shared<decode::SetOnce<DevelopedPhoto>>();
  photo.image.recovered->set(std::move(value));
  // Reads the cell back, so the caller gets the companion the photo holds and not a separate local
  // object.
  return photo.image.recovered->get();
}

base::Result<DevelopedPhoto> finish_highlight_recovery(DevelopedPhoto photo,
                                                       const base::CancelFlag* cancel) {
  if (photo.image.recovered->get() != nullptr) return photo;
  if (photo.description.rendered) {
    // Turning owned pixels into a shared buffer first lets copied_store hand the companion the
    // same buffer instead of a second full copy.
    if (base::Image3F* dense = photo.image.pixels.dense()) {
      photo.image.pixels = PixelStore(std::make_shared<const base::Image3F>(std::move(*dense)));
    }
    TREVANOKE_TRY(take_recovered_light(photo, cancel));
    return photo;
  }

  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image, take_recovered_values(photo.image.pixels));
  if (cancelled(cancel)) return std::unexpected(superseded());
  const auto levels = clip_levels(photo.description.gains);
  const std::size_t w = image.width(), n = image.width() * image.height();
  // One bit per pixel, rounded up to whole words: 100 pixels take (100 + 63) / 64 = 2 words.
  std::vector<uint64_t> bits((n + 63) / 64, 0);
  // Each row lists the developed values of the pixels it replaced, in pixel order.
  auto rows = base::parallel_map(image.height(), [&](std::size_t y) {
    std::vector<Rgb> replaced;
    if (cancelled(cancel)) return replaced;
    for (std::size_t x = 0; x < w; ++x) {
      const Rgb developed = pixel_at(image, x, y);
      const auto rebuilt = reconstruct_clipped_pixel(developed, levels);
      // A pixel above a quarter of its level can still come back unchanged, a neutral one for
      // example. Skipping it keeps the bit set and the value list down to real changes, and the
      // two must agree one to one.
      if (!rebuilt || same_bits(*rebuilt, developed)) continue;
      const std::size_t index = y * w + x;
      // Neighbouring rows share words of the bit set.
      std::atomic_ref<uint64_t>(bits[index / 64])
          .fetch_or(uint64_t{1} << (index % 64), std::memory_order_relaxed);
      replaced.push_back(developed);
      set_pixel(image, x, y, *rebuilt);
    }
    return replaced;
  });
  // A cancelled row returns a short or empty list yet the map can still have a value, so the flag
  // is tested again before the lists are used.
  if (!rows.has_value() || cancelled(cancel)) return std::unexpected(superseded());
  std::size_t total = 0;
  for (const auto& row : *rows) total += row.size();
  std::vector<Rgb> values;
  values.reserve(total);
  // Joining the lists by row gives ascending pixel index, the order owned_values relies on when it
  // reads them back.
  for (auto& row : *rows) values.insert(values.end(), row.begin(), row.end());
  rows->clear();

  auto pair = decode::pixels_with_overrides(std::move(image), std::move(bits), std::move(values));
  if (!pair) {
    return base::fail(base::ErrorKind::kOther, "Highlight recovery lost count of its pixels");
  }
  // The photo gets the form that reads as developed light, and the companion below gets the
  // reconstructed one.
  photo.image.pixels = std::move(pair->developed);
  auto companion = std::make_shared<DevelopedPhoto>(photo_like(photo, std::move(pair->recovered)));
  photo.image.recovered->set(std::move(companion));
  return photo;
}

decode::HighlightRecovery highlight_recovery_hook() {
  return [](decode::DevelopedPhoto photo,
            const base::CancelFlag* cancel) -> decode::DecodeResult<decode::DevelopedPhoto> {
    auto finished = finish_highlight_recovery(std::move(photo), cancel);
    if (!finished.has_value()) return std::unexpected(decode::DecodeError(finished.error()));
    return std::move(*finished);
  };
}

}  // namespace trevanoke::engine
