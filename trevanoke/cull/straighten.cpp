/*
 * Finds how far a photo is tilted and rotates an image without leaving empty corners.
 * `estimate_straighten_angle` collects edge points that are nearly horizontal or nearly vertical,
 * thins them with `thin_edge_points`, and asks `projection_score` at many trial angles how well
 * they line up. It searches coarsely, rejects weak evidence by returning 0, and only then refines.
 * The angle it returns is already the correction, with the sign `rotate_to_fill` expects.
 */
#include "trevanoke/cull/straighten.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::cull {

void thin_edge_points(std::vector<EdgePoint>& points) {
  const std::size_t n = points.size();
  if (n <= 3000) return;
  // The step is n / 3000 rounded up: 7000 points give 3 and keep 2334.
  const std::size_t k = (n + 2999) / 3000;
  std::vector<EdgePoint> kept;
  kept.reserve(n / k + 1);
  for (std::size_t i = 0; i < n; i += k) {
    EdgePoint p = points[i];
    // Each kept point stands in for the ones skipped, so the bin sums stay at about the same level
    // and still suit the fixed limits they are compared with.
    p.weight *= static_cast<float>(k);
    kept.push_back(p);
  }
  points = std::move(kept);
}

ProjectionScore projection_score(std::span<const EdgePoint> horizontal,
                                 std::span<const EdgePoint> vertical, const ProjectionBins& bins,
                                 float degrees) {
  const float radians = degrees * 0.017453292f;
  const float s = std::sin(radians);
  const float c = std::cos(radians);
  std::vector<float> first(bins.count, 0.0f);
  std::vector<float> second(bins.count, 0.0f);
  const auto last = static_cast<float>(bins.count - 1);
  auto bin = [&](float v) {
    // Bins are 4/3 of a pixel wide, and the offset moves positions measured from the image centre
    // into the non-negative range. The clamp keeps rounding from leaving the vector.
    return static_cast<std::size_t>(std::clamp(std::round(v * 0.75f + bins.offset), 0.0f, last));
  };
  // At the angle of the tilt, the points of one straight edge all project to the same position and
  // fall into one bin. The second formula is for lines at right angles, so both groups vote for
  // the same rotation.
  for (const EdgePoint& p : horizontal) first[bin(p.y * c - p.x * s)] += p.weight;
  for (const EdgePoint& p : vertical) second[bin(p.y * s + p.x * c)] += p.weight;
  ProjectionScore out;
  for (const std::vector<float>* h : {&first, &second}) {
    for (float v : *h) {
      if (v > 2.0f) {
        // Squaring rewards concentration: a weight of 40 in one bin scores 1600, but only 400 when
        // split evenly over four. Bins of 2 or less are ignored as scatter.
        out.score += static_cast<double>(v) * v;
        out.peak = std::max(out.peak, v);
      }
    }
  }
  return out;
}

float estimate_straighten_angle(const RgbView& image) {
  if (!image.valid() || image.width < 48 || image.height < 48) return 0.0f;
  RgbImage reduced;
  RgbView work = image;
  const uint32_t longer = std::max(image.width, image.height);
  if (longer > 256) {
    const auto side = [longer](uint32_t v) {
      return static_cast<uint32_t>(std::round(static_cast<double>(v) * 256.0 / longer));
    };
    const uint32_t w = side(image.width);
    const uint32_t h = side(image.height);
    // A very long image can become too thin to judge: 3000 × 200 shrinks to 256 × 17.
    if (w < 24 || h < 24) return 0.0f;
    reduced = resize_triangle(image, w, h);
    work = reduced.view();
  }
  const std::size_t w = work.width;
  const std::size_t h = work.height;
  std::vector<float> y(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    // Values here run from 0 to 255, unlike `luminance_plane`; the gradient limits of 16 and 90
    // rely on that scale.
    y[i] = 0.2126f * work.bytes[3 * i] + 0.7152f * work.bytes[3 * i + 1] +
           0.0722f * work.bytes[3 * i + 2];
  }
  auto at = [&](std::size_t x, std::size_t r) { return y[r * w + x]; };
  std::vector<EdgePoint> horizontal;
  std::vector<EdgePoint> vertical;
  const float half_w = static_cast<float>(w) / 2.0f;
  const float half_h = static_cast<float>(h) / 2.0f;
  // The comparisons below read two pixels to each side, hence the wider border.
  for (std::size_t r = 2; r + 2 < h; ++r) {
    for (std::size_t x = 2; x + 2 < w; ++x) {
      const float tl = at(x - 1, r - 1), t = at(x, r - 1), tr = at(x + 1, r - 1);
      const float l = at(x - 1, r), centre = at(x, r), rt = at(x + 1, r);
      const float bl = at(x - 1, r + 1), b = at(x, r + 1), br = at(x + 1, r + 1);
      const float gx = (tr + 2 * rt + br - tl - 2 * l - bl) / 4.0f;
      const float gy = (bl + 2 * b + br - tl - 2 * t - tr) / 4.0f;
      const float m = std::sqrt(gx * gx + gy * gy);
      if (m < 16.0f) continue;
      // Positions are taken from the centre to match the offset of the bins. The weight stops
      // growing at a gradient of 90, so a few very strong edges cannot outvote the rest; a
      // gradient of 45 counts 0.5.
      const EdgePoint point{static_cast<float>(x) - half_w, static_cast<float>(r) - half_h,
                            std::min(m, 90.0f) / 90.0f};
      // The factor 2.2 accepts edges within about 24 degrees of an axis, enough for the 18 degrees
      // searched; diagonal ones are dropped.
      if (std::fabs(gy) > 2.2f * std::fabs(gx)) {
        const float step = std::fabs(b - t) + 0.001f;
        // Keeps a point only where the step across the edge is at least as large as one row above
        // and below, so a wide soft edge does not count on all its rows. The added 0.001 lets ties
        // through.
        if (step >= std::fabs(centre - at(x, r - 2)) && step >= std::fabs(at(x, r + 2) - centre)) {
          horizontal.push_back(point);
        }
      } else if (std::fabs(gx) > 2.2f * std::fabs(gy)) {
        const float step = std::fabs(rt - l) + 0.001f;
        if (step >= std::fabs(centre - at(x - 2, r)) && step >= std::fabs(at(x + 2, r) - centre)) {
          vertical.push_back(point);
        }
      }
    }
  }
  // At 256 × 192 this is about 34.6 points. One direction with enough points will do, such as a
  // horizon alone.
  const float needed = std::max(0.18f * static_cast<float>(std::min(w, h)), 16.0f);
  if (static_cast<float>(horizontal.size()) < needed &&
      static_cast<float>(vertical.size()) < needed) {
    return 0.0f;
  }
  thin_edge_points(horizontal);
  thin_edge_points(vertical);
  const auto diagonal = std::ceil(std::sqrt(static_cast<double>(w * w + h * h)));
  ProjectionBins bins;
  // Room for the whole diagonal at any angle: 256 × 192 has a diagonal of 320, which gives 254
  // bins with offset 127, while positions reach at most 120 bins from the middle.
  bins.count = static_cast<std::size_t>(std::ceil((diagonal + 8.0) * 0.75)) + 8;
  bins.offset = static_cast<float>(bins.count / 2);

  double best_score = -1.0;
  float best_angle = 0.0f;
  float best_peak = 0.0f;
  double total = 0.0;
  // Tries 145 angles from −18 to 18 degrees; the mean below divides by that count, so the two must
  // change together.
  for (int i = -72; i <= 72; ++i) {
    const float angle = static_cast<float>(i) * 0.25f;
    const ProjectionScore p = projection_score(horizontal, vertical, bins, angle);
    total += p.score;
    if (p.score > best_score) {
      best_score = p.score;
      best_angle = angle;
      best_peak = p.peak;
    }
  }
  const double mean = total / 145.0;
  // Three signs of a poor match: the best angle lies at the edge of the search, no single line is
  // strong enough, or the best score does not stand out from the mean. If every score is 0, the
  // first angle, −18, stays best and is rejected here.
  if (std::fabs(best_angle) >= 17.5f || 0.55f * needed > best_peak || best_score < 1.45 * mean) {
    return 0.0f;
  }
  const float coarse = best_angle;
  // Refines in steps of 0.05 up to 0.4 degrees on either side of the coarse angle.
  for (int j = -8; j <= 8; ++j) {
    const float angle = std::clamp(coarse + 0.05f * static_cast<float>(j), -18.5f, 18.5f);
    const ProjectionScore p = projection_score(horizontal, vertical, bins, angle);
    if (p.score > best_score) {
      best_score = p.score;
      best_angle = angle;
    }
  }
  // The correction is opposite to the tilt: lines that fall 3 degrees to the right give −3.
  // Corrections under 0.4 are dropped as negligible, those above 9.5 as implausible, and those
  // between 9 and 9.5 are held to 9.
  const float angle = -best_angle;
  if (std::fabs(angle) < 0.4f || std::fabs(angle) > 9.5f) return 0.0f;
  return std::round(std::clamp(angle, -9.0f, 9.0f) * 100.0f) / 100.0f;
}

RgbImage rotate_to_fill(const RgbView& image, float degrees) {
  if (std::fabs(degrees) < 0.001f || image.width < 8 || image.height < 8) {
    return {image.width, image.height,
            std::vector<uint8_t>(image.bytes.begin(), image.bytes.end())};
  }
  const double radians = static_cast<double>(degrees) * M_PI / 180.0;
  const double s = std::sin(radians);
  const double c = std::cos(radians);
  const double w = image.width;
  const double h = image.height;
  // The smallest enlargement at which the rotated image still covers the frame in both dimensions.
  // For 300 × 200 at 5 degrees the two terms are about 1.054 and 1.127, and the larger one is
  // needed.
  const double zoom =
      std::max(std::fabs(c) + (h / w) * std::fabs(s), std::fabs(c) + (w / h) * std::fabs(s));
  RgbImage out{image.width, image.height, std::vector<uint8_t>(image.bytes.size())};
  const std::size_t row = std::size_t{image.width} * 3;
  for (uint32_t r = 0; r < image.height; ++r) {
    for (uint32_t q = 0; q < image.width; ++q) {
      // Works backwards from each output pixel to its place in the source, so no output pixel is
      // left unset. The halves convert between pixel indices and pixel centres.
      const double u = (q + 0.5 - w / 2) / zoom;
      const double v = (r + 0.5 - h / 2) / zoom;
      const double sx = std::clamp(c * u + s * v + w / 2 - 0.5, 0.0, w - 1);
      const double sy = std::clamp(c * v - s * u + h / 2 - 0.5, 0.0, h - 1);
      const auto x0 = static_cast<uint32_t>(sx);
      const auto y0 = static_cast<uint32_t>(sy);
      // In the last column or row the neighbour is the pixel itself, so blending never reads
      // outside the image.
      const uint32_t x1 = std::min(x0 + 1, image.width - 1);
      const uint32_t y1 = std::min(y0 + 1, image.height - 1);
      const double fx = sx - x0;
      const double fy = sy - y0;
      uint8_t* px = out.bytes.data() + std::size_t{r} * row + std::size_t{q} * 3;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        auto sample = [&](uint32_t x, uint32_t yy) {
          return static_cast<double>(image.bytes[std::size_t{yy} * row + std::size_t{x} * 3 + ch]);
        };
        const double top = sample(x0, y0) * (1 - fx) + sample(x1, y0) * fx;
        const double bottom = sample(x0, y1) * (1 - fx) + sample(x1, y1) * fx;
        const double value = top * (1 - fy) + bottom * fy;
        px[ch] = static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
      }
    }
  }
  return out;
}

}  // namespace trevanoke::cull
