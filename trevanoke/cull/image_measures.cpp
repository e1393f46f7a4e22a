/*
 * Turns pixels into the numbers that photos are judged and grouped by. Two routes run through the
 * code. For sharpness, `luminance_plane` gives a float plane that `region_sharpness` scores by
 * rectangle and `photo_sharpness` scores as a grid of such rectangles. For hashes, `center_hash`
 * and `face_region_hash` cut out a region with `copy_region` and hand it to `difference_hash`,
 * which shrinks it through `resize_triangle`. The functions share no state, so their results
 * depend on the arguments alone.
 */
#include "trevanoke/cull/image_measures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "trevanoke/cull/float_cast.h"

namespace trevanoke::cull {
namespace {

// One source row or column that feeds an output sample, with its share of that sample.
struct Tap {
  uint32_t index;
  float weight;
};

// The triangle taps of every output sample along one dimension.
std::vector<std::vector<Tap>> triangle_taps(uint32_t source, uint32_t target) {
  // Reducing 4 samples to 2 gives ratio and radius 2; output 0 has its centre at 1.0 and takes
  // sources 0, 1 and 2 with raw weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7. When
  // enlarging, the radius stays at 1, so the filter still reaches the neighbouring samples.
  std::vector<std::vector<Tap>> taps(target);
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float radius = std::max(ratio, 1.0f);
  for (uint32_t i = 0; i < target; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const auto first = static_cast<int64_t>(std::floor(centre - radius));
    const auto end = static_cast<int64_t>(std::ceil(centre + radius));
    const int64_t lo = std::clamp<int64_t>(first, 0, int64_t{source} - 1);
    // At least one source sample stays in the range, even where the filter hangs over the border.
    const int64_t hi = std::clamp<int64_t>(end, lo + 1, int64_t{source});
    float total = 0.0f;
    for (int64_t j = lo; j < hi; ++j) {
      const float w =
          std::max(0.0f, 1.0f - std::fabs((static_cast<float>(j) - (centre - 0.5f)) / radius));
      taps[i].push_back({static_cast<uint32_t>(j), w});
      total += w;
    }
    if (total > 0.0f) {
      // Dividing by the total keeps flat areas at their brightness, also at the borders where part
      // of the triangle is cut off.
      for (Tap& t : taps[i]) t.weight /= total;
    } else {
      taps[i] = {{static_cast<uint32_t>(lo), 1.0f}};
    }
  }
  return taps;
}

uint8_t to_byte(float v) {
  // The clamp has to come before the cast, because converting a float outside the range of the
  // byte is undefined; rounding errors in the weights can push a sum slightly above 255.
  const float r = std::round(std::clamp(v, 0.0f, 255.0f));
  return static_cast<uint8_t>(r);
}

}  // namespace

RgbImage resize_triangle(const RgbView& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) {
    return {width, height, std::vector<uint8_t>(image.bytes.begin(), image.bytes.end())};
  }
  const auto rows = triangle_taps(image.height, height);
  const auto columns = triangle_taps(image.width, width);
  // Vertical pass: height × source width × 3 floats.
  const std::size_t source_row = std::size_t{image.width} * 3;
  // The intermediate rows stay in float, so rounding to bytes happens once, after both passes.
  std::vector<float> vertical(std::size_t{height} * source_row, 0.0f);
  for (uint32_t y = 0; y < height; ++y) {
    float* out = vertical.data() + std::size_t{y} * source_row;
    for (const Tap& t : rows[y]) {
      const uint8_t* in = image.bytes.data() + std::size_t{t.index} * source_row;
      for (std::size_t i = 0; i < source_row; ++i) out[i] += static_cast<float>(in[i]) * t.weight;
    }
  }
  RgbImage result{width, height, std::vector<uint8_t>(std::size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    const float* in = vertical.data() + std::size_t{y} * source_row;
    uint8_t* out = result.bytes.data() + std::size_t{y} * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (const Tap& t : columns[x]) {
        for (std::size_t c = 0; c < 3; ++c) sum[c] += in[std::size_t{t.index} * 3 + c] * t.weight;
      }
      for (std::size_t c = 0; c < 3; ++c) out[std::size_t{x} * 3 + c] = to_byte(sum[c]);
    }
  }
  return result;
}

RgbImage copy_region(const RgbView& image, uint32_t left, uint32_t top, uint32_t width,
                     uint32_t height) {
  // The corner is clipped before the size, so the subtractions below cannot wrap. With an image
  // width of 100, left 90 and width 20 give 10 columns, and left 120 gives an empty region.
  left = std::min(left, image.width);
  top = std::min(top, image.height);
  width = std::min(width, image.width - left);
  height = std::min(height, image.height - top);
  RgbImage out{width, height, std::vector<uint8_t>(std::size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = image.bytes.data() + ((std::size_t{top} + y) * image.width + left) * 3;
    std::copy(in, in + std::size_t{width} * 3, out.bytes.data() + std::size_t{y} * width * 3);
  }
  return out;
}

std::vector<float> luminance_plane(const RgbView& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<float> plane(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto r = static_cast<float>(image.bytes[3 * i]);
    const auto g = static_cast<float>(image.bytes[3 * i + 1]);
    const auto b = static_cast<float>(image.bytes[3 * i + 2]);
    // Float addition depends on its grouping, so reordering these terms can change the last bits
    // of the plane and of the scores taken from it.
    plane[i] = (b * 0.0722f + (g * 0.7152f + r * 0.2126f)) / 255.0f;
  }
  return plane;
}

float region_sharpness(std::span<const float> luminance, uint64_t width, uint64_t height,
                       uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1) {
  // The Laplacian reads one pixel to each side, so the rectangle must stay off the outermost rows
  // and columns. The zero checks keep the unsigned subtractions from wrapping on an empty image.
  x0 = std::max<uint64_t>(x0, 1);
  y0 = std::max<uint64_t>(y0, 1);
  x1 = std::min<uint64_t>(x1, width == 0 ? 0 : width - 1);
  y1 = std::min<uint64_t>(y1, height == 0 ? 0 : height - 1);
  // This also ensures that `n` is above zero in the divisions below and that an empty plane is
  // never read.
  if (x1 <= x0 + 2 || y1 <= y0 + 2) return 0.0f;
  // A 400 × 300 rectangle is exactly 120,000 pixels and is read in full; a larger one is sampled
  // at about a quarter of its pixels. The neighbours in the Laplacian stay one pixel away either
  // way.
  const uint64_t step = (x1 - x0) * (y1 - y0) <= 120000 ? 1 : 2;
  double sum = 0.0;
  double sum_sq = 0.0;
  uint64_t n = 0;
  auto c = [&](uint64_t x, uint64_t y) { return luminance[y * width + x]; };
  for (uint64_t y = y0; y < y1; y += step) {
    for (uint64_t x = x0; x < x1; x += step) {
      const float l = 4.0f * c(x, y) - c(x - 1, y) - c(x + 1, y) - c(x, y - 1) - c(x, y + 1);
      sum += l;
      sum_sq += static_cast<double>(l) * l;
      ++n;
    }
  }
  const double mean = sum / static_cast<double>(n);
  const double variance = sum_sq / static_cast<double>(n) - mean * mean;
  // Rounding can leave the variance of a flat area slightly below zero, which would make the root
  // NaN.
  const auto sigma = static_cast<float>(std::sqrt(std::max(variance, 0.0)));
  // A sigma of 0.05 gives 1 − e^(−0.9), about 0.59; the default blur threshold of 0.26 is reached
  // at a sigma of about 0.0167.
  return std::clamp(1.0f - std::exp(-18.0f * sigma), 0.0f, 1.0f);
}

float photo_sharpness(std::span<const float> luminance, uint64_t width, uint64_t height) {
  const auto band = [](uint64_t side, float fraction) {
    return saturating_float_cast<uint64_t>(std::floor(fraction * static_cast<float>(side)));
  };
  const uint64_t top = band(height, 0.15f);
  const uint64_t bottom = band(height, 0.85f);
  const uint64_t left = band(width, 0.15f);
  const uint64_t right = band(width, 0.85f);
  // A height of 1000 gives the band 150 to 850 and cells 175 rows high. On small images the
  // minimum of 4 can push the last cells past the band: height 16 gives the band 2 to 13 with
  // cells starting at 2, 6, 10 and 14, and the last one scores 0.
  const uint64_t ch = bottom < top ? 4 : std::max<uint64_t>((bottom - top) / 4, 4);
  const uint64_t cw = right < left ? 4 : std::max<uint64_t>((right - left) / 4, 4);
  std::vector<float> cells;
  for (uint64_t r = 0; r < 4; ++r) {
    for (uint64_t c = 0; c < 4; ++c) {
      const uint64_t y0 = top + r * ch;
      const uint64_t x0 = left + c * cw;
      cells.push_back(region_sharpness(luminance, width, height, x0, y0, std::min(x0 + cw, right),
                                       std::min(y0 + ch, bottom)));
    }
  }
  // Taking only the best cells lets a sharp subject in front of a soft background count as sharp.
  // All 16 cells are pushed, empty ones as 0, so the four reads below are in range.
  std::sort(cells.begin(), cells.end(), std::greater<>());
  return (cells[0] + cells[1] + cells[2] + cells[3]) / 4.0f;
}

uint64_t difference_hash(const RgbView& image) {
  if (!image.valid()) return 0;
  // Nine columns give eight left-to-right comparisons per row, so eight rows fill the 64 bits.
  const RgbImage small = resize_triangle(image, 9, 8);
  uint64_t hash = 0;
  auto luma = [&small](uint32_t x, uint32_t y) {
    const uint8_t* p = small.bytes.data() + (std::size_t{y} * 9 + x) * 3;
    // Integer weights make the comparison exact; the largest value, 2,550,000, fits easily.
    return 2126u * p[0] + 7152u * p[1] + 722u * p[2];
  };
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      // Equal neighbours leave the bit clear, so a flat image hashes to 0, the same value an
      // invalid image gets. Pixel (3, 2) sets bit 19.
      if (luma(x, y) > luma(x + 1, y)) hash |= uint64_t{1} << (8 * y + x);
    }
  }
  return hash;
}

uint64_t center_hash(const RgbView& image) {
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  if (w < 16 || h < 16) return difference_hash(image);
  // From 16 × 16 upwards the cut is at least 9 × 8, so the hash never has to enlarge it. A width
  // of 16 gives 9 columns from column 3, and a width of 20 gives 10 from column 5.
  const uint32_t cw = w > 19 ? w / 2 : 9;
  const uint32_t left = (w - cw) / 2;
  const uint32_t ch = h / 2;
  const uint32_t top = (h - h / 2) / 2;
  const RgbImage centre = copy_region(image, left, top, cw, ch);
  return difference_hash(centre.view());
}

std::optional<uint64_t> face_region_hash(const RgbView& image, std::span<const Face> faces) {
  if (image.width < 16 || image.height < 16) return std::nullopt;
  std::vector<Face> large;
  for (const Face& f : faces) {
    if (f.width >= 12.0f && f.height >= 12.0f) large.push_back(f);
  }
  if (large.empty()) return std::nullopt;
  // The stable sort keeps faces of equal area in the order given, so the same input picks the same
  // pair.
  std::stable_sort(large.begin(), large.end(), [](const Face& a, const Face& b) {
    return a.width * a.height > b.width * b.height;
  });
  float x0 = large[0].x;
  float y0 = large[0].y;
  float x1 = large[0].x + large[0].width;
  float y1 = large[0].y + large[0].height;
  // Beside a 100 × 100 face, one of 60 × 60 (3600 against 3000) widens the box to cover both,
  // while one of 50 × 50 is ignored.
  if (large.size() > 1 &&
      large[1].width * large[1].height >= 0.3f * (large[0].width * large[0].height)) {
    x0 = std::min(x0, large[1].x);
    y0 = std::min(y0, large[1].y);
    x1 = std::max(x1, large[1].x + large[1].width);
    y1 = std::max(y1, large[1].y + large[1].height);
  }
  // A box from 100 to 200 grows to 90 and 210. The edges are rounded outwards, then cut to the
  // image.
  float left = std::floor(x0 - 0.1f * (x1 - x0));
  float right = std::ceil(x1 + 0.1f * (x1 - x0));
  float top = std::floor(y0 - 0.1f * (y1 - y0));
  float bottom = std::ceil(y1 + 0.1f * (y1 - y0));
  right = std::min(right, static_cast<float>(image.width));
  bottom = std::min(bottom, static_cast<float>(image.height));
  left = std::max(left, 0.0f);
  top = std::max(top, 0.0f);
  const uint32_t l = saturating_float_cast<uint32_t>(left);
  const uint32_t r = saturating_float_cast<uint32_t>(right);
  const uint32_t t = saturating_float_cast<uint32_t>(top);
  const uint32_t b = saturating_float_cast<uint32_t>(bottom);
  // A box wholly outside the image can end before it starts; the comparison turns that into size 0
  // instead of a wrapped unsigned value.
  const uint32_t width = r > l ? r - l : 0;
  const uint32_t height = b > t ? b - t : 0;
  if (width < 12 || height < 12) return std::nullopt;
  const RgbImage region = copy_region(image, l, t, width, height);
  return difference_hash(region.view());
}

}  // namespace trevanoke::cull
