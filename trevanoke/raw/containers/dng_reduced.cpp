/*
 * Builds a small three-channel image from a DNG's lossy tiles without decoding the raw at full
 * size. The tile decode picks a layout, lays a grid over its visible area, chooses evenly spread
 * tile rows and columns, and sums each decoded pixel, scaled between black and white, into its
 * grid cell. The averaging step then divides by the counts and fills cells that got no samples
 * from their neighbours. An empty result means that this route does not apply or could not get its
 * memory or bytes; errors are kept for corrupt or oversized data, failed tile decodes and
 * cancellation.
 */
#include "trevanoke/raw/containers/dng_reduced.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/base/image.h"
#include "trevanoke/raw/decompressors/dng_tiles.h"

namespace trevanoke::raw {

namespace {

// Fills the cells without samples: forward from the left and from above, then backward from the
// right and from below, so that every cell is filled when any was known.
void fill_holes(DngGrid& grid, std::vector<uint8_t>& valid) {
  const uint64_t w = grid.width, h = grid.height;
  if (w == 0 || h == 0) return;
  auto at = [&](uint64_t x, uint64_t y) { return y * w + x; };
  auto take = [&](uint64_t to, uint64_t from) {
    grid.cells[to] = grid.cells[from];
    valid[to] = 1;
  };
  // The first row has no row above, so it can fill from the left only.
  for (uint64_t x = 1; x < w; ++x) {
    if (!valid[at(x, 0)] && valid[at(x - 1, 0)]) take(at(x, 0), at(x - 1, 0));
  }
  // A filled cell counts as valid at once, so one known value runs on to the right and down. In a
  // single row of four with only cell 1 known, this direction fills 2 and 3, and the backward one
  // fills 0.
  for (uint64_t y = 1; y < h; ++y) {
    if (!valid[at(0, y)] && valid[at(0, y - 1)]) take(at(0, y), at(0, y - 1));
    for (uint64_t x = 1; x < w; ++x) {
      if (valid[at(x, y)]) continue;
      if (valid[at(x - 1, y)]) {
        take(at(x, y), at(x - 1, y));
      } else if (valid[at(x, y - 1)]) {
        take(at(x, y), at(x, y - 1));
      }
    }
  }
  // Any known value has reached the last row by now, so this completes that row. The unsigned j
  // stops at 1, which keeps j − 1 in range.
  for (uint64_t j = w - 1; j >= 1; --j) {
    if (!valid[at(j - 1, h - 1)] && valid[at(j, h - 1)]) take(at(j - 1, h - 1), at(j, h - 1));
  }
  // Starts at the second row from the bottom, so y + 1 exists. The row below is complete each
  // time, which leaves no cell empty.
  for (uint64_t y = h - 1; y-- > 0;) {
    for (uint64_t x = w; x-- > 0;) {
      if (valid[at(x, y)]) continue;
      if (x + 1 < w && valid[at(x + 1, y)]) {
        take(at(x, y), at(x + 1, y));
      } else if (valid[at(x, y + 1)]) {
        take(at(x, y), at(x, y + 1));
      }
    }
  }
}

// Shared frame of both averages: `mean` writes the cell in place and returns whether it is known.
// Sums missing from a short span read as zero.
template <class Mean>
DngGrid average(std::span<const float> sums, uint32_t width, uint32_t height, Mean&& mean) {
  DngGrid grid;
  grid.width = width;
  grid.height = height;
  const uint64_t n = uint64_t{width} * height;
  grid.cells.assign(n, {0.0f, 0.0f, 0.0f});
  std::vector<uint8_t> valid(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    std::array<float, 3> sum{};
    for (uint64_t c = 0; c < 3; ++c) sum[c] = 3 * i + c < sums.size() ? sums[3 * i + c] : 0.0f;
    valid[i] = mean(i, sum, grid.cells[i]) ? 1 : 0;
  }
  fill_holes(grid, valid);
  return grid;
}

}  // namespace

// Picks up to `count` positions of the half-open range, both ends included and the rest rounded to
// the nearest. For 2 to 12 and a count of 4 that is 2, 5, 8, 11. The step is above 1 whenever
// positions are skipped, so none comes twice.
std::vector<uint64_t> dng_sample_positions(uint64_t begin, uint64_t end, uint64_t count) {
  std::vector<uint64_t> out;
  if (end <= begin) return out;
  const uint64_t n = end - begin;
  if (n <= std::max<uint64_t>(count, 1)) {
    out.reserve(n);
    for (uint64_t i = begin; i < end; ++i) out.push_back(i);
    return out;
  }
  // One position is the middle; this also keeps count − 1, the divisor below, above zero.
  if (count <= 1) return {begin + n / 2};
  out.reserve(count);
  // In 128 bits: i × (n − 1) may pass 64 bits for a range that large.
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned __int128 at =
        (static_cast<unsigned __int128>(i) * (n - 1) + (count - 1) / 2) / (count - 1);
    out.push_back(begin + static_cast<uint64_t>(at));
  }
  return out;
}

// Takes one count per cell, shared by its three channels. Negative values are clipped after the
// mean, so that noise around black cancels out first.
DngGrid dng_grid_average(std::span<const float> sums, std::span<const uint32_t> counts,
                         uint32_t width, uint32_t height) {
  return average(sums, width, height,
                 [&](uint64_t i, const std::array<float, 3>& sum, std::array<float, 3>& cell) {
                   const uint32_t k = i < counts.size() ? counts[i] : 0;
                   if (k == 0) return false;
                   const float inverse = 1.0f / static_cast<float>(k);
                   for (int c = 0; c < 3; ++c) cell[c] = std::max(sum[c] * inverse, 0.0f);
                   return true;
                 });
}

// Takes three counts per cell, as a colour filter gives each channel its own number of samples. A
// cell lacking one channel is a hole, and filling it replaces all three.
DngGrid dng_grid_average_per_channel(std::span<const float> sums, std::span<const uint32_t> counts,
                                     uint32_t width, uint32_t height) {
  return average(sums, width, height,
                 [&](uint64_t i, const std::array<float, 3>& sum, std::array<float, 3>& cell) {
                   bool all = true;
                   for (uint64_t c = 0; c < 3; ++c) {
                     const uint32_t k = 3 * i + c < counts.size() ? counts[3 * i + c] : 0;
                     if (k == 0) {
                       // The other channels are still written: they remain when no cell of the
                       // grid is complete and there is nothing to fill from.
                       all = false;
                       continue;
                     }
                     cell[c] = std::max(sum[c] / static_cast<float>(k), 0.0f);
                   }
                   return all;
                 });
}

namespace {

// The reduced decode's own limits: the grid serves small previews (the AI path asks for 384), so
// a long edge above this is not what the decode is for, and its sums would need gigabytes.
constexpr uint32_t kMaxReducedEdge = 4096;

// A rectangle of sensor coordinates in grid coordinates (the visible area's origin at 0, each
// side scaled by the grid's to the visible area's), kept inside the grid; "none" stays none.
Rect scale_rect(const Rect& r, const RawInfo& info, uint32_t gw, uint32_t gh) {
  // With a visible width of 6000 and a grid of 384, a left edge 60 pixels in becomes (60 × 384 +
  // 3000) / 6000 = 4. Edges before the visible origin move to 0, and the size is cut so that
  // rounding cannot push it past the grid.
  if (r.left == kNoCropCoordinate || r.width == 0 || r.height == 0) return r;
  auto scale = [](uint64_t v, uint64_t grid, uint64_t visible) {
    return static_cast<uint32_t>(std::min<uint64_t>((v * grid + visible / 2) / visible, grid));
  };
  const uint64_t left = r.left > info.visible_left ? r.left - info.visible_left : 0;
  const uint64_t top = r.top > info.visible_top ? r.top - info.visible_top : 0;
  Rect out;
  out.left = scale(left, gw, info.visible_width);
  out.top = scale(top, gh, info.visible_height);
  out.width = std::min(scale(r.width, gw, info.visible_width), gw - out.left);
  out.height = std::min(scale(r.height, gh, info.visible_height), gh - out.top);
  return out;
}

// The black level of one sample at an image position: the BlackLevelRepeatDim cell's value when
// the list holds the whole pattern, else the sample's value, else the one value given.
double black_at(const DngLayout& l, uint64_t x, uint64_t y, uint64_t s) {
  const uint64_t spp = std::max<uint32_t>(l.samples_per_pixel, 1);
  const std::vector<double>& b = l.black_level;
  const uint64_t rows = l.repeat_present ? l.repeat_rows : 1;
  const uint64_t cols = l.repeat_present ? l.repeat_cols : 1;
  // With a 2 × 2 pattern of three samples, x = 5, y = 3, s = 2 reads entry (1 × 2 + 1) × 3 + 2 =
  // 11, the last of twelve.
  if (b.size() >= rows * cols * spp) return b[((y % rows) * cols + x % cols) * spp + s];
  if (b.size() >= spp) return b[s];
  return b.empty() ? 0.0 : b[0];
}

}  // namespace

RawResult<std::optional<DngReducedImage>> decode_dng_tiles(
    const RawInfo& info, const std::optional<DngPreviewLayout>& metadata,
    const DngRangeReader& read, uint64_t file_size, uint32_t long_edge, const CancelFlag* cancel) {
  // Borrowed from `metadata` or from the layout that `info` holds, so both must outlive the call.
  // Given metadata takes precedence and brings its own visible rectangle.
  const DngLayout* layout = nullptr;
  Rect visible{info.visible_left, info.visible_top, info.visible_width, info.visible_height};
  if (metadata) {
    layout = &metadata->layout;
    visible = metadata->visible;
  } else if (const auto* held = std::get_if<std::shared_ptr<const DngLayout>>(&info.layout.payload);
             held != nullptr && *held != nullptr) {
    layout = held->get();
  }
  if (layout == nullptr) return std::nullopt;
  const DngLayout& l = *layout;
  // Lossy tiles only, of three samples or of one sample under a colour filter.
  const bool cfa = l.samples_per_pixel == 1;
  // A one-sample layout is taken only from the raw image itself, because the filter pattern in
  // `info` describes that image and not a preview.
  if (l.compression != kDngLossyJpeg || l.sample_format != 1 ||
      (l.samples_per_pixel != 3 && !cfa) || (cfa && (metadata || !info.cfa)) || l.tile_width == 0 ||
      l.tile_height == 0 || long_edge == 0 || long_edge > kMaxReducedEdge) {
    return std::nullopt;
  }
  // The pixel loop takes remainders by these sizes and indexes the pattern unchecked.
  if (cfa && (info.cfa->rows == 0 || info.cfa->columns == 0 ||
              info.cfa->pattern.size() < info.cfa->rows * info.cfa->columns)) {
    return std::nullopt;
  }
  const uint64_t vl = visible.left, vt = visible.top, vw = visible.width, vh = visible.height;
  // Keeps each tile index computed below within the across × down grid.
  if (vw == 0 || vh == 0 || vl + vw > l.width || vt + vh > l.height) return std::nullopt;

  // The grid: the visible area's aspect, its long side at most the long edge.
  const uint64_t side = std::min<uint64_t>(long_edge, std::max(vw, vh));
  const uint64_t longer = std::max(vw, vh);
  const auto gw = static_cast<uint32_t>(std::max<uint64_t>(1, (vw * side + longer / 2) / longer));
  const auto gh = static_cast<uint32_t>(std::max<uint64_t>(1, (vh * side + longer / 2) / longer));

  // Rounded up, since the last column and row of tiles may be partial. Surplus entries in the tile
  // list are tolerated, missing ones are not.
  const uint64_t across = (uint64_t{l.width} + l.tile_width - 1) / l.tile_width;
  const uint64_t down = (uint64_t{l.height} + l.tile_height - 1) / l.tile_height;
  if (l.tiles.size() < across * down) return corrupt("DNG tile count");
  // At most one tile column per grid column. A visible width of 6000 from 0 with tiles of 256
  // spans 24 columns, so a grid of 384 decodes them all; skipping starts only when the tiles
  // outnumber the cells.
  const std::vector<uint64_t> columns =
      dng_sample_positions(vl / l.tile_width, (vl + vw - 1) / l.tile_width + 1, gw);
  const std::vector<uint64_t> rows =
      dng_sample_positions(vt / l.tile_height, (vt + vh - 1) / l.tile_height + 1, gh);

  const DngImageParams params = dng_image_params(l);
  const uint64_t spp = l.samples_per_pixel;
  const std::vector<uint32_t> white = dng_white_per_sample(l);
  // The tile buffer is allocated at the first tile, once its bytes are known to be able to hold
  // a tile of that size: a tiny file never asks for gigabytes through its tile size.
  std::optional<base::Plane<uint16_t>> tile;
  DngTileScratch scratch;
  const uint64_t cells = uint64_t{gw} * gh;
  // Doubles, because one cell may add up a great many small values. The counts are per channel
  // under a colour filter and per cell otherwise, which decides the averaging function at the end.
  std::vector<double> sums(3 * cells, 0.0);
  std::vector<uint32_t> counts(cfa ? 3 * cells : cells, 0);

  for (uint64_t ty : rows) {
    for (uint64_t tx : columns) {
      if (is_cancelled(cancel)) return cancelled();
      const uint64_t index = ty * across + tx;
      const DngTileRange& range = l.tiles[index];
      // The offset is tested first so that the subtraction cannot wrap.
      if (range.offset > file_size || file_size - range.offset < range.length) {
        return corrupt(
            fmt::format("{} bytes at {} past the end of the file", range.length, range.offset));
      }
      // Must stay ahead of the allocation below, which relies on this bound.
      if (params.tile_samples() > uint64_t{range.length} * DngTileLimits::kDctSamplesPerByte) {
        return too_large(fmt::format("DNG tile {} of {} samples from {} bytes", index,
                                     params.tile_samples(), range.length));
      }
      if (!tile) {
        auto plane = base::Plane<uint16_t>::create(params.tile_row_samples(), l.tile_height);
        if (!plane) return std::nullopt;
        tile = std::move(*plane);
      }
      const std::optional<base::ByteView> bytes = read(range.offset, range.length);
      if (!bytes || bytes->size() != range.length) return std::nullopt;
      const uint64_t x0 = tx * l.tile_width, y0 = ty * l.tile_height;
      // Columns count samples, not pixels. In an image 6000 wide, tile column 23 of width 256
      // starts at 5888 and keeps 112 pixels, or 336 samples when there are three per pixel.
      const DngTileExtent extent{index, std::min<uint64_t>(l.tile_width, l.width - x0) * spp,
                                 std::min<uint64_t>(l.tile_height, l.height - y0)};
      // The buffer is reused, so the previous tile's samples must not show through.
      tile->fill(0);
      base::PlaneView<uint16_t> out = tile->view().sub(0, 0, extent.columns, extent.rows);
      if (auto ok = decode_dng_int_tile(params, *bytes, extent, cancel, out, scratch); !ok) {
        return std::unexpected(ok.error());
      }
      // The tile's part of the visible area, each pixel summed into its cell.
      const uint64_t ya = std::max(y0, vt), yb = std::min(y0 + extent.rows, vt + vh);
      const uint64_t xa = std::max(x0, vl), xb = std::min(x0 + extent.columns / spp, vl + vw);
      for (uint64_t y = ya; y < yb; ++y) {
        const uint16_t* row = out.row(y - y0);
        // Rounds down, and y − vt is below vh, so the result stays below gh: row 3999 of 4000
        // lands in row 255 of 256.
        const uint64_t cy = (y - vt) * gh / vh;
        for (uint64_t x = xa; x < xb; ++x) {
          const uint64_t cell = cy * gw + (x - vl) * gw / vw;
          for (uint64_t s = 0; s < spp; ++s) {
            uint32_t v = row[(x - x0) * spp + s];
            // Comes before the black and white levels, which apply to linearised values. Samples
            // past the table's end take its last entry.
            if (!l.linearization.empty()) {
              v = l.linearization[std::min<std::size_t>(v, l.linearization.size() - 1)];
            }
            const double black = black_at(l, x, y, s);
            // At least 1, so a white level at or below black cannot give a zero or negative
            // divisor. With black 255 and white 4095, a sample of 2175 becomes 0.5.
            const double range_s = std::max(double(white[s]) - black, 1.0);
            const double value = (double(v) - black) / range_s;
            if (cfa) {
              const CfaLayout& p = *info.cfa;
              const uint8_t colour = p.pattern[(y % p.rows) * p.columns + x % p.columns];
              // Codes 1 and 3 share channel 1, and codes above 3 fall into channel 2.
              const uint64_t c = colour == 3 ? 1 : std::min<uint8_t>(colour, 2);
              sums[3 * cell + c] += value;
              ++counts[3 * cell + c];
            } else {
              sums[3 * cell + s] += value;
            }
          }
          // Once per pixel, after its three samples, to match the single count per cell.
          if (!cfa) ++counts[cell];
        }
      }
    }
  }

  // Narrowed only after the summing is done.
  const std::vector<float> fsums(sums.begin(), sums.end());
  const DngGrid grid = cfa ? dng_grid_average_per_channel(fsums, counts, gw, gh)
                           : dng_grid_average(fsums, counts, gw, gh);
  DngReducedImage image;
  image.width = gw;
  image.height = gh;
  image.pixels.reserve(3 * cells);
  for (const auto& cell : grid.cells)
    image.pixels.insert(image.pixels.end(), cell.begin(), cell.end());

  RawInfo& out = image.info;
  // Everything not replaced below carries over from the raw image.
  out = info;
  // Crops first: they are scaled from the raw image's visible area.
  out.default_crop = scale_rect(info.default_crop, info, gw, gh);
  out.aspect_crop = scale_rect(info.aspect_crop, info, gw, gh);
  if (out.alternative_crop)
    out.alternative_crop->rect = scale_rect(out.alternative_crop->rect, info, gw, gh);
  if (out.override_crop)
    out.override_crop->rect = scale_rect(out.override_crop->rect, info, gw, gh);
  out.sensor_width = out.visible_width = gw;
  out.sensor_height = out.visible_height = gh;
  out.visible_left = out.visible_top = 0;
  // The pixels now hold three channels per cell, so a filter pattern would no longer describe
  // them.
  out.cfa.reset();
  out.cfa_note.reset();
  return image;
}

}  // namespace trevanoke::raw
