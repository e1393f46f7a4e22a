/*
 * Supplies the pixels an export starts from: a development large enough for the requested size
 * and, when the edit asks for it, the light of an AI-denoised one. Both functions return shared,
 * read-only developments and report cancellation or decode failures as errors.
 */
#include "trevanoke/export/export_source.h"

#include "trevanoke/decode/cached_develop.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/model/effective_recipe.h"

namespace trevanoke::exports {

namespace {

base::Error from_decode(const decode::DecodeError& e) {
  // Cancellation is tested first so that it stays kCancelled and is not reported as a failed read.
  return base::Error(e.is_cancelled()                         ? base::ErrorKind::kCancelled
                     : e.kind == decode::DecodeErrorKind::kIo ? base::ErrorKind::kIo
                                                              : base::ErrorKind::kOther,
                     e.message);
}

}  // namespace

base::Result<SharedDevelopment> reload_full_source_for_export(
    SharedDevelopment photo, const std::filesystem::path& source,
    const decode::PhotoOpenServices& services,
    const std::shared_ptr<const decode::DecodeCache>& cache, const base::CancelFlag* cancel,
    uint32_t long_edge) {
  if (photo && !photo->image.fast) return photo;
  // A preview 3000 pixels long serves an edge of 2048 but not one of 4096. An edge of 0 asks for
  // full size, so a fast development is not enough then.
  if (photo && long_edge != 0 &&
      std::max(photo->image.pixels.width(), photo->image.pixels.height()) >= long_edge) {
    return photo;
  }
  photo.reset();  // the preview development is let go whatever happens next
  auto opened = decode::open_raw_photo_with_lens(source, services);
  if (!opened) return std::unexpected(from_decode(opened.error()));
  if (cache) {
    std::optional<decode::CacheKey> key;
    // Keyed by the digest of the read just made: its bytes are those developed.
    if (auto text =
            decode::decode_cache_key_for_file(source, *cache, opened->sensor.file.fingerprint)) {
      key = decode::CacheKey{std::move(*text), cache};
    }
    // The key may still be empty here, when none could be made for the file. Highlight recovery is
    // passed in as a hook on this path, whereas the uncached path below has to finish it in a
    // separate step.
    auto developed = decode::develop_raw_cached(key, std::move(*opened), true, cancel,
                                                engine::highlight_recovery_hook());
    if (!developed) return std::unexpected(from_decode(developed.error()));
    return std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
  }
  auto developed = decode::develop_raw_photo(std::move(*opened), true, cancel);
  if (!developed) return std::unexpected(from_decode(developed.error()));
  TREVANOKE_ASSIGN_OR_RETURN(decode::DevelopedPhoto finished,
                             engine::finish_highlight_recovery(std::move(*developed), cancel));
  return std::make_shared<const decode::DevelopedPhoto>(std::move(finished));
}

base::Result<std::optional<SharedDevelopment>> ai_denoise_for_export(
    const model::Recipe& recipe, const std::filesystem::path& source,
    const std::optional<decode::FileFingerprint>& fingerprint, const Denoiser* denoiser,
    const SharedDevelopment& photo, const base::CancelFlag* cancel) {
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  // Written as a negated comparison so that a NaN amount also counts as off.
  if (!effective->ai_denoise.enabled || !(effective->ai_denoise.amount > 0.0f)) {
    return std::optional<SharedDevelopment>();
  }
  // An empty optional is a success meaning there is no denoised light to use; the same answer is
  // given when the denoiser returns null.
  if (!denoiser) return std::optional<SharedDevelopment>();
  // Checked only once denoising is really wanted, so an unidentified source is no obstacle to
  // other exports.
  if (!fingerprint) return base::fail(base::ErrorKind::kInvalid, std::string(kUnidentifiedSource));
  TREVANOKE_ASSIGN_OR_RETURN(SharedDevelopment denoised,
                             denoiser->denoise(source, fingerprint, photo, cancel));
  if (!denoised) return std::optional<SharedDevelopment>();
  // The denoised photo's highlight recovery, filled when it has none yet, and its recovered light;
  // the denoised photo itself is let go with `denoised`.
  TREVANOKE_ASSIGN_OR_RETURN(SharedDevelopment light,
                             engine::take_recovered_light(*denoised, cancel));
  return std::optional<SharedDevelopment>(std::move(light));
}

}  // namespace trevanoke::exports
