#include "trevanoke/decode/develop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/decompressors/coded_data.h"
#include "trevanoke/raw/dispatch.h"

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

// ---- A raw narrowed to a part of its visible area ----

// Whether the file's decoder is given the visible area the file gives rather than the part it
// was narrowed to: a raw that is not a DNG, whose decoders read the visible area as they decode
// (the CR2 and CRW decoders measure the black levels on the masked photosites left of and above
// it, the CR3 decoder places its masked rectangle's colours against its origin, the RAF decoder
// its black pattern), so that a decode of the part alone would measure black on the image's
// photosites. Its decoded image is narrowed after (narrow_decoded_image). A DNG's decoders read
// the part alone (its levels and black table are the file's, at the part's origin).
bool decodes_whole_visible_area(const raw::RawInfo& info) {
  return !info.is_dng && info.file_visible_area.has_value();
}

// The info of a narrowed raw with the visible area its file gives.
raw::RawInfo with_file_visible_area(const raw::RawInfo& info) {
  raw::RawInfo whole = info;
  whole.visible_left = info.file_visible_area->left;
  whole.visible_top = info.file_visible_area->top;
  whole.visible_width = info.file_visible_area->width;
  whole.visible_height = info.file_visible_area->height;
  whole.file_visible_area.reset();
  return whole;
}

// Where the part a raw was narrowed to lies in the visible area its file gives.
raw::Rect part_of_file_visible_area(const raw::RawInfo& info) {
  return {info.visible_left - info.file_visible_area->left,
          info.visible_top - info.file_visible_area->top, info.visible_width, info.visible_height};
}

// What `decode` gives of the file's sensor data (a decoded image, or the levels beside the bands),
// given the info the file's decoder is given (decodes_whole_visible_area), its image narrowed to
// the part where it was given the whole.
template <class Decode>
auto decode_narrowed(const raw::RawInfo& info, Decode&& decode) {
  if (!decodes_whole_visible_area(info)) return decode(info);
  auto image = decode(with_file_visible_area(info));
  if (image) narrow_decoded_image(*image, part_of_file_visible_area(info));
  return image;
}

// raw::banded_decode_levels of the file as its decode gives them.
std::optional<raw::RawImage> banded_levels(const raw::RawInfo& info) {
  return decode_narrowed(info, [](const raw::RawInfo& i) { return raw::banded_decode_levels(i); });
}

// ---- The reduced development ----

// The samples handed to `sink` in bands as they are decoded (raw::decode_raw_pixels_in_bands),
// the sensor data a ranged read left in the file read through its reader; the image's geometry and
// levels with empty sample planes.
DecodeResult<raw::RawImage> decode_raw_bands(const RawFile& file, uint32_t band_rows,
                                             const raw::SampleBandSink& sink,
                                             const base::CancelFlag* cancel) {
  const base::ByteView bytes = file.contents->view();
  const RawBytes::Reader* reader = file.contents->reader();
  return decode_narrowed(file.info, [&](const raw::RawInfo& info) -> DecodeResult<raw::RawImage> {
    raw::RawResult<raw::RawImage> image =
        raw::decode_raw_pixels_in_bands(bytes, info, band_rows, sink, cancel, reader);
    if (!image) return std::unexpected(map_raw_error(image.error()));
    image->visible_left = info.visible_left;
    image->visible_top = info.visible_top;
    image->visible_width = info.visible_width;
    image->visible_height = info.visible_height;
    return std::move(*image);
  });
}

// How the samples are binned: a mosaic's cells of cw × ch samples (2 × 2 of a Bayer table, 3 × 3
// of an X-Trans one) each give one RGB value, the mean of each colour's samples in it; a
// monochrome or RGB sensor's cells are its pixels. An output pixel is the mean of k × k cells.
enum class BinKind : uint8_t { kMosaic, kMonochrome, kRgb };

struct BinSetup {
  BinKind kind = BinKind::kMosaic;
  std::size_t cw = 1, ch = 1, k = 1;
  const CfaPattern* pattern = nullptr;
  const raw::CfaLayout* cfa = nullptr;
  Rgb gains{1, 1, 1};
};

// Whether every window of cw × ch samples of the table, wherever it starts, holds all three
// colours.
bool cells_hold_every_colour(const CfaPattern& pattern, std::size_t cw, std::size_t ch) {
  for (std::size_t y0 = 0; y0 < kCfaPeriod; ++y0) {
    for (std::size_t x0 = 0; x0 < kCfaPeriod; ++x0) {
      bool seen[3] = {false, false, false};
      for (std::size_t y = y0; y < y0 + ch; ++y) {
        for (std::size_t x = x0; x < x0 + cw; ++x) {
          const uint8_t c = pattern.at(y, x);
          if (c < 3) seen[c] = true;
        }
      }
      if (!seen[0] || !seen[1] || !seen[2]) return false;
    }
  }
  return true;
}

// The cell of a mosaic's colour table: 2 × 2 for Bayer, 3 × 3 where every such window holds all
// three colours (X-Trans), else its own period when that does; nothing when none does.
std::optional<std::pair<std::size_t, std::size_t>> mosaic_cell(const raw::CfaLayout& cfa,
                                                               const CfaPattern& pattern) {
  using Cell = std::pair<std::size_t, std::size_t>;
  if (is_bayer(pattern)) return Cell{2, 2};
  if (cells_hold_every_colour(pattern, 3, 3)) return Cell{3, 3};
  if (cfa.columns <= 8 && cfa.rows <= 8 &&
      cells_hold_every_colour(pattern, cfa.columns, cfa.rows)) {
    return Cell{cfa.columns, cfa.rows};
  }
  return std::nullopt;
}

// Bins the visible rows of the samples as they arrive, band after band, into `out`: each output
// row is made once every row it needs has come, from the rows kept from earlier bands (at most
// those of one output row) and the band at hand. The mosaic cells take the levels, the gains and
// the count of samples at the white level as the quick development always has, so that a Bayer
// mosaic binned at k = 1 is its half-size development to the last bit.
template <class T>
class Binner {
 public:
  Binner(const BinSetup& setup, const raw::RawImage& levels, base::Image3F& out)
      : s_(setup), image_(levels), out_(out.view()) {
    w_ = image_.visible_width;
    h_ = image_.visible_height;
    spp_ = image_.samples_per_pixel;
    cells_y_ = (h_ + s_.ch - 1) / s_.ch;
    cells_x_ = (w_ + s_.cw - 1) / s_.cw;
    period_ = level_period(image_, s_.cfa);
    set_bayer_cells();
    for (int c = 0; c < 3; ++c) {
      black_[c] = static_cast<float>(image_.black[c]);
      scale_[c] = s_.gains[c] / std::max(static_cast<float>(image_.white) - black_[c], 1.0f);
    }
  }

  // The size of the binned image of a visible area of w × h.
  static std::pair<std::size_t, std::size_t> size_for(const BinSetup& s, std::size_t w,
                                                      std::size_t h) {
    const std::size_t cx = (w + s.cw - 1) / s.cw, cy = (h + s.ch - 1) / s.ch;
    return {(cx + s.k - 1) / s.k, (cy + s.k - 1) / s.k};
  }

  // Room for the rows kept between bands.
  base::Status allocate_carry() {
    TREVANOKE_ASSIGN_OR_RETURN(
        carry_, base::Plane<T>::create(std::max<std::size_t>(1, w_ * spp_), s_.k * s_.ch + s_.ch));
    return {};
  }

  // Rows [first, first + rows.height()) of the samples, whole rows of the image, in order.
  raw::RawStatus take(uint32_t first, base::PlaneView<const T> rows) {
    if (first != next_row_) return raw::corrupt("sample bands out of order");
    next_row_ = first + static_cast<uint32_t>(rows.height());
    const int64_t top = image_.visible_top;
    const int64_t h = static_cast<int64_t>(h_);
    const int64_t b0 = std::max<int64_t>(0, int64_t{first} - top);
    const int64_t b1 =
        std::min<int64_t>(h, int64_t{first} + static_cast<int64_t>(rows.height()) - top);
    if (b1 <= b0) return {};
    const auto end_row = static_cast<std::size_t>(b1);
    band_ = rows;
    band_first_ = int64_t{first} - top;
    // The output rows whose rows have all come.
    const std::size_t out_h = out_.height();
    std::size_t end = next_out_;
    while (end < out_h && row_span(end).second <= end_row) ++end;
    const std::size_t from = next_out_;
    for_rows(end - from, [&](std::size_t i) { make_row(from + i); });
    next_out_ = end;
    // The rows the next output row needs that have come are kept, those of the carry moved to
    // its front in order before the band's are copied in.
    const std::size_t keep_from = next_out_ < out_h ? row_span(next_out_).first : end_row;
    std::vector<const T*> kept;
    for (std::size_t y = keep_from; y < end_row; ++y) kept.push_back(row(y));
    if (kept.size() > carry_.height()) return raw::corrupt("sample bands of another size");
    auto view = carry_.view();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] != view.row(i)) std::memmove(view.row(i), kept[i], w_ * spp_ * sizeof(T));
    }
    carry_first_ = keep_from;
    band_ = {};
    return {};
  }

  bool complete() const { return next_out_ == out_.height(); }
  uint64_t clipped() const { return clipped_.load(); }

 private:
  // The first visible row of cell row cy.
  std::size_t cell_row_start(std::size_t cy) const {
    return h_ < s_.ch ? 0 : std::min(cy * s_.ch, h_ - s_.ch);
  }
  // The visible rows [first, end) output row oy reads.
  std::pair<std::size_t, std::size_t> row_span(std::size_t oy) const {
    const std::size_t c0 = oy * s_.k, c1 = std::min((oy + 1) * s_.k, cells_y_);
    return {cell_row_start(c0), std::min(h_, cell_row_start(c1 - 1) + s_.ch)};
  }
  // Visible row y's first visible sample, from the carry or the band.
  const T* row(std::size_t y) const {
    if (static_cast<int64_t>(y) < band_first_) return carry_.view().row(y - carry_first_);
    return band_.row(static_cast<std::size_t>(static_cast<int64_t>(y) - band_first_)) +
           std::size_t{image_.visible_left} * spp_;
  }

  void make_row(std::size_t oy) {
    const std::size_t ow = out_.width(), k = s_.k;
    std::vector<float> acc(3 * ow, 0.0f);
    const std::size_t c0 = oy * k, c1 = std::min((oy + 1) * k, cells_y_);
    if (s_.kind == BinKind::kMosaic) {
      mosaic_rows(c0, c1, acc);
    } else {
      pixel_rows(c0, c1, acc);
    }
    const std::size_t rows_in = c1 - c0;
    float* o[3] = {out_.row(0, oy), out_.row(1, oy), out_.row(2, oy)};
    for (std::size_t ox = 0; ox < ow; ++ox) {
      const std::size_t cols_in = std::min((ox + 1) * k, cells_x_) - ox * k;
      const float n = static_cast<float>(rows_in * cols_in);
      const float* a = &acc[3 * ox];
      for (int c = 0; c < 3; ++c) o[c][ox] = a[c] / n;
    }
  }

  // The pixels of monochrome or RGB rows [y0, y1) summed into acc: the levels (a monochrome
  // sensor's of its first colour), the gains and the clamp at 0, as their quick developments
  // make them.
  void pixel_rows(std::size_t y0, std::size_t y1, std::vector<float>& acc) const {
    const std::size_t k = s_.k;
    const float white = static_cast<float>(image_.white);
    for (std::size_t y = y0; y < y1; ++y) {
      const T* in = row(y);
      for (std::size_t x = 0; x < w_; ++x) {
        float* a = &acc[3 * (x / k)];
        if (s_.kind == BinKind::kMonochrome) {
          const float v = std::max(
              (static_cast<float>(in[x]) - black_[0]) / std::max(white - black_[0], 1.0f), 0.0f);
          a[0] += v;
          a[1] += v;
          a[2] += v;
        } else {
          for (std::size_t c = 0; c < 3; ++c) {
            a[c] += std::max((static_cast<float>(in[x * spp_ + c]) - black_[c]) * scale_[c], 0.0f);
          }
        }
      }
    }
  }

  // The cells of cell rows [c0, c1) summed into acc, three values per output pixel.
  void mosaic_rows(std::size_t c0, std::size_t c1, std::vector<float>& acc) {
    const std::size_t cw = s_.cw, ch = s_.ch, k = s_.k;
    const CfaPattern& pattern = *s_.pattern;
    std::vector<std::vector<float>> lev(ch, std::vector<float>(w_));
    uint64_t at_white = 0;
    for (std::size_t cy = c0; cy < c1; ++cy) {
      const std::size_t y0 = cell_row_start(cy);
      for (std::size_t r = 0; r < ch; ++r) {
        const std::size_t y = y0 + r;
        float* l = lev[r].data();
        level_row(row(y), l, y, image_, s_.cfa, period_);
        // Each row is counted once, by the cell row it falls in.
        if (y / ch == cy) {
          for (std::size_t x = 0; x < w_; ++x) at_white += l[x] >= kClipFraction;
        }
        const uint8_t* colours = &pattern.cells[(y % kCfaPeriod) * kCfaPeriod];
        if (cw == 2 && ch == 2) {
          // A 2 × 2 cell's table repeats every two columns: the gains alternate.
          const float even = s_.gains[colours[0]], odd = s_.gains[colours[1]];
          std::size_t x = 0;
          for (; x + 1 < w_; x += 2) {
            l[x] *= even;
            l[x + 1] *= odd;
          }
          if (x < w_) l[x] *= even;
          continue;
        }
        for (std::size_t x = 0; x < w_; ++x) l[x] *= s_.gains[colours[x % kCfaPeriod]];
      }
      if (cw == 2 && ch == 2 && bayer_cells_[y0 % 2][0].valid && bayer_cells_[y0 % 2][1].valid) {
        bayer_row(lev[0].data(), lev[1].data(), bayer_cells_[y0 % 2], acc);
        continue;
      }
      for (std::size_t cx = 0; cx < cells_x_; ++cx) {
        const std::size_t x0 = std::min(cx * cw, w_ - cw);
        float sums[3] = {0, 0, 0};
        float n[3] = {0, 0, 0};
        for (std::size_t r = 0; r < ch; ++r) {
          const uint8_t* colours = &pattern.cells[((y0 + r) % kCfaPeriod) * kCfaPeriod];
          for (std::size_t x = x0; x < x0 + cw; ++x) {
            const uint8_t c = colours[x % kCfaPeriod];
            sums[c] += lev[r][x];
            n[c] += 1.0f;
          }
        }
        float* a = &acc[3 * (cx / k)];
        for (int c = 0; c < 3; ++c) a[c] += n[c] > 0 ? std::max(0.0f, sums[c] / n[c]) : 0.0f;
      }
    }
    clipped_.fetch_add(at_white, std::memory_order_relaxed);
  }

  // Where a 2 × 2 cell starting at a row and column of given parities holds its one red, two
  // greens and one blue, as positions 0 to 3 in the order the general loop visits them (the top
  // row's two samples, then the bottom row's); not valid for a cell of other colours.
  struct BayerCell {
    bool valid = false;
    uint8_t red = 0, green1 = 0, green2 = 0, blue = 0;
  };

  void set_bayer_cells() {
    if (s_.kind != BinKind::kMosaic || s_.cw != 2 || s_.ch != 2 || s_.pattern == nullptr) return;
    for (std::size_t py = 0; py < 2; ++py) {
      for (std::size_t px = 0; px < 2; ++px) {
        BayerCell cell;
        int reds = 0, greens = 0, blues = 0;
        for (uint8_t i = 0; i < 4; ++i) {
          const uint8_t c = s_.pattern->at(py + i / 2, px + i % 2);
          if (c == 0) {
            cell.red = i;
            ++reds;
          } else if (c == 1) {
            (greens == 0 ? cell.green1 : cell.green2) = i;
            ++greens;
          } else if (c == 2) {
            cell.blue = i;
            ++blues;
          }
        }
        cell.valid = reds == 1 && greens == 2 && blues == 1;
        bayer_cells_[py][px] = cell;
      }
    }
  }

  // The general loop's sums for the cells of one cell row of a Bayer mosaic, from its two levelled
  // rows: each colour's samples added in the same order from 0, over their count, clamped at 0.
  void bayer_row(const float* top, const float* bottom, const BayerCell (&cells)[2],
                 std::vector<float>& acc) const {
    const std::size_t k = s_.k;
    for (std::size_t cx = 0; cx < cells_x_; ++cx) {
      const std::size_t x0 = std::min(cx * 2, w_ - 2);
      const BayerCell& cell = cells[x0 % 2];
      const float v[4] = {top[x0], top[x0 + 1], bottom[x0], bottom[x0 + 1]};
      const float red = 0.0f + v[cell.red];
      const float green = (0.0f + v[cell.green1]) + v[cell.green2];
      const float blue = 0.0f + v[cell.blue];
      float* a = &acc[3 * (cx / k)];
      a[0] += std::max(0.0f, red / 1.0f);
      a[1] += std::max(0.0f, green / 2.0f);
      a[2] += std::max(0.0f, blue / 1.0f);
    }
  }

  BinSetup s_;
  const raw::RawImage& image_;
  base::ImageView3<float> out_;
  std::size_t w_ = 0, h_ = 0, spp_ = 1, cells_x_ = 0, cells_y_ = 0, period_ = 0;
  float black_[3] = {0, 0, 0}, scale_[3] = {1, 1, 1};
  base::Plane<T> carry_;
  std::size_t carry_first_ = 0;
  base::PlaneView<const T> band_;
  int64_t band_first_ = 0;
  uint32_t next_row_ = 0;
  std::size_t next_out_ = 0;
  std::atomic<uint64_t> clipped_{0};
  BayerCell bayer_cells_[2][2];
};

// The bin setup of the photo, or nothing when its sensor is not binned (Super CCD, a colour
// table with no cell holding every colour).
std::optional<BinSetup> bin_setup(const OpenedPhoto& photo, const CfaPattern& pattern) {
  const raw::RawInfo& info = photo.sensor.file.info;
  BinSetup s;
  if (info.cfa && info.cfa->rows > 0 && info.cfa->columns > 0 &&
      info.cfa->pattern.size() >= info.cfa->rows * info.cfa->columns) {
    if (info.fuji_layout != 2 && info.super_ccd_size) return std::nullopt;
    const auto cell = mosaic_cell(*info.cfa, pattern);
    if (!cell) return std::nullopt;
    s.kind = BinKind::kMosaic;
    s.cw = cell->first;
    s.ch = cell->second;
    s.cfa = &*info.cfa;
    s.pattern = &pattern;
    s.gains = photo.description.gains;
    return s;
  }
  s.kind = info.monochrome ? BinKind::kMonochrome : BinKind::kRgb;
  s.gains = info.small_raw_neutral_wb ? Rgb{1, 1, 1} : photo.description.gains;
  return s;
}

// The checks decode_raw_samples makes of a decoded image's geometry, and those of the binned
// kinds: one sample a pixel of a mosaic or monochrome sensor, three or more of an RGB one, a
// black below the white, and a visible area that holds a cell.
DecodeStatus check_binned_geometry(const raw::RawImage& image, const BinSetup& s) {
  const bool fits_w = uint64_t{image.visible_left} + image.visible_width <= image.width;
  const bool fits_h = uint64_t{image.visible_top} + image.visible_height <= image.height;
  if (image.samples_per_pixel == 0 || image.visible_width < s.cw || image.visible_height < s.ch ||
      !fits_w || !fits_h) {
    return decode_fail(DecodeErrorKind::kInvalid, "Invalid RAW dimensions");
  }
  const uint32_t min_black = *std::min_element(image.black.begin(), image.black.end());
  if (s.kind == BinKind::kRgb) {
    if (image.samples_per_pixel < 3) {
      return decode_fail(DecodeErrorKind::kInvalid, "Sensor data that is neither a mosaic nor RGB");
    }
  } else if (image.samples_per_pixel != 1 || !(min_black < image.white)) {
    return std::unexpected(develop_error("Sensor data Trevanoke cannot develop"));
  }
  return {};
}

// The rows a band of the reduced development holds: a few output rows' worth, at least 256.
uint32_t band_rows_for(const BinSetup& s) {
  return static_cast<uint32_t>(std::max<std::size_t>(256, 8 * s.k * s.ch));
}

template <class T>
DecodeResult<base::Image3F> bin_whole(const BinSetup& s, const raw::RawImage& image,
                                      base::PlaneView<const T> samples, uint64_t& clipped) {
  TREVANOKE_TRY(check_binned_geometry(image, s));
  const auto [ow, oh] = Binner<T>::size_for(s, image.visible_width, image.visible_height);
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(ow, oh));
  Binner<T> binner(s, image, out);
  TREVANOKE_TRY(binner.allocate_carry());
  if (auto taken = binner.take(0, samples); !taken) {
    return std::unexpected(map_raw_error(taken.error()));
  }
  if (!binner.complete()) return decode_fail(DecodeErrorKind::kInvalid, "Invalid RAW dimensions");
  clipped = binner.clipped();
  return out;
}

// The photo binned at `factor` (a multiple of the setup's cell), from bands of its samples as
// they are decoded when its decoder streams them, else from its whole decode.
DecodeResult<DevelopedPhoto> develop_binned(OpenedPhoto photo, BinSetup s,
                                            const base::CancelFlag* cancel) {
  RawFile& file = photo.sensor.file;
  const raw::RawInfo& info = file.info;
  if (s.kind == BinKind::kMosaic) s.cfa = &*info.cfa;  // the moved photo's own layout
  uint64_t clipped = 0;
  base::Image3F rgb;
  std::optional<raw::RawImage> levels = banded_levels(info);
  if (levels) {
    if (s.kind == BinKind::kMonochrome) levels->black.fill(levels->black[0]);
    TREVANOKE_TRY(check_binned_geometry(*levels, s));
    const auto [ow, oh] =
        Binner<uint16_t>::size_for(s, levels->visible_width, levels->visible_height);
    TREVANOKE_ASSIGN_OR_RETURN(rgb, base::Image3F::create(ow, oh));
    Binner<uint16_t> binner(s, *levels, rgb);
    TREVANOKE_TRY(binner.allocate_carry());
    const raw::SampleBandSink sink = [&](uint32_t first, base::PlaneView<const uint16_t> rows) {
      if (cancelled(cancel)) return raw::RawStatus(raw::cancelled());
      return binner.take(first, rows);
    };
    TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage decoded,
                               decode_raw_bands(file, band_rows_for(s), sink, cancel));
    if (decoded.width != levels->width || decoded.height != levels->height || !binner.complete()) {
      return decode_fail(DecodeErrorKind::kInvalid, "Invalid RAW dimensions");
    }
    clipped = binner.clipped();
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage image, decode_raw_samples(file, cancel));
    if (s.kind == BinKind::kMonochrome) image.black.fill(image.black[0]);
    if (image.sample_kind == raw::SampleKind::kF32) {
      TREVANOKE_ASSIGN_OR_RETURN(rgb,
                                 bin_whole<float>(s, image, raw_float_sample_view(image), clipped));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(rgb,
                                 bin_whole<uint16_t>(s, image, raw_sample_view(image), clipped));
    }
  }
  file.contents = empty_raw_bytes();
  if (cancelled(cancel)) return std::unexpected(development_cancelled());
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(clipped, UINT32_MAX));
  return developed(photo_description_copy(photo.description), std::move(rgb), count, false);
}

DecodeResult<DevelopedPhoto> develop_mosaic(OpenedPhoto photo, bool full,
                                            const base::CancelFlag* cancel) {
  RawFile& file = photo.sensor.file;
  const raw::CfaLayout cfa = *file.info.cfa;
  if (!full && file.info.visible_width >= 2 && file.info.visible_height >= 2) {
    const CfaPattern pattern = CfaPattern::repeat(cfa.pattern.data(), cfa.rows, cfa.columns);
    if (std::optional<BinSetup> setup = bin_setup(photo, pattern); setup && is_bayer(pattern)) {
      // The half-size image straight from the samples, band by band where the decoder streams
      // them, with no full-size levels between.
      return develop_binned(std::move(photo), *setup, cancel);
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(raw::RawImage image, decode_raw_samples(file, cancel));
  const uint32_t min_black = *std::min_element(image.black.begin(), image.black.end());
  if (image.samples_per_pixel != 1 || !(min_black < image.white)) {
    return std::unexpected(develop_error("Sensor data Trevanoke cannot develop"));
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

std::optional<raw::Rect> developed_area(const raw::RawInfo& info, const raw::Rect& area) {
  const uint64_t vw = info.visible_width, vh = info.visible_height;
  // A raw that is not a DNG narrows too: its decoder is given the visible area its file gives
  // (decode_narrowed). A Super CCD sensor does not: its transform turns the whole visible area
  // into another grid, whose parts are not those of the sensor's.
  if ((info.fuji_layout != 2 && info.super_ccd_size) || vw == 0 || vh == 0 || area.width == 0 ||
      area.height == 0 || area.left >= vw || area.top >= vh) {
    return std::nullopt;
  }
  uint64_t px = 1, py = 1;
  if (info.cfa) px = info.cfa->columns, py = info.cfa->rows;
  if (const std::optional<raw::RawImage> levels = raw::banded_decode_levels(info)) {
    if (levels->black_columns != 0) px = std::lcm(px, uint64_t{levels->black_columns});
    if (levels->black_rows != 0) py = std::lcm(py, uint64_t{levels->black_rows});
  }
  if (px == 0 || py == 0 || px > 12 || py > 12) return std::nullopt;
  const uint64_t right = std::min(vw, uint64_t{area.left} + area.width);
  const uint64_t bottom = std::min(vh, uint64_t{area.top} + area.height);
  const uint64_t left = area.left / px * px, top = area.top / py * py;
  const uint64_t width = std::min(vw - left, (right - left + px - 1) / px * px);
  const uint64_t height = std::min(vh - top, (bottom - top + py - 1) / py * py);
  if (width * height * 10 > vw * vh * 9) return std::nullopt;
  return raw::Rect{static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                   static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

void narrow_visible_area(raw::RawInfo& info, const raw::Rect& area) {
  if (!info.file_visible_area) {
    info.file_visible_area =
        raw::Rect{info.visible_left, info.visible_top, info.visible_width, info.visible_height};
  }
  info.visible_left += area.left;
  info.visible_top += area.top;
  info.visible_width = area.width;
  info.visible_height = area.height;
}

void narrow_decoded_image(raw::RawImage& image, const raw::Rect& area) {
  if (image.black_rows != 0 && image.black_columns != 0 &&
      image.black_table.size() >= std::size_t{image.black_rows} * image.black_columns) {
    // Position (x, y) of the part is (x + left, y + top) of the whole. A table shorter than its
    // period, which no decoder makes, is left as it is.
    const std::size_t rows = image.black_rows, columns = image.black_columns;
    const std::size_t dy = area.top % rows, dx = area.left % columns;
    std::vector<float> turned(rows * columns);
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < columns; ++x) {
        turned[y * columns + x] = image.black_table[(y + dy) % rows * columns + (x + dx) % columns];
      }
    }
    image.black_table = std::move(turned);
  }
  image.visible_left += area.left;
  image.visible_top += area.top;
  image.visible_width = area.width;
  image.visible_height = area.height;
}

void narrow_to_area(OpenedPhoto& photo, const raw::Rect& area) {
  PhotoDescription& d = photo.description;
  // The default crop where it lies in the visible area: a side the file does not place (or
  // places outside it) is centred, as the render places it.
  const auto place = [](uint32_t origin, uint32_t size, uint32_t whole) -> int64_t {
    return size != 0 && size <= whole && uint64_t{origin} + size <= whole
               ? int64_t{origin}
               : (int64_t{whole} - int64_t{std::min(size, whole)}) / 2;
  };
  const int64_t left = place(d.default_crop.left, d.default_crop.width, d.image_size.width);
  const int64_t top = place(d.default_crop.top, d.default_crop.height, d.image_size.height);
  const auto inside = [](int64_t at, uint32_t size, uint32_t whole) {
    return static_cast<uint32_t>(
        std::clamp<int64_t>(at, 0, int64_t{whole} - std::min(size, whole)));
  };
  const uint32_t cw =
      std::min(d.default_crop.width == 0 ? area.width : d.default_crop.width, area.width);
  const uint32_t ch =
      std::min(d.default_crop.height == 0 ? area.height : d.default_crop.height, area.height);
  d.default_crop = {cw, ch, inside(left - area.left, cw, area.width),
                    inside(top - area.top, ch, area.height)};
  d.image_size = {area.width, area.height};
  d.lazy_state = std::make_shared<SetOnce<LazyValue>>();
  narrow_visible_area(photo.sensor.file.info, area);
  photo.sensor.visible_left = photo.sensor.file.info.visible_left;
  photo.sensor.visible_top = photo.sensor.file.info.visible_top;
}

DecodeResult<raw::RawImage> decode_raw_samples(const RawFile& file,
                                               const base::CancelFlag* cancel) {
  const base::ByteView bytes(file.contents->data(), file.contents->size());
  raw::RawImage image;
  if (file.contents->reader() != nullptr) {
    // Sensor data left in the file: its bands, read as they are decoded, the rows of the visible
    // area copied into place (a visible area narrowed to a part of the sensor holds its rows
    // alone).
    base::Plane<uint16_t> samples;
    uint32_t kept_from = 0, kept_rows = 0, height = 0;
    if (std::optional<raw::RawImage> levels = banded_levels(file.info)) {
      height = levels->height;
      const bool inside = uint64_t{file.info.visible_top} + file.info.visible_height <= height &&
                          file.info.visible_height != 0;
      kept_from = inside ? file.info.visible_top : 0;
      kept_rows = inside ? file.info.visible_height : height;
      auto plane = base::Plane<uint16_t>::create(
          std::max<std::size_t>(1, std::size_t{levels->width} * levels->samples_per_pixel),
          std::max<uint32_t>(1, kept_rows));
      if (!plane) return decode_fail(DecodeErrorKind::kTooLarge, "RAW too large: image allocation");
      samples = std::move(*plane);
    }
    const raw::SampleBandSink sink = [&](uint32_t first,
                                         base::PlaneView<const uint16_t> rows) -> raw::RawStatus {
      if (rows.width() != samples.width() || uint64_t{first} + rows.height() > height) {
        return raw::corrupt("sample bands of another size");
      }
      const uint64_t from = std::max<uint64_t>(first, kept_from);
      const uint64_t to =
          std::min<uint64_t>(uint64_t{first} + rows.height(), uint64_t{kept_from} + kept_rows);
      if (from < to) {
        base::copy_samples<uint16_t>(rows.rows(from - first, to - from),
                                     samples.view().rows(from - kept_from, to - from));
      }
      return {};
    };
    TREVANOKE_ASSIGN_OR_RETURN(image, decode_raw_bands(file, 256, sink, cancel));
    if (image.height != height)
      return decode_fail(DecodeErrorKind::kInvalid, "Invalid RAW dimensions");
    image.samples = std::move(samples);
    image.height = kept_rows;
    image.visible_top -= kept_from;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(image, decode_narrowed(file.info, [&](const raw::RawInfo& info) {
                                 return decode_raw_image(bytes, info, cancel);
                               }));
  }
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

uint64_t banded_decode_bytes(const raw::RawInfo& info, uint32_t factor) {
  const uint64_t f = std::max<uint32_t>(2, factor);
  const uint64_t w = std::max<uint32_t>(1, info.visible_width);
  // Each worker's levelled rows, for as many workers as a large machine has.
  constexpr uint64_t kWorkers = 64;
  const uint64_t levelled = kWorkers * 3 * w * sizeof(float);
  std::optional<raw::RawImage> levels = raw::banded_decode_levels(info);
  if (!levels) return levelled;
  const uint64_t row = uint64_t{levels->width} * levels->samples_per_pixel * sizeof(uint16_t);
  const uint64_t band = std::max<uint64_t>(256, 8 * f);
  uint64_t tile_rows = 0;
  uint64_t windows = 1;
  if (const auto* dng = std::get_if<std::shared_ptr<const raw::DngLayout>>(&info.layout.payload);
      dng != nullptr && *dng != nullptr && (*dng)->compression != raw::kDngUncompressed) {
    tile_rows = std::min((*dng)->tile_height, (*dng)->height);
    // Deflate tiles taller than a band are inflated a band at a time, each from a window of its
    // bytes: their rows take the band's room (weighed so for tiles well above any band the
    // decode asks for, a whole image's strip).
    if ((*dng)->compression == raw::kDngDeflate && tile_rows > 4 * band) {
      tile_rows = 0;
      windows = (uint64_t{(*dng)->width} + (*dng)->tile_width - 1) /
                std::max<uint64_t>(1, (*dng)->tile_width);
    }
  }
  // The band, a compressed row of tiles after it, the carry and the tiles' bytes read for it; the
  // coded data read from the file for a band (its rows of plain samples, no longer than the
  // band's samples, or a serial decoder's window).
  return levelled + row * (2 * band + tile_rows + f + 2) + row * tile_rows + row * band +
         windows * raw::kCodedWindowBytes;
}

uint32_t reduction_for_long_edge(const raw::RawInfo& info, uint32_t long_edge) {
  if (long_edge == 0) return 2;
  const uint32_t longest = std::max(info.visible_width, info.visible_height);
  uint32_t cell = 1;
  if (info.cfa && info.cfa->rows > 0 && info.cfa->columns > 0 &&
      info.cfa->pattern.size() >= info.cfa->rows * info.cfa->columns) {
    const CfaPattern pattern =
        CfaPattern::repeat(info.cfa->pattern.data(), info.cfa->rows, info.cfa->columns);
    const auto found = mosaic_cell(*info.cfa, pattern);
    const bool super_ccd = info.fuji_layout != 2 && info.super_ccd_size;
    cell = found && !super_ccd ? static_cast<uint32_t>(std::max(found->first, found->second)) : 2;
  }
  // ceil(longest / f) >= long_edge for every f up to floor(longest / long_edge).
  const uint32_t most = longest / long_edge;
  if (most < 2) return 1;
  uint32_t factor = std::max<uint32_t>(2, most / cell * cell);
  // The binned image, made and then kept with its highlight-recovered copy, beside what the
  // decode holds to make it (its bands, the rows each worker levels, the coded data it reads).
  // That part hardly changes with the factor: where it alone takes half the bound (a DNG's
  // whole-image compressed strip, decoded whole), a larger factor would only shrink the picture,
  // and the binned image alone is bounded; the samples of the decoders that do not stream are
  // left out for the same reason.
  const uint64_t beside = banded_decode_bytes(info, factor);
  const uint64_t counted = beside < kReducedDevelopmentMostBytes / 2 ? beside : 0;
  const auto holds = [&](uint64_t f) {
    const uint64_t w = (uint64_t{info.visible_width} + f - 1) / f;
    const uint64_t h = (uint64_t{info.visible_height} + f - 1) / f;
    return w * h * sizeof(float) * 3 * 3 + counted;
  };
  const uint32_t step = std::max<uint32_t>(2, cell);
  while (factor < longest / 2 && holds(factor) > kReducedDevelopmentMostBytes) {
    factor = (factor / step + 1) * step;
  }
  return factor;
}

DecodeResult<DevelopedPhoto> enlarge_to_long_edge(DevelopedPhoto photo, uint32_t long_edge) {
  base::Image3F* dense = photo.image.pixels.dense();
  if (!photo.image.fast || long_edge == 0 || dense == nullptr) return photo;
  const std::size_t sw = dense->width(), sh = dense->height();
  const std::size_t longest = std::max(sw, sh);
  if (sw == 0 || sh == 0 || longest >= long_edge) return photo;
  const double scale = static_cast<double>(long_edge) / static_cast<double>(longest);
  const auto side = [&](std::size_t n) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(n * scale)));
  };
  const std::size_t dw = sw == longest ? long_edge : side(sw);
  const std::size_t dh = sh == longest ? long_edge : side(sh);
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(dw, dh));
  // Pixel centres map onto pixel centres; the edges are held.
  const auto source = [](std::size_t i, std::size_t d, std::size_t s) {
    const double at = (static_cast<double>(i) + 0.5) * static_cast<double>(s) / d - 0.5;
    const double c = std::clamp(at, 0.0, static_cast<double>(s - 1));
    const std::size_t lo = static_cast<std::size_t>(c);
    return std::pair(lo, static_cast<float>(c - lo));
  };
  std::vector<std::pair<std::size_t, float>> columns(dw);
  for (std::size_t x = 0; x < dw; ++x) columns[x] = source(x, dw, sw);
  const base::ImageView3<const float> in = std::as_const(*dense).view();
  const base::ImageView3<float> to = out.view();
  for_rows(dh, [&](std::size_t y) {
    const auto [y0, fy] = source(y, dh, sh);
    const std::size_t y1 = std::min(y0 + 1, sh - 1);
    for (std::size_t c = 0; c < 3; ++c) {
      const float* a = in.row(c, y0);
      const float* b = in.row(c, y1);
      float* o = to.row(c, y);
      for (std::size_t x = 0; x < dw; ++x) {
        const auto [x0, fx] = columns[x];
        const std::size_t x1 = std::min(x0 + 1, sw - 1);
        const float top = a[x0] + (a[x1] - a[x0]) * fx;
        const float bottom = b[x0] + (b[x1] - b[x0]) * fx;
        o[x] = top + (bottom - top) * fy;
      }
    }
  });
  photo.image.pixels = PixelStore(std::move(out));
  photo.image.width = static_cast<uint32_t>(dw);
  photo.image.height = static_cast<uint32_t>(dh);
  return photo;
}

uint64_t reduced_development_bytes(const raw::RawInfo& info, uint32_t factor) {
  const uint64_t f = std::max<uint32_t>(2, factor);
  const uint64_t w = std::max<uint32_t>(1, info.visible_width);
  const uint64_t h = std::max<uint32_t>(1, info.visible_height);
  const uint64_t binned = (w + f - 1) / f * ((h + f - 1) / f) * sizeof(float) * 3;
  const uint64_t sensor_w = std::max(info.sensor_width, info.visible_width);
  const uint64_t sensor_h = std::max(info.sensor_height, info.visible_height);
  if (!raw::banded_decode_levels(info)) {
    const uint64_t samples_per_pixel = info.cfa || info.monochrome ? 1 : 3;
    return binned + banded_decode_bytes(info, factor) +
           sensor_w * sensor_h * samples_per_pixel * sizeof(uint16_t);
  }
  return binned + banded_decode_bytes(info, factor);
}

std::pair<uint64_t, uint64_t> reduced_development_size(const raw::RawInfo& info, uint32_t factor,
                                                       uint32_t long_edge) {
  const uint64_t f = std::max<uint32_t>(2, factor);
  const uint64_t w = (uint64_t{std::max<uint32_t>(1, info.visible_width)} + f - 1) / f;
  const uint64_t h = (uint64_t{std::max<uint32_t>(1, info.visible_height)} + f - 1) / f;
  const uint64_t longest = std::max(w, h);
  if (long_edge == 0 || longest >= long_edge || reduction_for_long_edge(info, long_edge) < 2) {
    return {w, h};
  }
  // As enlarge_to_long_edge sizes it.
  const double scale = static_cast<double>(long_edge) / static_cast<double>(longest);
  const auto side = [&](uint64_t n) {
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(n * scale)));
  };
  return {w == longest ? long_edge : side(w), h == longest ? long_edge : side(h)};
}

uint32_t bounded_reduced_long_edge(uint64_t width, uint64_t height, uint32_t long_edge) {
  const uint64_t longest = std::max<uint64_t>(1, std::max(width, height));
  const double aspect = static_cast<double>(std::max<uint64_t>(1, std::min(width, height))) /
                        static_cast<double>(longest);
  // The image, made and then kept with its highlight-recovered copy: three working images.
  const double most_pixels =
      static_cast<double>(kReducedDevelopmentMostBytes) / (3.0 * 3.0 * sizeof(float));
  const double edge = std::floor(std::sqrt(most_pixels / aspect));
  return static_cast<uint32_t>(std::min<double>(long_edge, std::max(edge, 1.0)));
}

DecodeResult<DevelopedPhoto> develop_raw_photo_reduced(OpenedPhoto photo, uint32_t factor,
                                                       const base::CancelFlag* cancel) {
  if (factor <= 1) return develop_raw_photo(std::move(photo), true, cancel);
  const raw::RawInfo& info = photo.sensor.file.info;
  CfaPattern pattern;
  if (info.cfa && info.cfa->rows > 0 && info.cfa->columns > 0 &&
      info.cfa->pattern.size() >= info.cfa->rows * info.cfa->columns) {
    pattern = CfaPattern::repeat(info.cfa->pattern.data(), info.cfa->rows, info.cfa->columns);
  }
  std::optional<BinSetup> setup = bin_setup(photo, pattern);
  // A factor the cells do not divide, and a sensor that is not binned, take the quick
  // development.
  if (!setup || factor % setup->cw != 0 || factor % setup->ch != 0 || setup->cw != setup->ch) {
    return develop_raw_photo(std::move(photo), false, cancel);
  }
  setup->k = factor / setup->cw;
  return develop_binned(std::move(photo), *setup, cancel);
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
