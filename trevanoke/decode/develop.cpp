#include "trevanoke/decode/develop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raw_access.h"

namespace trevanoke::decode {

namespace {

constexpr uint64_t kHalveAbovePixels = 100'000'000;
constexpr float kClipFraction = 0.999f;

bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

template <class Body>
void for_rows(std::size_t rows, Body&& body) {
  base::PoolOptions<> options;
  options.grain = 4;
  (void)base::parallel_for(
      rows, [&](std::size_t y) { body(y); }, options);
}

// The most columns after which a row's black levels repeat that a row's levels work out once.
constexpr std::size_t kLevelPeriod = 64;

// The columns after which a row's black levels repeat (those of the colour pattern and of the
// black offset table), when at most kLevelPeriod; else 0.
std::size_t level_period(const raw::RawImage& image, const raw::CfaLayout* cfa) {
  const std::size_t columns = cfa == nullptr ? 1 : cfa->columns;
  const bool table = image.black_rows != 0 && image.black_columns != 0;
  const std::size_t period = table ? std::lcm(columns, std::size_t{image.black_columns}) : columns;
  return period <= kLevelPeriod ? period : 0;
}

// Visible row y of the samples as levels, one sample per pixel: the black level of each
// position (its colour's level plus the black offset table) taken off and the white level
// applied. `in` is the row's first visible sample; `period` is level_period's.
template <class T>
void level_row(const T* in, float* out, std::size_t y, const raw::RawImage& image,
               const raw::CfaLayout* cfa, std::size_t period) {
  const std::size_t vw = image.visible_width;
  const float white = static_cast<float>(image.white);
  const bool table = image.black_rows != 0 && image.black_columns != 0;
  const auto black_at = [&](std::size_t x) {
    const uint8_t colour =
        cfa == nullptr ? 0 : cfa->pattern[(y % cfa->rows) * cfa->columns + (x % cfa->columns)];
    float black = static_cast<float>(image.black[std::min<uint8_t>(colour, 3)]);
    if (table) {
      const std::size_t i =
          (y % image.black_rows) * image.black_columns + (x % image.black_columns);
      if (i < image.black_table.size()) black += image.black_table[i];
    }
    return black;
  };
  if (period == 0) {
    for (std::size_t x = 0; x < vw; ++x) {
      const float black = black_at(x);
      out[x] = (static_cast<float>(in[x]) - black) / std::max(white - black, 1.0f);
    }
    return;
  }
  // The levels repeat every `period` columns: each position's black and scale are worked out
  // once.
  float black[kLevelPeriod], scale[kLevelPeriod];
  const std::size_t n = std::min(period, vw);
  for (std::size_t k = 0; k < n; ++k) {
    black[k] = black_at(k);
    scale[k] = std::max(white - black[k], 1.0f);
  }
  for (std::size_t x0 = 0; x0 < vw; x0 += period) {
    const std::size_t m = std::min(period, vw - x0);
    for (std::size_t k = 0; k < m; ++k) {
      out[x0 + k] = (static_cast<float>(in[x0 + k]) - black[k]) / scale[k];
    }
  }
}

// The visible rows of the samples as levels (level_row), one sample per pixel.
template <class T>
base::Result<base::PlaneF> apply_levels(base::PlaneView<const T> samples,
                                        const raw::RawImage& image, const raw::CfaLayout* cfa) {
  const std::size_t vw = image.visible_width, vh = image.visible_height;
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out, base::PlaneF::create(vw, vh));
  const std::size_t period = level_period(image, cfa);
  auto view = out.view();
  for_rows(vh, [&](std::size_t y) {
    level_row(samples.row(image.visible_top + y) + image.visible_left, view.row(y), y, image, cfa,
              period);
  });
  return out;
}

// The quick development of a Bayer mosaic of at least 2 × 2 pixels in one pass over the
// samples: each output row's two sample rows as levels, the samples at the white level counted
// (each sample row once, by the output row it falls in), the gains applied and the 2 × 2 blocks
// summed; the values that apply_levels, the gains and half_size_bayer give one after the other.
template <class T>
base::Result<base::Image3F> half_size_levels(base::PlaneView<const T> samples,
                                             const raw::RawImage& image, const raw::CfaLayout& cfa,
                                             const CfaPattern& pattern, const Rgb& gains,
                                             uint64_t& clipped) {
  const std::size_t w = image.visible_width, h = image.visible_height;
  const std::size_t ow = (w + 1) / 2, oh = (h + 1) / 2;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(ow, oh));
  const std::size_t period = level_period(image, &cfa);
  std::atomic<uint64_t> count{0};
  auto view = out.view();
  for_rows(oh, [&](std::size_t oy) {
    std::vector<float> rows[2] = {std::vector<float>(w), std::vector<float>(w)};
    const std::size_t y0 = std::min(2 * oy, h - 2);
    uint64_t at_white = 0;
    for (std::size_t r = 0; r < 2; ++r) {
      const std::size_t y = y0 + r;
      float* row = rows[r].data();
      level_row(samples.row(image.visible_top + y) + image.visible_left, row, y, image, &cfa,
                period);
      if (y / 2 == oy) {
        for (std::size_t x = 0; x < w; ++x) at_white += row[x] >= kClipFraction;
      }
      // A Bayer table repeats every two columns.
      const float g[2] = {gains[pattern.at(y, 0)], gains[pattern.at(y, 1)]};
      for (std::size_t x = 0; x < w; ++x) row[x] *= g[x & 1];
    }
    count.fetch_add(at_white, std::memory_order_relaxed);
    const uint8_t colour[2][2] = {{pattern.at(y0, 0), pattern.at(y0, 1)},
                                  {pattern.at(y0 + 1, 0), pattern.at(y0 + 1, 1)}};
    float* o[3] = {view.row(0, oy), view.row(1, oy), view.row(2, oy)};
    for (std::size_t ox = 0; ox < ow; ++ox) {
      const std::size_t x0 = std::min(2 * ox, w - 2);
      float sums[3] = {0, 0, 0};
      for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t x = x0; x < x0 + 2; ++x) sums[colour[r][x & 1]] += rows[r][x];
      }
      o[0][ox] = std::max(0.0f, sums[0]);
      o[1][ox] = std::max(0.0f, sums[1] * 0.5f);
      o[2][ox] = std::max(0.0f, sums[2]);
    }
  });
  clipped = count.load();
  return out;
}

base::Result<base::PlaneF> levels_of(const raw::RawImage& image, const raw::CfaLayout* cfa) {
  if (image.sample_kind == raw::SampleKind::kF32) {
    return apply_levels<float>(raw_float_sample_view(image), image, cfa);
  }
  return apply_levels<uint16_t>(raw_sample_view(image), image, cfa);
}

DevelopedPhoto developed(PhotoDescription description, base::Image3F pixels, uint32_t clipped,
                         bool full) {
  DevelopedPhoto out;
  out.description = std::move(description);
  out.image.width = static_cast<uint32_t>(pixels.width());
  out.image.height = static_cast<uint32_t>(pixels.height());
  out.image.pixels = PixelStore(std::move(pixels));
  out.image.scale_factor = 1.0f;
  out.image.scale_clipped = clipped;
  out.image.fast = !full;
  return out;
}

DecodeResult<DevelopedPhoto> develop_mosaic(OpenedPhoto photo, bool full,
                                            const base::CancelFlag* cancel) {
  RawFile& file = photo.sensor.file;
  const raw::CfaLayout cfa = *file.info.cfa;
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage image, decode_raw_samples(file, cancel));
  const uint32_t min_black = *std::min_element(image.black.begin(), image.black.end());
  if (image.samples_per_pixel != 1 || !(min_black < image.white)) {
    return std::unexpected(develop_error("Sensor data Trevanoke cannot develop"));
  }
  const bool super_ccd = file.info.fuji_layout != 2 && file.info.super_ccd_size;
  if (!full && !super_ccd && image.visible_width >= 2 && image.visible_height >= 2) {
    const CfaPattern pattern = CfaPattern::repeat(cfa.pattern.data(), cfa.rows, cfa.columns);
    if (is_bayer(pattern)) {
      // The half-size image straight from the samples, with no full-size levels between.
      const Rgb gains = photo.description.gains;
      uint64_t clipped = 0;
      TREVANOKE_ASSIGN_OR_RETURN(
          base::Image3F rgb, image.sample_kind == raw::SampleKind::kF32
                                 ? half_size_levels<float>(raw_float_sample_view(image), image, cfa,
                                                           pattern, gains, clipped)
                                 : half_size_levels<uint16_t>(raw_sample_view(image), image, cfa,
                                                              pattern, gains, clipped));
      image = raw::RawImage();
      file.contents = empty_raw_bytes();
      if (cancelled(cancel)) return std::unexpected(development_cancelled());
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(clipped, UINT32_MAX));
      return developed(photo_description_copy(photo.description), std::move(rgb), count, false);
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF levels, levels_of(image, &cfa));
  image = raw::RawImage();  // the samples are no longer needed

  CfaPattern pattern;
  if (file.info.fuji_layout == 2 || !file.info.super_ccd_size) {
    pattern = CfaPattern::repeat(cfa.pattern.data(), cfa.rows, cfa.columns);
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(
        SuperCcdMosaic ccd,
        super_ccd_transform(levels.const_view(), cfa, file.info.super_ccd_size->first,
                            file.info.super_ccd_size->second, file.info.fuji_layout, cancel));
    levels = std::move(ccd.samples);
    pattern = ccd.pattern;
  }
  file.contents = empty_raw_bytes();
  if (cancelled(cancel)) return std::unexpected(development_cancelled());

  // Gains, counting the samples at the white level before them.
  const Rgb gains = photo.description.gains;
  std::atomic<uint64_t> clipped{0};
  auto lv = levels.view();
  for_rows(lv.height(), [&](std::size_t y) {
    float* row = lv.row(y);
    uint64_t count = 0;
    for (std::size_t x = 0; x < lv.width(); ++x) {
      count += row[x] >= kClipFraction;
      row[x] *= gains[pattern.at(y, x)];
    }
    clipped.fetch_add(count, std::memory_order_relaxed);
  });

  const Mosaic mosaic{levels.const_view(), &pattern, gains};
  base::Image3F rgb;
  if (full) {
    TREVANOKE_ASSIGN_OR_RETURN(rgb, demosaic(mosaic));
  } else if (is_bayer(pattern) && lv.width() >= 2 && lv.height() >= 2) {
    TREVANOKE_ASSIGN_OR_RETURN(rgb, half_size_bayer(mosaic));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F whole, demosaic(mosaic));
    levels = base::PlaneF();
    TREVANOKE_ASSIGN_OR_RETURN(rgb, half_size_rgb(whole.view()));
  }
  if (cancelled(cancel)) return std::unexpected(development_cancelled());
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(clipped.load(), UINT32_MAX));
  return developed(photo_description_copy(photo.description), std::move(rgb), count, full);
}

DecodeResult<DevelopedPhoto> develop_monochrome(OpenedPhoto photo, bool full,
                                                const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage image, decode_raw_samples(photo.sensor.file, cancel));
  const uint32_t min_black = *std::min_element(image.black.begin(), image.black.end());
  if (image.samples_per_pixel != 1 || !(min_black < image.white)) {
    return decode_fail(
        DecodeErrorKind::kInvalid,
        fmt::format("Monochrome sensor data of {} samples a pixel", image.samples_per_pixel));
  }
  image.black = {image.black[0], image.black[0], image.black[0], image.black[0]};
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF levels, levels_of(image, nullptr));
  image = raw::RawImage();
  const std::size_t w = levels.width(), h = levels.height();
  base::Image3F rgb;
  if (full || uint64_t{w} * h <= kHalveAbovePixels) {
    TREVANOKE_ASSIGN_OR_RETURN(rgb, base::Image3F::create(w, h));
    auto out = rgb.view();
    for_rows(h, [&](std::size_t y) {
      const float* in = levels.row(y);
      for (std::size_t x = 0; x < w; ++x) {
        const float v = std::max(in[x], 0.0f);
        out.row(0, y)[x] = out.row(1, y)[x] = out.row(2, y)[x] = v;
      }
    });
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(rgb, half_size_grey(levels.const_view()));
  }
  if (cancelled(cancel)) return std::unexpected(development_cancelled());
  return developed(std::move(photo.description), std::move(rgb), 0, full);
}

template <class T>
DecodeResult<base::Image3F> convert_rgb(base::PlaneView<const T> samples,
                                        const raw::RawImage& image, Rgb g, bool full) {
  const std::size_t spp = image.samples_per_pixel;
  const std::size_t w = image.visible_width, h = image.visible_height;
  float black[3], k[3];
  for (int c = 0; c < 3; ++c) {
    black[c] = static_cast<float>(image.black[c]);
    k[c] = g[c] / std::max(static_cast<float>(image.white) - black[c], 1.0f);
  }
  auto value = [&](std::size_t x, std::size_t y, int c) {
    const T* row = samples.row(image.visible_top + y);
    const float s = static_cast<float>(row[(image.visible_left + x) * spp + c]);
    return std::max((s - black[c]) * k[c], 0.0f);
  };
  if (full || uint64_t{w} * h <= kHalveAbovePixels) {
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F rgb, base::Image3F::create(w, h));
    auto out = rgb.view();
    for_rows(h, [&](std::size_t y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) out.row(c, y)[x] = value(x, y, c);
      }
    });
    return rgb;
  }
  const std::size_t ow = (w + 1) / 2, oh = (h + 1) / 2;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F rgb, base::Image3F::create(ow, oh));
  auto out = rgb.view();
  for_rows(oh, [&](std::size_t oy) {
    const std::size_t y0 = h < 2 ? 0 : std::min(2 * oy, h - 2), y1 = std::min(y0 + 2, h);
    for (std::size_t ox = 0; ox < ow; ++ox) {
      const std::size_t x0 = w < 2 ? 0 : std::min(2 * ox, w - 2), x1 = std::min(x0 + 2, w);
      const float n = static_cast<float>((x1 - x0) * (y1 - y0));
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (std::size_t y = y0; y < y1; ++y) {
          for (std::size_t x = x0; x < x1; ++x) sum += value(x, y, c);
        }
        out.row(c, oy)[ox] = sum / n;
      }
    }
  });
  return rgb;
}

DecodeResult<DevelopedPhoto> develop_rgb(OpenedPhoto photo, bool full,
                                         const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage image, decode_raw_samples(photo.sensor.file, cancel));
  if (image.samples_per_pixel < 3) {
    return decode_fail(DecodeErrorKind::kInvalid, "Sensor data that is neither a mosaic nor RGB");
  }
  const Rgb g =
      photo.sensor.file.info.small_raw_neutral_wb ? Rgb{1, 1, 1} : photo.description.gains;
  DecodeResult<base::Image3F> rgb =
      image.sample_kind == raw::SampleKind::kF32
          ? convert_rgb<float>(raw_float_sample_view(image), image, g, full)
          : convert_rgb<uint16_t>(raw_sample_view(image), image, g, full);
  if (!rgb) return std::unexpected(rgb.error());
  if (cancelled(cancel)) return std::unexpected(development_cancelled());
  return developed(std::move(photo.description), std::move(*rgb), 0, full);
}

}  // namespace

DecodeResult<raw::RawImage> decode_raw_samples(const RawFile& file,
                                               const base::CancelFlag* cancel) {
  const base::ByteView bytes(file.contents->data(), file.contents->size());
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage image, decode_raw_image(bytes, file.info, cancel));
  const uint64_t spp = image.samples_per_pixel;
  const bool fits_w = uint64_t{image.visible_left} + image.visible_width <= image.width;
  const bool fits_h = uint64_t{image.visible_top} + image.visible_height <= image.height;
  if (spp == 0 || spp * image.width * image.height != raw_sample_count(image) ||
      image.visible_width == 0 || image.visible_height == 0 || !fits_w || !fits_h) {
    return decode_fail(DecodeErrorKind::kInvalid, "Invalid RAW dimensions");
  }
  return image;
}

DecodeResult<SuperCcdMosaic> super_ccd_transform(base::PlaneView<const float> levels,
                                                 const raw::CfaLayout& cfa, uint32_t w, uint32_t h,
                                                 uint8_t layout, const base::CancelFlag* cancel) {
  if (cancelled(cancel)) return std::unexpected(development_cancelled());
  const uint64_t vw = levels.width(), vh = levels.height();
  if (w != vw || h != vh || std::min(w, h) == 0 || 4 * uint64_t{std::min(w, h)} < std::max(w, h)) {
    return decode_fail(DecodeErrorKind::kInvalid,
                       fmt::format("Super CCD data of an impossible shape ({} × {})", w, h));
  }
  const uint64_t s = uint64_t{std::min(w, h)} + std::max(w, h) / 2;
  const uint64_t rows = s == 0 ? 0 : s - 1;
  if (s * rows > 9 * vw * vh / 4) {
    return decode_fail(DecodeErrorKind::kInvalid, "Super CCD image larger than its data");
  }
  auto plane = base::PlaneF::filled(s, rows, 0.0f);
  if (!plane)
    return decode_fail(DecodeErrorKind::kTooLarge, "Super CCD image too large to develop");
  SuperCcdMosaic out{std::move(*plane), {}};
  auto o = out.samples.view();
  struct Cell {
    bool set = false;
    uint8_t colour = 0;
  };
  Cell cells[2][2];
  for (uint64_t r = 0; r < vh; ++r) {
    if (r % 256 == 0 && cancelled(cancel)) return std::unexpected(development_cancelled());
    const float* in = levels.row(r);
    for (uint64_t c = 0; c < vw; ++c) {
      uint64_t X, Y;
      if (layout == 1) {
        X = (c + 1) / 2 + r;
        Y = r + w / 2 - 1 - c / 2;  // unsigned: a negative value wraps and is skipped
      } else {
        X = (r + 1) / 2 + c;
        Y = r / 2 + w - 1 - c;
      }
      if (X >= s || Y >= rows) continue;
      o(X, Y) = in[c];
      uint8_t k = cfa.pattern[(r % cfa.rows) * cfa.columns + (c % cfa.columns)];
      if (k == 3) k = 1;
      Cell& cell = cells[Y % 2][X % 2];
      if (cell.set && cell.colour != k) {
        return decode_fail(DecodeErrorKind::kInvalid,
                           "Super CCD filter that does not turn into a Bayer mosaic");
      }
      cell = {true, k};
    }
  }
  uint8_t colours[4];
  for (int i = 0; i < 4; ++i) {
    const Cell& cell = cells[i / 2][i % 2];
    if (!cell.set || cell.colour > 2) {
      return decode_fail(DecodeErrorKind::kInvalid,
                         "Super CCD mosaic without a whole Bayer period");
    }
    colours[i] = cell.colour;
  }
  out.pattern = CfaPattern::repeat(colours, 2, 2);
  return out;
}

DecodeResult<DevelopedPhoto> develop_raw_photo(OpenedPhoto photo, bool full,
                                               const base::CancelFlag* cancel) {
  const raw::RawInfo& info = photo.sensor.file.info;
  if (info.cfa && info.cfa->rows > 0 && info.cfa->columns > 0 &&
      info.cfa->pattern.size() >= info.cfa->rows * info.cfa->columns) {
    return develop_mosaic(std::move(photo), full, cancel);
  }
  if (info.monochrome) return develop_monochrome(std::move(photo), full, cancel);
  return develop_rgb(std::move(photo), full, cancel);
}

}  // namespace trevanoke::decode
