/*
 * Builds the Lensfun choice a recipe stores and turns it into a correction for one photo. A choice
 * without calibration data resolves to a message alone, while one made from a database lens
 * carries its own copy of the calibration. Resolving first settles the frame and crop factor,
 * since nothing can be built without them, then looks in a mutex-guarded cache, and on a miss
 * builds the correction outside the lock. The cache is shared by the whole process and hands out
 * copies of its values.
 */
#include "trevanoke/lens/lensfun_choice.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include "trevanoke/lens/lens_text.h"
#include "trevanoke/lens/lensfun_camera.h"
#include "trevanoke/model/lens_choice.h"

namespace trevanoke::lens {
namespace {

// Holding the shared pointer keeps the calibration alive as long as the entry, so its address
// can't be reused by another calibration and matched by mistake.
struct CacheEntry {
  std::shared_ptr<const model::LensfunCalibration> calibration;
  LensfunFrame frame;
  float focal = 0.0f, aperture = 0.0f, distance = 0.0f;
  std::string key;
  model::LensfunResolution value;

  // Calibrations are compared by address, so equal data in another object misses. The key takes
  // part because it becomes the correction's name. A NaN focal length or aperture equals nothing,
  // so it misses too.
  bool same(const model::LensfunCalibration* c, const LensfunFrame& f, float fo, float ap, float di,
            const std::string& k) const {
    return calibration.get() == c && frame == f && focal == fo && aperture == ap &&
           distance == di && key == k;
  }
};

constexpr std::size_t kResultCacheSize = 8;

struct ResultCache {
  std::mutex mutex;
  std::deque<CacheEntry> entries;
};

ResultCache& result_cache() {
  static ResultCache cache;
  return cache;
}

// The 35 mm equivalent over the real focal length, for example 75 / 50 = 1.5. The negated
// comparisons also turn NaN away, and a ratio outside 0.1 to 20 counts as unknown.
std::optional<float> usable_exif_crop(const model::PhotoDetails& photo) {
  const float f = photo.focal_length, f35 = photo.focal_length_35mm;
  if (!(f35 > 0.0f && f > 0.0f)) return std::nullopt;
  const float r = f35 / f;
  if (!(r >= 0.1f && r <= 20.0f)) return std::nullopt;
  return r;
}

// Keeps an origin whose crop fits, else centres the crop: origin 10, size 100 and full 105 end at
// 110, so the result is 2.5. The 64-bit sum can't wrap, and size must not exceed full or the
// subtraction would.
float centred_origin(std::uint32_t origin, std::uint32_t size, std::uint32_t full) {
  const std::uint64_t end = std::uint64_t{origin} + size;
  if (end <= full) return static_cast<float>(origin);
  return static_cast<float>(full - size) / 2.0f;
}

}  // namespace

model::Provenance lensfun_provenance(std::int64_t database_version) {
  model::Provenance p;
  p.source = "Lensfun lens database, XML format version 2";
  p.database = database_version;
  p.attribution = "The Lensfun project and its contributors";
  p.license = "CC BY-SA 3.0";
  p.license_uri = "https://creativecommons.org/licenses/by-sa/3.0/";
  p.note = "Converted from Lensfun's XML database by Trevanoke";
  return p;
}

model::LensfunChoice lensfun_choice_with_provenance(model::LensfunLens lens, std::string label,
                                                    std::int64_t database_version) {
  model::LensfunChoice c;
  c.lens = std::move(lens);
  c.label = std::move(label);
  c.provenance = lensfun_provenance(database_version);
  return c;
}

model::LensfunChoice lensfun_calibration_for_recipe(const model::LensfunLensEntry& lens,
                                                    std::int64_t database_version,
                                                    std::optional<model::LensfunCamera> camera) {
  model::LensfunChoice c;
  c.lens = model::copy_lens_names(lens);
  c.label = lens.model.english;
  c.provenance = lensfun_provenance(database_version);
  c.camera = std::move(camera);
  // A fresh object is made on each call, so two choices built from the same lens don't share
  // cached results.
  c.calibration = std::make_shared<const model::LensfunCalibration>(lens.calibration);
  return c;
}

std::optional<LensfunFrame> lensfun_photo_frame(const model::LensfunChoice& choice,
                                                const model::PhotoDetails& photo) {
  const auto [fw, fh] = photo.full_size;
  const auto [c, d] = photo.crop_size;
  LensfunFrame frame;
  frame.full_width = static_cast<float>(fw);
  frame.full_height = static_cast<float>(fh);
  // A crop that is empty or larger than the image falls through to the full image with its origin
  // at 0.
  if (c >= 1 && c <= fw && d >= 1 && d <= fh) {
    frame.crop_width = static_cast<float>(c);
    frame.crop_height = static_cast<float>(d);
    frame.origin_x = centred_origin(photo.crop_origin[0], c, fw);
    frame.origin_y = centred_origin(photo.crop_origin[1], d, fh);
  } else {
    frame.crop_width = frame.full_width;
    frame.crop_height = frame.full_height;
  }
  const std::optional<float> r = usable_exif_crop(photo);
  const auto [make, model] = lensfun_photo_names(photo);
  const model::LensfunCamera* camera = choice.camera ? &*choice.camera : nullptr;
  const bool matches = camera && lensfun_names_equal(camera->make, make) &&
                       lensfun_names_equal(camera->model, model);
  const bool area = frame.crop_width > 0.0f && frame.crop_height > 0.0f;
  std::optional<float> crop;
  // Dereferences the camera when the EXIF ratio is missing, so call it only where matches has
  // shown that the pointer isn't null.
  auto exif_or_camera = [&] { return r ? *r : camera->crop; };
  auto stored_for_photo = [&] {
    LensfunCropFrame f{frame.crop_width, frame.crop_height, photo.crop_multiplier,
                       photo.focal_length, photo.focal_length_35mm};
    return lensfun_crop_for_photo(camera->crop, camera->aspect, f);
  };
  // A stored camera that isn't this photo's says nothing about its sensor, so only the EXIF ratio
  // is left, which may be empty.
  if (!matches) {
    crop = r;
  } else if (camera->per_aspect && area && camera->aspect) {
    if (camera->from_exif) {
      crop = exif_or_camera();
    } else {
      const float area_aspect = std::max(frame.crop_width, frame.crop_height) /
                                std::min(frame.crop_width, frame.crop_height);
      // The stored crop holds for one aspect only. A stored 1.5 against a 4000 x 3000 area (1.333)
      // is off by 0.125, above 0.02, so the EXIF ratio is used instead.
      if (std::fabs(*camera->aspect / area_aspect - 1.0f) > 0.02f) {
        crop = r;
      } else {
        crop = stored_for_photo();
      }
    }
  } else if (camera->per_aspect) {
    // The aspects can't be compared here, so a stored crop that didn't come from EXIF is passed
    // over for the photo's own ratio.
    crop = camera->from_exif ? std::optional<float>(exif_or_camera()) : r;
  } else {
    crop = camera->from_exif ? exif_or_camera() : stored_for_photo();
  }
  if (!crop) return std::nullopt;
  frame.crop_factor = *crop;
  return frame;
}

model::LensfunResolution resolve_lensfun_choice(const model::LensfunChoice& choice,
                                                const model::PhotoDetails& photo) {
  if (!choice.calibration) {
    return {{"isn't resolved against an installed Lensfun database"}, std::nullopt};
  }
  const std::optional<LensfunFrame> frame = lensfun_photo_frame(choice, photo);
  if (!frame) {
    return {{"needs the camera's crop factor, which this photo doesn't record"}, std::nullopt};
  }
  const std::string key = "Lensfun: " + choice.display_name();
  const float focal = photo.focal_length, aperture = photo.f_number, distance = 1000.0f;
  ResultCache& cache = result_cache();
  const model::LensfunCalibration* cal = choice.calibration.get();
  {
    // The lock covers just the search, so a slow build doesn't hold up other threads.
    std::lock_guard lock(cache.mutex);
    for (const CacheEntry& e : cache.entries) {
      if (e.same(cal, *frame, focal, aperture, distance, key)) return e.value;
    }
  }
  const LensfunOutcome outcome =
      build_lensfun_correction(*cal, *frame, focal, aperture, distance, key);
  model::LensfunResolution value;
  for (const LensfunIssue& i : outcome.issues) value.messages.push_back(lensfun_issue_message(i));
  value.correction = outcome.correction;
  std::lock_guard lock(cache.mutex);
  // Another thread may have stored the same result while this one was building, and a second entry
  // would push out a useful one.
  for (const CacheEntry& e : cache.entries) {
    if (e.same(cal, *frame, focal, aperture, distance, key)) return value;
  }
  // The oldest insertion goes first; a hit doesn't move its entry back.
  if (cache.entries.size() >= kResultCacheSize) cache.entries.pop_front();
  cache.entries.push_back({choice.calibration, *frame, focal, aperture, distance, key, value});
  return value;
}

}  // namespace trevanoke::lens
