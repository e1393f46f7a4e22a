/*
 * Puts the decode cache in front of RAW development. A lookup that hits returns straight away;
 * otherwise the photo is developed, passed to the recovery callback and, if storing is asked for,
 * written back. The default callback, recovery_without_changes, supplies the companion that a
 * cache write requires.
 */
#include "trevanoke/decode/cached_develop.h"

#include "trevanoke/decode/develop.h"

namespace trevanoke::decode {

DecodeResult<DevelopedPhoto> recovery_without_changes(DevelopedPhoto photo,
                                                      const base::CancelFlag*) {
  // A companion that is already set is kept, so a second pass changes nothing.
  if (photo.image.recovered->get() != nullptr) return photo;
  // Share the pixels: the companion and the developed photo read one buffer.
  std::shared_ptr<const base::Image3F> shared;
  // Dense pixels are moved into the shared buffer rather than copied; pixels already shared lend
  // their existing buffer.
  if (base::Image3F* dense = photo.image.pixels.dense()) {
    shared = std::make_shared<const base::Image3F>(std::move(*dense));
  } else if (const auto* buffer = photo.image.pixels.shared_buffer()) {
    shared = *buffer;
  }
  photo.image.pixels = PixelStore(shared);
  auto companion = std::make_shared<DevelopedPhoto>();
  companion->description = photo_description_copy(photo.description);
  companion->image.pixels = PixelStore(shared);
  companion->image.width = photo.image.width;
  companion->image.height = photo.image.height;
  companion->image.scale_factor = photo.image.scale_factor;
  companion->image.scale_clipped = photo.image.scale_clipped;
  companion->image.fast = photo.image.fast;
  photo.image.recovered->set(std::move(companion));
  return photo;
}

DecodeResult<DevelopedPhoto> develop_raw_cached(const std::optional<CacheKey>& key,
                                                OpenedPhoto photo, bool store,
                                                const base::CancelFlag* cancel,
                                                const HighlightRecovery& recovery) {
  if (key && key->cache) {
    // The lookup comes before the photo is moved into development, because a hit still needs its
    // description.
    if (auto hit = read_decode_cache(*key->cache, key->key, photo.description))
      return std::move(*hit);
  }
  TREVANOKE_ASSIGN_OR_RETURN(DevelopedPhoto developed,
                             develop_raw_photo(std::move(photo), true, cancel));
  TREVANOKE_ASSIGN_OR_RETURN(DevelopedPhoto recovered, recovery(std::move(developed), cancel));
  // A cancelled run is not stored. A failed write is ignored, since the photo in hand does not
  // depend on it.
  if (store && key && key->cache && !(cancel != nullptr && cancel->is_cancelled())) {
    (void)write_decode_cache(*key->cache, key->key, recovered);
  }
  return recovered;
}

}  // namespace trevanoke::decode
