/*
 * Decides a photo's status from its luminance plane and its detected faces. `analyze_photo` drives
 * the work: it first builds a report for each face, using `region_sharpness` for the box and
 * `eye_openness` with `eyes_count_as_closed` for the eyes, then merges the reports into one
 * sharpness score. The checks after that run in a fixed order and the first that applies sets the
 * status: blur, no faces, no closed eyes among the prominent faces, and last the choice
 * `is_romantic_pair` makes between an exempt couple and closed eyes.
 */
#include "trevanoke/cull/photo_verdict.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "trevanoke/cull/float_cast.h"

namespace trevanoke::cull {
namespace {

// A share of the image's area, since the box holds fractions; it is compared only with other faces
// of the same photo.
float face_area(const FaceReport& f) {
  return f.bbox[2] * f.bbox[3];
}

}  // namespace

bool eyes_count_as_closed(float first, float second, float threshold) {
  const float t = std::clamp(threshold, 0.0f, 0.45f);
  if (t <= 0.01f) return false;
  const float mean = (first + second) * 0.5f;
  // With the threshold at 0.314, the second rule needs a mean below about 0.276 and a larger value
  // below 0.394. Scores of 0.15 and 0.36 therefore count as closed, while 0.15 and 0.40 do not,
  // because one eye is clearly more open.
  return (first < t && second < t) || (mean < 0.88f * t && std::max(first, second) < t + 0.08f);
}

int32_t sharpness_percent(float sharpness) {
  return saturating_float_cast<int32_t>(std::round(100.0f * sharpness));
}

float eye_openness(std::span<const float> luminance, uint64_t width, uint64_t height,
                   faces::FacePoint eye, float eye_distance) {
  // Eyes 100 pixels apart give half sizes of 21 and 14, so a window of 42 × 28. The limits keep it
  // usable for very small and very large faces.
  const int64_t rx =
      std::clamp<int64_t>(saturating_float_cast<int64_t>(std::round(0.21f * eye_distance)), 4, 28);
  const int64_t ry =
      std::clamp<int64_t>(saturating_float_cast<int64_t>(std::round(0.14f * eye_distance)), 3, 20);
  const int64_t cx = saturating_float_cast<int64_t>(std::round(eye.x));
  const int64_t cy = saturating_float_cast<int64_t>(std::round(eye.y));
  const auto w = static_cast<int64_t>(width);
  const auto h = static_cast<int64_t>(height);
  // The window stays inside the border because the differences below read one pixel to each side.
  // Signed arithmetic matters here: an empty image gives an end of −2 and leaves at the next check
  // before the plane is read.
  const int64_t x0 = std::max<int64_t>(cx - rx, 1);
  const int64_t x1 = std::min<int64_t>(cx + rx, w - 2);
  const int64_t y0 = std::max<int64_t>(cy - ry, 1);
  const int64_t y1 = std::min<int64_t>(cy + ry, h - 2);
  // 0.7 lies above any limit that `eyes_count_as_closed` can apply (at most 0.45 + 0.08), so one
  // eye that cannot be measured keeps the face from counting as closed.
  if (!(x1 > x0 + 3 && y1 > y0 + 2)) return 0.7f;
  const int64_t wr = x1 - x0;
  const int64_t band = std::max<int64_t>(wr / 3, 1);
  auto c = [&](int64_t x, int64_t y) { return luminance[static_cast<std::size_t>(y * w + x)]; };
  std::vector<float> samples;
  float across = 0.0f;
  float along = 0.0f;
  float centre_sum = 0.0f;
  float outer_sum = 0.0f;
  int64_t centre_count = 0;
  int64_t outer_count = 0;
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const float v = c(x, y);
      samples.push_back(v);
      // Brightness changes from left to right, as at the sides of an iris, add to `across`;
      // changes from top to bottom, as at the line of a lid, add to `along`.
      across += std::fabs(c(x + 1, y) - c(x - 1, y));
      along += std::fabs(c(x, y + 1) - c(x, y - 1));
      // In a window 42 wide the band is 14, so columns 14 to 27 are the centre and the rest is
      // outer.
      if (x - x0 >= band && x - x0 < wr - band) {
        centre_sum += v;
        ++centre_count;
      } else {
        outer_sum += v;
        ++outer_count;
      }
    }
  }
  if (samples.size() < 12) return 0.7f;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // Taking the 10th and 90th percentiles keeps a few extreme pixels, such as a glint, from setting
  // the contrast. With 1176 samples these are entries 117 and 1058.
  const float spread = std::clamp(samples[9 * n / 10] - samples[n / 10], 0.0f, 1.0f);
  const float k_contrast = std::clamp((spread - 0.1f) / 0.38f, 0.0f, 1.0f);
  // Positive when the middle third is darker than the sides, as with a visible iris.
  const float iris =
      std::clamp(outer_sum / static_cast<float>(std::max<int64_t>(outer_count, 1)) -
                     centre_sum / static_cast<float>(std::max<int64_t>(centre_count, 1)),
                 -0.1f, 0.35f);
  const float k_iris = std::clamp((iris - 0.01f) / 0.14f, 0.0f, 1.0f);
  // The small constant keeps a flat window from dividing zero by zero; its ratio is then 0.
  const float ratio = across / (along + across + 0.0001f);
  const float k_edge = std::clamp((ratio - 0.24f) / 0.26f, 0.0f, 1.0f);
  // The weights add up to 1. An edge ratio of 0.37, a spread of 0.29 and an iris difference of
  // 0.08 each sit halfway up their ramps, so the result is 0.5.
  return std::clamp(0.35f * k_edge + 0.45f * k_contrast + 0.2f * k_iris, 0.0f, 1.0f);
}

bool is_romantic_pair(std::span<const Face> faces, std::span<const std::size_t> prominent,
                      bool both_closed) {
  if (prominent.size() != 2) return false;
  const Face& a = faces[prominent[0]];
  const Face& b = faces[prominent[1]];
  // Sides are held to at least one pixel, so the ratios below never divide by zero.
  const float wa = std::max(a.width, 1.0f);
  const float ha = std::max(a.height, 1.0f);
  const float wb = std::max(b.width, 1.0f);
  const float hb = std::max(b.height, 1.0f);
  const float area_a = wa * ha;
  const float area_b = wb * hb;
  if (std::max(area_a, area_b) / std::max(std::min(area_a, area_b), 1.0f) > 2.4f) return false;
  const float dy = (b.y + 0.5f * hb) - (a.y + 0.5f * ha);
  // The centres may differ in height by 0.9 of the mean face height: 90 pixels for two faces 100
  // high.
  if (std::fabs(dy) > 0.9f * (0.5f * (ha + hb))) return false;
  const float centre_a = a.x + 0.5f * wa;
  const float centre_b = b.x + 0.5f * wb;
  const float dx = centre_b - centre_a;
  const float dist = std::sqrt(dy * dy + dx * dx);
  const float mean_width = 0.5f * (wa + wb);
  if (dist > 2.4f * mean_width) return false;
  // The pair is ordered by position, because facing each other means that the left face turns
  // right and the right face turns left.
  const Face& left = centre_b < centre_a ? b : a;
  const Face& right = centre_b < centre_a ? a : b;
  auto turn = [](const Face& f) {
    // The offset of the third landmark from the middle of the box, as a share of the width. In a
    // box from 200 to 300, a landmark at 260 gives 0.1, a turn to the right that passes the 0.08
    // limit.
    return (f.landmarks[2].x - (f.x + 0.5f * f.width)) / std::max(f.width, 1.0f);
  };
  const bool facing = turn(left) > 0.08f && turn(right) < -0.08f;
  // Closed eyes on both faces are evidence in themselves, so closeness or facing is enough.
  // Otherwise both are needed, at a tighter distance: 145 pixels instead of 210 for faces 100
  // wide.
  if (both_closed) return dist <= 2.1f * mean_width || facing;
  return facing && dist <= 1.45f * mean_width;
}

CullResult analyze_photo(const RgbView& image, std::span<const Face> faces,
                         const CullMeasureOptions& options) {
  const bool valid = image.valid();
  const uint64_t w = valid ? image.width : 0;
  const uint64_t h = valid ? image.height : 0;
  const std::vector<float> luminance = valid ? luminance_plane(image) : std::vector<float>();
  const auto wf = static_cast<float>(w);
  const auto hf = static_cast<float>(h);

  CullResult result;
  result.face_count = faces.size();
  for (const Face& face : faces) {
    FaceReport report;
    auto whole = [](float v) {
      return saturating_float_cast<uint64_t>(std::floor(std::max(v, 0.0f)));
    };
    const uint64_t x0 = std::min(whole(face.x), w == 0 ? 0 : w - 1);
    const uint64_t y0 = std::min(whole(face.y), h == 0 ? 0 : h - 1);
    const uint64_t x1 = std::min(whole(std::ceil(face.x + face.width)), w);
    const uint64_t y1 = std::min(whole(std::ceil(face.y + face.height)), h);
    report.sharpness = region_sharpness(luminance, w, h, x0, y0, x1, y1);
    const faces::FacePoint e1 = face.landmarks[0];
    const faces::FacePoint e2 = face.landmarks[1];
    const float distance = std::sqrt((e2.x - e1.x) * (e2.x - e1.x) + (e2.y - e1.y) * (e2.y - e1.y));
    // Written as a negation so that a NaN distance also lands here. Eyes closer than 26 pixels are
    // not measured and count as open.
    if (!(distance >= 26.0f)) {
      report.eyes_open_score = 0.78f;
      report.eyes_closed = false;
    } else {
      const float o1 = eye_openness(luminance, w, h, e1, distance);
      const float o2 = eye_openness(luminance, w, h, e2, distance);
      const float mean = (o1 + o2) * 0.5f;
      report.eyes_open_score = mean;
      report.eyes_closed = eyes_count_as_closed(o1, o2, options.eyes_closed_threshold);
    }
    report.bbox = {std::clamp(face.x / wf, 0.0f, 1.0f), std::clamp(face.y / hf, 0.0f, 1.0f),
                   std::clamp(face.width / wf, 0.0f, 1.0f),
                   std::clamp(face.height / hf, 0.0f, 1.0f)};
    // Reports keep the order of `faces`; the prominent indices found below are used on both lists.
    result.faces.push_back(report);
  }

  float largest = 0.0f;
  for (const FaceReport& f : result.faces) largest = std::max(largest, face_area(f));
  float sharpness = 0.0f;
  if (!result.faces.empty()) {
    float weighted = 0.0f;
    float total = 0.0f;
    for (const FaceReport& f : result.faces) {
      const float area = face_area(f);
      // Small background faces do not affect the score. Areas 0.10, 0.04 and 0.01 with sharpness
      // 0.8, 0.5 and 0.1 drop the third and give 0.10 / 0.14, about 0.71.
      if (area >= 0.2f * largest) {
        weighted += area * f.sharpness;
        total += area;
      }
    }
    // If no box has any area there is nothing to weight by, so the whole photo is measured
    // instead.
    sharpness = total > 0.0f ? weighted / total : photo_sharpness(luminance, w, h);
  } else {
    sharpness = photo_sharpness(luminance, w, h);
  }
  result.sharpness_score = sharpness;

  const int32_t percent = sharpness_percent(sharpness);
  // The unrounded score is compared, so 0.259 is blurry at a threshold of 0.26 although the text
  // says 26%. The face reports stay in the result.
  if (sharpness < options.blur_threshold) {
    result.status = CullStatus::kBlurry;
    result.reason = fmt::format("Soft focus (sharpness {}%)", percent);
    return result;
  }
  if (faces.empty()) {
    result.status = CullStatus::kKeep;
    result.reason = fmt::format("Sharp focus ({}%)", percent);
    return result;
  }
  std::vector<std::size_t> prominent;
  // Without this check every face would be prominent when all areas are 0.
  if (largest > 0.0f) {
    for (std::size_t i = 0; i < result.faces.size(); ++i) {
      if (face_area(result.faces[i]) >= 0.25f * largest) prominent.push_back(i);
    }
  }
  std::size_t closed = 0;
  for (std::size_t i : prominent) closed += result.faces[i].eyes_closed ? 1u : 0u;
  // One closed prominent face is enough to go on. The count in the text includes faces too small
  // to be prominent, whose eyes were not considered.
  if (closed == 0) {
    result.status = CullStatus::kKeep;
    result.reason = fmt::format("Sharp focus · {} {} open", result.face_count,
                                result.face_count == 1 ? "face" : "faces");
    return result;
  }
  const bool both_closed = prominent.size() == 2 && closed == 2;
  // A pair with only one face's eyes closed can also be exempt, if the two are turned to each
  // other and close enough.
  if (is_romantic_pair(faces, prominent, both_closed) && options.allow_romantic_closed_eyes) {
    result.status = CullStatus::kRomanticClosedEyes;
    result.romantic_couple_exempt = true;
    result.reason = "Romantic couple moment — closed eyes kept";
  } else {
    result.status = CullStatus::kClosedEyes;
    result.reason = "Eyes closed / blink detected";
  }
  return result;
}

}  // namespace trevanoke::cull
