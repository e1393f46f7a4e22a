/*
 * Does the numeric work on both sides of the network. An image is resized through precomputed tap
 * lists into a planar tensor, and the scales actually used are returned with it. Decoding needs
 * those same scales to bring grid cells back to source pixels, so they must come from the pass
 * that produced the outputs. Suppression closes each decode and is also called on its own to merge
 * passes. The functions keep no state between calls.
 */
#include "trevanoke/faces/face_processing.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include <fmt/format.h>

namespace trevanoke::faces {

using inference::InferenceErrorKind;

// Taps are listed by ascending source index, and the first index never falls from one output to
// the next; prepare_face_input relies on both to free rows early.
std::vector<std::vector<ResampleTap>> resample_weights(uint32_t source_length,
                                                       uint32_t output_length) {
  std::vector<std::vector<ResampleTap>> taps(output_length);
  if (source_length == 0 || output_length == 0) return taps;
  const double length = source_length;
  const double scale = length / output_length;
  for (uint32_t d = 0; d < output_length; ++d) {
    std::vector<ResampleTap>& list = taps[d];
    if (scale <= 1.0) {
      // Sample centres are aligned, and positions past the ends are clamped. For 2 samples
      // enlarged to 4, output 1 lands at 0.25 and takes weights 0.75 and 0.25, while output 0
      // would land at -0.25 and takes sample 0 alone.
      const double p = std::clamp((d + 0.5) * scale - 0.5, 0.0, length - 1.0);
      const auto i0 = static_cast<uint32_t>(std::floor(p));
      const uint32_t i1 = std::min(i0 + 1, source_length - 1);
      const double t = p - i0;
      if (i0 == i1 || t == 0.0) {
        list.push_back({i0, 1.0f});
      } else {
        list.push_back({i0, static_cast<float>(1.0 - t)});
        list.push_back({i1, static_cast<float>(t)});
      }
    } else {
      const double start = d * scale;
      const double end = (d + 1) * scale;
      // Each source sample weighs by the share of the span it covers. For 3 samples reduced to 2,
      // output 0 spans 0 to 1.5 and takes sample 0 at 2/3 and sample 1 at 1/3. The bound on the
      // source length guards against an end rounded past the last sample.
      for (auto i = static_cast<uint32_t>(std::floor(start)); i < end && i < source_length; ++i) {
        const double w = (std::min(i + 1.0, end) - std::max(start, static_cast<double>(i))) / scale;
        if (w > 0.0) list.push_back({i, static_cast<float>(w)});
      }
    }
  }
  return taps;
}

FaceInput prepare_face_input(const RgbView& image, const FaceModelSpec& spec, uint32_t edge) {
  const uint32_t canvas = spec.input_size;
  const uint32_t target = std::clamp<uint32_t>(edge, 1, canvas);
  const uint32_t long_side = std::max(image.width, image.height);
  const float k = static_cast<float>(target) / static_cast<float>(long_side);
  // The lower bound of 1 keeps very thin images alive: 4000 × 2 at edge 640 would round its height
  // of 0.32 to 0.
  auto resized = [&](uint32_t side) {
    const float v = std::round(k * static_cast<float>(side));
    return std::clamp<uint32_t>(static_cast<uint32_t>(std::max(v, 0.0f)), 1, target);
  };
  const uint32_t w = resized(image.width);
  const uint32_t h = resized(image.height);
  const auto columns = resample_weights(image.width, w);
  const auto rows = resample_weights(image.height, h);

  const std::size_t plane = std::size_t{canvas} * canvas;
  // The canvas starts at zero, so whatever the image doesn't cover, to the right and below, stays
  // black. The scales come from the rounded sizes, not from k: 1000 × 333 at edge 640 becomes 640
  // × 213, so scale_y is 213/333 and not 0.64.
  FaceInput input{.tensor = std::vector<float>(3 * plane, 0.0f),
                  .scale_x = static_cast<float>(w) / static_cast<float>(image.width),
                  .scale_y = static_cast<float>(h) / static_cast<float>(image.height)};

  // Each source row resampled horizontally once, into three channel runs of w samples; rows
  // below the current output row's first tap are no longer needed and are dropped.
  std::vector<std::vector<float>> resampled(image.height);
  uint32_t lowest_kept = 0;
  auto source_row = [&](uint32_t y) -> const std::vector<float>& {
    std::vector<float>& row = resampled[y];
    // An empty row means not resampled yet; w is at least 1, so a finished row is never empty.
    // When enlarging, neighbouring output rows reuse the same source row.
    if (!row.empty()) return row;
    row.assign(std::size_t{3} * w, 0.0f);
    const uint8_t* src = image.bytes.data() + std::size_t{y} * image.width * 3;
    for (uint32_t x = 0; x < w; ++x) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (const ResampleTap& tap : columns[x]) {
        const uint8_t* px = src + std::size_t{tap.source} * 3;
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<float>(px[c]) * tap.weight;
      }
      for (int c = 0; c < 3; ++c) row[std::size_t(c) * w + x] = sum[c];
    }
    return row;
  };
  std::vector<float> accumulator(std::size_t{3} * w);
  for (uint32_t y = 0; y < h; ++y) {
    std::fill(accumulator.begin(), accumulator.end(), 0.0f);
    const uint32_t first = rows[y].empty() ? 0 : rows[y].front().source;
    // Swapping with a temporary releases the memory, which clear() wouldn't promise.
    for (; lowest_kept < first; ++lowest_kept) std::vector<float>().swap(resampled[lowest_kept]);
    for (const ResampleTap& tap : rows[y]) {
      const std::vector<float>& row = source_row(tap.source);
      for (std::size_t i = 0; i < accumulator.size(); ++i) accumulator[i] += row[i] * tap.weight;
    }
    // Planes blue, green, red: the source's third channel first.
    for (int c = 0; c < 3; ++c) {
      const float* run = accumulator.data() + std::size_t(2 - c) * w;
      // Rows are placed at the canvas width, not at w, which leaves the image in the top-left
      // corner.
      float* out = input.tensor.data() + std::size_t(c) * plane + std::size_t{y} * canvas;
      std::copy(run, run + w, out);
    }
  }
  return input;
}

inference::InferenceResult<std::vector<Face>> decode_face_outputs(
    std::span<const StrideOutputs> groups, float scale_x, float scale_y,
    const FaceModelSpec& spec) {
  std::vector<Face> faces;
  for (const StrideOutputs& group : groups) {
    // Has to come before the division by the stride below.
    if (group.stride == 0) {
      return inference::inference_fail(InferenceErrorKind::kInvalidModel,
                                       "the detector has a grid of stride 0");
    }
    const uint64_t side = spec.input_size / group.stride;
    const uint64_t cells = side * side;
    // These exact sizes are what keep the unchecked indexing below in range. At input size 640,
    // stride 8 needs 80 × 80 = 6400 cells, so 25600 box values and 64000 landmark values.
    if (group.cls.size() != cells || group.obj.size() != cells || group.bbox.size() != 4 * cells ||
        group.kps.size() != 10 * cells) {
      return inference::inference_fail(
          InferenceErrorKind::kInvalidOutput,
          fmt::format("the detector's grid of stride {} doesn't hold {} cells", group.stride,
                      cells));
    }
    const auto s = static_cast<float>(group.stride);
    for (uint64_t c = 0; c < cells; ++c) {
      const auto row = static_cast<float>(c / side);
      const auto column = static_cast<float>(c % side);
      const float product =
          std::clamp(group.cls[c], 0.0f, 1.0f) * std::clamp(group.obj[c], 0.0f, 1.0f);
      // std::clamp lets NaN through, and NaN is not below the threshold either, so without this
      // test such a cell would go on as a face.
      if (std::isnan(product)) continue;
      const float score = std::sqrt(product);
      if (score < spec.score_threshold) continue;
      const float* box = group.bbox.data() + 4 * c;
      Face face;
      // Sizes are logarithms in units of the stride, and centres are offsets from the cell. At
      // stride 8 and scale 1, column 25 with offset 0.25 has its centre at 202; a width of 32 then
      // puts x at 186. The corner is worked out while the width is still in canvas pixels, so the
      // division by the scale comes after it.
      face.width = std::exp(box[2]) * s;
      face.height = std::exp(box[3]) * s;
      const float centre_x = (box[0] + column) * s;
      const float centre_y = (box[1] + row) * s;
      face.x = (centre_x - face.width / 2.0f) / scale_x;
      face.y = (centre_y - face.height / 2.0f) / scale_y;
      face.width /= scale_x;
      face.height /= scale_y;
      const float* kps = group.kps.data() + 10 * c;
      bool finite = std::isfinite(face.x) && std::isfinite(face.y) && std::isfinite(face.width) &&
                    std::isfinite(face.height);
      for (std::size_t n = 0; n < 5; ++n) {
        face.landmarks[n] = {(kps[2 * n] + column) * s / scale_x,
                             (kps[2 * n + 1] + row) * s / scale_y};
        finite = finite && std::isfinite(face.landmarks[n].x) && std::isfinite(face.landmarks[n].y);
      }
      // The exponential can overflow to infinity, which the finite test catches. The minimum size
      // is in source pixels: a box 16 wide on the canvas at scale 0.5 counts as 32.
      if (!finite || std::min(face.width, face.height) < spec.min_face_size) continue;
      face.score = score;
      faces.push_back(face);
    }
  }
  return suppress_overlapping_faces(std::move(faces), spec.nms_threshold, spec.top_k);
}

namespace {

// Intersection over union. A 32 × 40 box inside a 64 × 80 one gives 1280/5120 = 0.25, so both
// survive a threshold of 0.3. Boxes without area give 0 instead of dividing by zero.
float overlap(const Face& a, const Face& b) {
  const float iw = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  const float intersection = iw * ih;
  const float united = std::max(a.width, 0.0f) * std::max(a.height, 0.0f) +
                       std::max(b.width, 0.0f) * std::max(b.height, 0.0f) - intersection;
  return united > 0.0f ? intersection / united : 0.0f;
}

}  // namespace

std::vector<Face> suppress_overlapping_faces(std::vector<Face> faces, float threshold,
                                             uint32_t limit) {
  // strong_order ranks NaN scores too, where a plain comparison would break the ordering that the
  // sort requires. As the sort is stable, detect_faces favours its first pass when scores tie.
  std::stable_sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) {
    return std::is_gt(std::strong_order(a.score, b.score));
  });
  std::vector<Face> kept;
  for (const Face& face : faces) {
    if (kept.size() >= limit) break;
    bool keep = true;
    // Only kept faces can suppress: one that overlaps nothing but a dropped face stays. An overlap
    // equal to the threshold also stays.
    for (const Face& other : kept) {
      const float o = overlap(face, other);
      if (std::isnan(o) || o > threshold) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(face);
  }
  return kept;
}

}  // namespace trevanoke::faces
