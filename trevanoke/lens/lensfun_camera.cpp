/*
 * Describes a photo's camera by crop factor and aspect, and adjusts a crop factor to the frame the
 * photo really has. The camera is looked up in the Lensfun database by maker and model, with the
 * image's shape deciding between entries of the same name. When no entry matches, the ratio of the
 * photo's two focal lengths stands in for the crop factor. Ratios of sides are taken long side
 * over short, so portrait and landscape photos give the same result.
 */
#include "trevanoke/lens/lensfun_camera.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "trevanoke/base/text.h"
#include "trevanoke/lens/lens_text.h"

namespace trevanoke::lens {
namespace {

// A variant such as "4:3": both sides numbers above 0.
bool variant_reads_as_ratio(std::string_view variant) {
  const std::string_view t = base::trim(variant);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<float> a = parse_f32(base::trim(t.substr(0, colon)));
  const std::optional<float> b = parse_f32(base::trim(t.substr(colon + 1)));
  return a && b && *a > 0.0f && *b > 0.0f;
}

std::optional<float> usable_exif_crop(float f, float f35) {
  // Written as negated tests so that NaN is refused along with zero and negative values. Focal
  // lengths of 50 and 75 give 1.5.
  if (!(f > 0.0f && f35 > 0.0f)) return std::nullopt;
  const float r = f35 / f;
  if (!(r >= 0.1f && r <= 20.0f)) return std::nullopt;
  return r;
}

}  // namespace

std::pair<std::string_view, std::string_view> lensfun_photo_names(
    const model::PhotoDetails& photo) {
  // The names are taken as a pair: if either written name is present both come from there, even
  // when the other is empty. The views point into `photo`, which must outlive them.
  if (!photo.make_as_written.empty() || !photo.model_as_written.empty()) {
    return {photo.make_as_written, photo.model_as_written};
  }
  return {photo.make, photo.model};
}

bool camera_entry_matches(std::string_view maker, std::string_view model,
                          const model::LensfunCameraEntry& entry) {
  if (!lensfun_names_equal(entry.maker.name, maker)) return false;
  if (lensfun_names_equal(entry.model.name, model)) return true;
  // Some entries repeat the maker in the model name: maker "Canon" with model "EOS 5D" also
  // matches an entry model "Canon EOS 5D".
  std::string joined(maker);
  joined += ' ';
  joined += model;
  return lensfun_names_equal(entry.model.name, joined);
}

const model::LensfunCameraEntry* find_lensfun_camera(const model::LensfunDatabase& database,
                                                     std::string_view maker, std::string_view model,
                                                     float width, float height) {
  std::optional<float> p;
  if (width > 0.0f && height > 0.0f) p = std::max(width, height) / std::min(width, height);
  auto distance = [&](const model::LensfunCameraEntry& e) {
    // An entry without an aspect counts as 0.01 away. For a 3:2 photo it loses to an entry of 1.5
    // but beats one of 1.333. The dereference of `p` holds because the loop returns at its first
    // match when there is no `p`.
    return e.aspect ? std::fabs(*p - *e.aspect) : 0.01f;
  };
  const model::LensfunCameraEntry* best = nullptr;
  for (const model::LensfunCameraEntry& e : database.cameras) {
    if (!camera_entry_matches(maker, model, e)) continue;
    if (!best) {
      best = &e;
      if (!p) return best;
      continue;
    }
    // Strictly less, so the earlier of two equally close entries is kept.
    if (distance(e) < distance(*best)) best = &e;
  }
  return best;
}

std::optional<float> lensfun_camera_aspect(const model::LensfunCameraEntry& entry) {
  if (entry.aspect) return entry.aspect;
  const std::string mount = base::ascii_lowercase(entry.mount);
  if (mount.find("4/3") != std::string::npos || mount.find("four thirds") != std::string::npos) {
    return 4.0f / 3.0f;
  }
  return std::nullopt;
}

std::optional<model::LensfunCamera> lensfun_camera_for_photo(const model::LensfunDatabase& database,
                                                             const model::PhotoDetails& photo) {
  const auto [fw, fh] = photo.full_size;
  const auto [cw, ch] = photo.crop_size;
  float width = static_cast<float>(fw), height = static_cast<float>(fh);
  // The crop size is used only when both sides lie within 1 and the full size; otherwise the full
  // size stands.
  if (cw >= 1 && cw <= fw && ch >= 1 && ch <= fh) {
    width = static_cast<float>(cw);
    height = static_cast<float>(ch);
  }
  const auto [maker, model] = lensfun_photo_names(photo);
  model::LensfunCamera camera;
  camera.make = std::string(maker);
  camera.model = std::string(model);
  if (const model::LensfunCameraEntry* e =
          find_lensfun_camera(database, maker, model, width, height)) {
    camera.aspect = lensfun_camera_aspect(*e);
    camera.crop = e->crop;
    camera.per_aspect = variant_reads_as_ratio(e->variant);
    return camera;
  }
  // Without a usable ratio of focal lengths there is no camera at all. With one, from_exif tells
  // callers that the crop didn't come from the database.
  const std::optional<float> r = usable_exif_crop(photo.focal_length, photo.focal_length_35mm);
  if (!r) return std::nullopt;
  if (width != 0.0f && height != 0.0f) {
    camera.aspect = std::max(width, height) / std::min(width, height);
  }
  camera.crop = *r;
  camera.from_exif = true;
  return camera;
}

float lensfun_crop_for_photo(float crop, std::optional<float> aspect,
                             const LensfunCropFrame& frame) {
  float r = crop;
  const float w = frame.width, h = frame.height;
  if (aspect && w > 0.0f && h > 0.0f) {
    // Fits a frame of aspect p into a sensor of aspect g whose diagonal is 1, and divides the crop
    // by the share of the diagonal that remains. With crop 1.5, g 1.5 and p 16:9, the frame keeps
    // the full width 0.832 and a height of 0.468, a diagonal of 0.955, so r is about 1.571.
    // Aspects within 2 % count as equal.
    const float g = std::max(*aspect, 1.0f);
    const float p = std::max(w, h) / std::min(w, h);
    if (std::fabs(p / g - 1.0f) >= 0.02f) {
      const float s = std::sqrt(g * g + 1.0f);
      const float wf = p >= g ? g / s : p / s;
      const float hf = p >= g ? g / (s * p) : 1.0f / s;
      r = crop / std::hypot(wf, hf);
    }
  }
  // A finite multiplier of 1 or more settles the result, and the focal lengths are then not
  // consulted.
  if (frame.multiplier && std::isfinite(*frame.multiplier) && *frame.multiplier >= 1.0f) {
    return r * *frame.multiplier;
  }
  if (const std::optional<float> e =
          usable_exif_crop(frame.focal_length, frame.focal_length_35mm)) {
    // The focal lengths win only when more than 10 % away from both the adjusted and the given
    // crop. With 1.571 and 1.5, a ratio of 1.6 changes nothing, while 2.0 is returned in their
    // place.
    if (std::fabs(*e / r - 1.0f) > 0.1f && std::fabs(*e / crop - 1.0f) > 0.1f) return *e;
  }
  return r;
}

}  // namespace trevanoke::lens
