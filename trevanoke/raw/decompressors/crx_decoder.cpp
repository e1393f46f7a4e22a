#include "trevanoke/raw/decompressors/crx_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "trevanoke/base/pool.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

constexpr std::array<int64_t, 6> kStepTable{40, 45, 51, 57, 64, 72};
constexpr int64_t kMaxStep = 0x7FFFFFFF;
constexpr uint32_t kPlanePoll = 64;
constexpr uint32_t kPassPoll = 256;
constexpr uint64_t kDequantChunk = 65536;

struct Markers {
  uint16_t tile, plane, subband;
};
Markers markers_of(uint16_t version) {
  return version == 0x200 ? Markers{0xFF11, 0xFF12, 0xFF13} : Markers{0xFF01, 0xFF02, 0xFF03};
}

RawResult<uint64_t> add_position(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return corrupt("CRX header");
  return sum;
}

template <class T>
RawResult<T> payload_value(base::ByteView block, uint64_t at) {
  auto v = block.read_at<T>(at, base::ByteOrder::kBig);
  if (!v) return corrupt("CRX tile header");
  return *v;
}

// One level of the wavelet geometry of a plane.
struct CrxLevel {
  uint64_t width = 0, height = 0;
  uint64_t low_width = 0, high_width = 0, low_height = 0, high_height = 0;
};

std::array<CrxLevel, 3> level_geometry(uint64_t w, uint64_t h, bool left, bool right) {
  std::array<CrxLevel, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    CrxLevel& l = out[k];
    l.width = w;
    l.height = h;
    l.low_height = (h + 1) / 2;
    l.high_height = h / 2;
    if (right) {
      l.high_width = w / 2 + 1;
      l.low_width = k < 2 ? ((w / 2 + 1) | 1) : w / 2 + 1;
    } else {
      l.low_width = (w + 1) / 2;
      l.high_width = w / 2 + (left ? 1 : 0);
    }
    w = l.low_width;
    h = l.low_height;
  }
  return out;
}

int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// (a + b + 2) >> 2 and (a + b) >> 1 on wrapping 32-bit sums, shifted arithmetically.
int32_t quarter_sum(int32_t a, int32_t b) {
  return wrap_add(wrap_add(a, b), 2) >> 2;
}
int32_t half_sum(int32_t a, int32_t b) {
  return wrap_add(a, b) >> 1;
}

// The inverse lifting over lines of `lanes` values: value e of line i lies at base[i * lanes + e]
// for low, high and out alike. One lane is one line of samples; a plane's width of lanes runs
// the vertical pass over all its columns at once.
void inverse_lifting_lanes(const int32_t* low, uint64_t nl, const int32_t* high, uint64_t nh,
                           int32_t* out, uint64_t n, bool left, bool right, uint64_t lanes) {
  if (n == 0 || nl == 0) return;
  if (nh == 0) {
    std::copy_n(low, lanes, out);
    return;
  }
  const uint64_t a = left ? 1 : 0;
  auto low_line = [&](uint64_t i) { return low + std::min(i, nl - 1) * lanes; };
  // high[min(max(i, 0), nh − 1)], i given as a + index − 1 ≥ −1.
  auto high_line = [&](uint64_t plus_one) {
    const uint64_t i = plus_one == 0 ? 0 : plus_one - 1;
    return high + std::min(i, nh - 1) * lanes;
  };
  for (uint64_t i = 0; i < (n + 1) / 2; ++i) {
    const int32_t* l = low_line(i);
    const int32_t* h0 = high_line(a + i);
    const int32_t* h1 = high_line(a + i + 1);
    int32_t* o = out + 2 * i * lanes;
    for (uint64_t e = 0; e < lanes; ++e) o[e] = wrap_sub(l[e], quarter_sum(h0[e], h1[e]));
  }
  for (uint64_t i = 0; i < n / 2; ++i) {
    const int32_t* even = out + 2 * i * lanes;
    const int32_t* h = high_line(a + i + 1);
    int32_t* o = out + (2 * i + 1) * lanes;
    if (2 * i + 2 < n) {
      const int32_t* next = out + (2 * i + 2) * lanes;
      for (uint64_t e = 0; e < lanes; ++e) o[e] = wrap_add(half_sum(even[e], next[e]), h[e]);
    } else if (!right) {
      for (uint64_t e = 0; e < lanes; ++e) o[e] = wrap_add(half_sum(even[e], even[e]), h[e]);
    } else {
      // The even sample beyond the last output, from the right neighbour's coefficients.
      const int32_t* l = low_line(i + 1);
      const int32_t* h1 = high_line(a + i + 2);
      for (uint64_t e = 0; e < lanes; ++e) {
        const int32_t next = wrap_sub(l[e], quarter_sum(h[e], h1[e]));
        o[e] = wrap_add(half_sum(even[e], next), h[e]);
      }
    }
  }
}

int32_t saturating_product(int32_t c, int64_t step) {
  const int64_t p = int64_t{c} * step;
  if (p > INT32_MAX) return INT32_MAX;
  if (p < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(p);
}

// The fixed step of a subband without a map.
int64_t fixed_step(const CrxSubband& s) {
  if (!s.has_quantizer_fields) return crx_step_for_parameter(static_cast<uint32_t>(s.quantizer));
  if (s.quantizer < 0) return kMaxStep;
  return s.quantizer == 0 ? 1 : s.quantizer;
}

RawStatus dequantize_subband(const CrxSubband& s, uint32_t band, uint64_t width,
                             std::vector<int32_t>& values, const CrxQuantMap* map,
                             const CancelFlag* cancel) {
  if (!s.has_quantizer_fields || s.multiplier == 0) {
    const int64_t step = fixed_step(s);
    for (uint64_t begin = 0; begin < values.size(); begin += kDequantChunk) {
      if (is_cancelled(cancel)) return cancelled();
      const uint64_t end = std::min<uint64_t>(values.size(), begin + kDequantChunk);
      if (step == 1) continue;
      for (uint64_t i = begin; i < end; ++i) values[i] = saturating_product(values[i], step);
    }
    return {};
  }
  if (map == nullptr) return corrupt("CRX quantization map missing");
  const uint64_t rows = width == 0 ? 0 : values.size() / width;
  auto map_at = [&](uint64_t row, uint64_t column) -> RawResult<int64_t> {
    if (row >= map->height || column >= map->width)
      return corrupt("CRX quantization map too small");
    return map->values[row * map->width + column];
  };
  for (uint64_t j = 0; j < rows; ++j) {
    if (j % kPlanePoll == 0 && is_cancelled(cancel)) return cancelled();
    for (uint64_t i = 0; i < width; ++i) {
      int64_t qp;
      if (band >= 7) {
        TREVANOKE_ASSIGN_OR_RETURN(qp, map_at(j, i / 4));
      } else {
        TREVANOKE_ASSIGN_OR_RETURN(const int64_t a, map_at(2 * j, i / 2));
        TREVANOKE_ASSIGN_OR_RETURN(const int64_t b,
                                   map_at(std::min<uint64_t>(2 * j + 1, map->height - 1), i / 2));
        qp = (a + b) / 2;
      }
      if (qp < 124) return corrupt("CRX quantization parameter");
      const int64_t qs =
          qp > 273 ? kMaxStep : (kStepTable[(qp - 124) % 6] << ((qp - 124) / 6)) / 64;
      int64_t step = qs * int64_t{s.multiplier} / 8 + s.quantizer;
      step = step < 2 ? 1 : std::min(step, kMaxStep);
      int32_t& c = values[j * width + i];
      c = saturating_product(c, step);
    }
  }
  return {};
}

// The bytes of a subband, or Corrupt "CRX subband past the data".
RawResult<base::ByteView> subband_bytes(base::ByteView data, const CrxSubband& s) {
  if (s.start > s.end || s.end > data.size()) return corrupt("CRX subband past the data");
  return base::ByteView(data.data() + s.start, s.end - s.start);
}

// The rows of the full-resolution level, handed over one at a time (row index, w values).
using CrxRowSink = std::function<void(uint64_t, const int32_t*)>;

// Row r of a level's horizontal pass (width values): the low_height rows from (low, band 0),
// then the high_height rows from (band 1, band 2).
void horizontal_row(const CrxLevel& l, const std::vector<int32_t>& low,
                    const std::array<std::vector<int32_t>, 3>& bands, bool left, bool right,
                    uint64_t r, int32_t* out) {
  const bool upper = r < l.low_height;
  const uint64_t row = upper ? r : r - l.low_height;
  const int32_t* lo = upper ? low.data() + row * l.low_width : bands[1].data() + row * l.low_width;
  const int32_t* hi =
      upper ? bands[0].data() + row * l.high_width : bands[2].data() + row * l.high_width;
  inverse_lifting_lanes(lo, l.low_width, hi, l.high_width, out, l.width, left, right, 1);
}

// The vertical inverse lifting of the full-resolution level (no neighbours above or below), a
// row pair at a time, with the rows of the horizontal pass made as they are first needed (a few
// kept): the same values inverse_lifting_lanes gives over the whole level, without holding
// either pass whole.
RawStatus stream_top_level(const CrxLevel& l, const std::vector<int32_t>& low,
                           const std::array<std::vector<int32_t>, 3>& bands, bool left, bool right,
                           const CancelFlag* cancel, const CrxRowSink& put_row) {
  const uint64_t w = l.width, n = l.height, nh = l.high_height;
  auto across_row = [&](uint64_t r, int32_t* out) {
    horizontal_row(l, low, bands, left, right, r, out);
  };
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> rows, crx_zeroed_buffer<int32_t>(7 * w));
  int32_t* even = rows.data();
  int32_t* next_even = even + w;
  int32_t* odd = next_even + w;
  int32_t* scratch = odd + w;
  // Rows of the high half of the vertical pass, by index, the last three made.
  std::array<int32_t*, 3> high_rows{scratch + w, scratch + 2 * w, scratch + 3 * w};
  std::array<uint64_t, 3> high_index{~0ull, ~0ull, ~0ull};
  std::size_t oldest = 0;
  auto high_row = [&](uint64_t j) -> const int32_t* {
    for (std::size_t k = 0; k < 3; ++k) {
      if (high_index[k] == j) return high_rows[k];
    }
    const std::size_t k = oldest;
    oldest = (oldest + 1) % 3;
    across_row(l.low_height + j, high_rows[k]);
    high_index[k] = j;
    return high_rows[k];
  };
  if (n == 0) return {};
  if (nh == 0) {
    across_row(0, even);
    put_row(0, even);
    return {};
  }
  // Even output row i from low row i and high rows max(i − 1, 0) and min(i, nh − 1).
  auto make_even = [&](uint64_t i, int32_t* out) {
    across_row(i, scratch);
    const int32_t* h0 = high_row(std::min(i == 0 ? 0 : i - 1, nh - 1));
    const int32_t* h1 = high_row(std::min(i, nh - 1));
    for (uint64_t e = 0; e < w; ++e) out[e] = wrap_sub(scratch[e], quarter_sum(h0[e], h1[e]));
  };
  make_even(0, even);
  for (uint64_t i = 0; 2 * i < n; ++i) {
    if (i % kPassPoll == 0 && is_cancelled(cancel)) return cancelled();
    put_row(2 * i, even);
    if (2 * i + 1 >= n) break;
    const int32_t* h = high_row(std::min(i, nh - 1));
    if (2 * i + 2 < n) {
      make_even(i + 1, next_even);
      for (uint64_t e = 0; e < w; ++e) odd[e] = wrap_add(half_sum(even[e], next_even[e]), h[e]);
    } else {
      // The last row of an even height: the vertical pass has no neighbour below.
      for (uint64_t e = 0; e < w; ++e) odd[e] = wrap_add(half_sum(even[e], even[e]), h[e]);
    }
    put_row(2 * i + 1, odd);
    std::swap(even, next_even);
  }
  return {};
}

// Decodes and rebuilds a wavelet plane of w × h, handing its rows to put_row.
RawStatus decode_wavelet_plane(base::ByteView data, const CrxPlane& plane, uint64_t w, uint64_t h,
                               bool left, bool right, const CrxQuantMap* map,
                               const CancelFlag* cancel, const CrxRowSink& put_row) {
  if (left && right) return unsupported("C-RAW tiles between two neighbours");
  const auto levels = level_geometry(w, h, left, right);
  const CrxLevel& lowest = levels[2];
  if (lowest.low_width == 0 || lowest.low_height == 0) return corrupt("CRX plane too small");
  if (plane.subbands.size() != 10) return corrupt("CRX subband sizes");
  auto as32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };

  // The bands of a level are coded apart: they are decoded side by side on the pool (the lowest
  // band with the last level's), and dequantised once all of them are decoded. The first error
  // in band order is the one a decode in that order would meet first.
  std::vector<int32_t> low;
  for (std::size_t k = 3; k-- > 0;) {
    const CrxLevel& l = levels[k];
    const uint32_t b = static_cast<uint32_t>(1 + 3 * (2 - k));
    std::array<std::vector<int32_t>, 3> bands;
    const std::array<std::pair<uint64_t, uint64_t>, 3> sizes{
        std::pair{l.high_width, l.low_height}, std::pair{l.low_width, l.high_height},
        std::pair{l.high_width, l.high_height}};
    const bool with_lowest = k == 2;
    TREVANOKE_TRY(parallel_for_each_index(with_lowest ? 4 : 3, [&](std::size_t task) -> RawStatus {
      if (with_lowest && task == 0) {
        TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView band0,
                                   subband_bytes(data, plane.subbands[0]));
        TREVANOKE_ASSIGN_OR_RETURN(
            low, decode_crx_plane(band0, as32(lowest.low_width), as32(lowest.low_height), cancel));
        return dequantize_subband(plane.subbands[0], 0, lowest.low_width, low, map, cancel);
      }
      const std::size_t t = with_lowest ? task - 1 : task;
      TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes,
                                 subband_bytes(data, plane.subbands[b + t]));
      TREVANOKE_ASSIGN_OR_RETURN(
          bands[t], decode_crx_subband(bytes, as32(sizes[t].first), as32(sizes[t].second), cancel));
      return {};
    }));
    TREVANOKE_TRY(parallel_for_each_index(3, [&](std::size_t t) {
      return dequantize_subband(plane.subbands[b + t], static_cast<uint32_t>(b + t), sizes[t].first,
                                bands[t], map, cancel);
    }));
    if (l.low_width == 0 || low.size() != l.low_height * l.low_width || l.high_width == 0 ||
        bands[0].size() != l.low_height * l.high_width ||
        bands[1].size() != l.high_height * l.low_width ||
        l.low_height + l.high_height != l.height ||
        bands[2].size() != l.high_height * l.high_width) {
      return corrupt("CRX subband sizes");
    }
    if (k == 0) {
      // The full-resolution level goes out row by row.
      return stream_top_level(l, low, bands, left, right, cancel, put_row);
    }
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> across,
                               crx_zeroed_buffer<int32_t>(l.height * l.width));
    for (uint64_t r = 0; r < l.height; ++r) {
      if (r % kPassPoll == 0 && is_cancelled(cancel)) return cancelled();
      horizontal_row(l, low, bands, left, right, r, across.data() + r * l.width);
    }
    low.clear();
    low.shrink_to_fit();
    for (auto& band : bands) std::vector<int32_t>().swap(band);
    if (is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> down,
                               crx_zeroed_buffer<int32_t>(l.height * l.width));
    inverse_lifting_lanes(across.data(), l.low_height, across.data() + l.low_height * l.width,
                          l.high_height, down.data(), l.height, false, false, l.width);
    low = std::move(down);
  }
  return corrupt("CRX subband sizes");
}

}  // namespace

int64_t crx_step_for_parameter(uint32_t q) {
  // Parameters 0 to 3 would give a step of 0 and wipe the band (LibRaw 0.20 decodes them so, to a
  // flat image): the step is at least 1.
  if (q > 149) return kMaxStep;
  return std::max<int64_t>(1, (kStepTable[q % 6] << (q / 6)) / 64);
}

void crx_inverse_lifting(const int32_t* low, uint64_t nl, const int32_t* high, uint64_t nh,
                         int32_t* out, uint64_t n, bool left, bool right) {
  inverse_lifting_lanes(low, nl, high, nh, out, n, left, right, 1);
}

RawStatus check_crx_header(const CrxHeader& h, uint64_t data_length) {
  if ((h.version != 0x100 && h.version != 0x200) || h.planes != 4 || h.encoding != 0 ||
      (h.levels != 0 && h.levels != 3) || h.cfa_layout > 3 || h.bits < 8 || h.bits > 16) {
    return unsupported(fmt::format("CRX version {:#x}, {} planes, encoding {}, {} levels, {} bits",
                                   h.version, h.planes, h.encoding, h.levels, h.bits));
  }
  TREVANOKE_TRY(check_image_size(h.width, h.height));
  if (h.tile_width == 0 || h.tile_height == 0 ||
      (h.width | h.height | h.tile_width | h.tile_height) & 1) {
    return corrupt("CRX tile size");
  }
  if (h.header_size > kCrxMaxHeaderBytes) return too_large("CRX tile headers");
  const uint64_t columns = (uint64_t{h.width} + h.tile_width - 1) / h.tile_width;
  const uint64_t rows = (uint64_t{h.height} + h.tile_height - 1) / h.tile_height;
  if (columns * rows > kCrxMaxTiles) return too_large("CRX tiles");
  if (h.levels != 0 && h.tile_height < h.height) {
    return unsupported("C-RAW tiles stacked vertically");
  }
  if (data_length < h.header_size) return corrupt("CRX tile headers past the data");
  if (uint64_t{h.width} * h.height > data_length * kCrxMaxSamplesPerDataByte) {
    return too_large("CRX samples for the data");
  }
  return {};
}

RawResult<CrxHeaderEntry> read_crx_header_entry(base::ByteView block, uint64_t position,
                                                uint16_t marker) {
  const uint64_t length = block.size();
  if (position > length || length - position < 4) return corrupt("CRX tile header");
  TREVANOKE_ASSIGN_OR_RETURN(const uint16_t found, payload_value<uint16_t>(block, position));
  TREVANOKE_ASSIGN_OR_RETURN(const uint16_t size, payload_value<uint16_t>(block, position + 2));
  if (found != marker) return corrupt(fmt::format("CRX marker {:#x}, not {:#x}", found, marker));
  TREVANOKE_ASSIGN_OR_RETURN(const uint64_t next, add_position(position, uint64_t{size} + 4));
  if (next > length) return corrupt("CRX tile header past its end");
  return CrxHeaderEntry{position + 4, size, next};
}

RawResult<std::vector<CrxTile>> parse_crx_header_block(base::ByteView block, const CrxHeader& h,
                                                       uint64_t data_length) {
  const bool v2 = h.version == 0x200;
  const Markers m = markers_of(h.version);
  const uint64_t columns = (uint64_t{h.width} + h.tile_width - 1) / h.tile_width;
  const uint64_t rows = (uint64_t{h.height} + h.tile_height - 1) / h.tile_height;
  const uint32_t subbands = 3u * h.levels + 1;
  std::vector<CrxTile> tiles;
  tiles.reserve(columns * rows);
  uint64_t entry = 0;
  uint64_t data_position = h.header_size;
  for (uint64_t n = 0; n < columns * rows; ++n) {
    TREVANOKE_ASSIGN_OR_RETURN(const CrxHeaderEntry te,
                               read_crx_header_entry(block, entry, m.tile));
    entry = te.next;
    if (te.size < (v2 ? 16u : 8u)) return corrupt("CRX tile header");
    TREVANOKE_ASSIGN_OR_RETURN(const uint32_t tile_size,
                               payload_value<uint32_t>(block, te.payload));
    TREVANOKE_ASSIGN_OR_RETURN(const uint64_t tile_end, add_position(data_position, tile_size));
    if (tile_end > data_length) return corrupt("CRX tile past the data");
    CrxTile tile;
    uint64_t plane_position = data_position;
    if (v2) {
      TREVANOKE_ASSIGN_OR_RETURN(const uint32_t map_size,
                                 payload_value<uint32_t>(block, te.payload + 8));
      TREVANOKE_ASSIGN_OR_RETURN(const uint16_t extra,
                                 payload_value<uint16_t>(block, te.payload + 12));
      tile.map_start = data_position;
      TREVANOKE_ASSIGN_OR_RETURN(tile.map_end, add_position(data_position, map_size));
      tile.has_quant_map = map_size != 0;
      TREVANOKE_ASSIGN_OR_RETURN(plane_position, add_position(tile.map_end, extra));
      if (plane_position > tile_end) return corrupt("CRX quantization map past its tile");
    }
    for (CrxPlane& plane : tile.planes) {
      TREVANOKE_ASSIGN_OR_RETURN(const CrxHeaderEntry pe,
                                 read_crx_header_entry(block, entry, m.plane));
      entry = pe.next;
      TREVANOKE_ASSIGN_OR_RETURN(const uint32_t plane_size,
                                 payload_value<uint32_t>(block, pe.payload));
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t plane_end,
                                 add_position(plane_position, plane_size));
      if (plane_end > tile_end) return corrupt("CRX plane past its tile");
      uint64_t subband_position = plane_position;
      for (uint32_t s = 0; s < subbands; ++s) {
        TREVANOKE_ASSIGN_OR_RETURN(const CrxHeaderEntry se,
                                   read_crx_header_entry(block, entry, m.subband));
        entry = se.next;
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t size, payload_value<uint32_t>(block, se.payload));
        TREVANOKE_ASSIGN_OR_RETURN(const uint64_t end, add_position(subband_position, size));
        if (end > plane_end) return corrupt("CRX subband past its plane");
        CrxSubband band{subband_position, end, v2, 0, 0};
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t flags,
                                   payload_value<uint32_t>(block, se.payload + 4));
        if (v2) {
          if (se.size < 16) return corrupt("CRX subband header");
          TREVANOKE_ASSIGN_OR_RETURN(band.quantizer, payload_value<int32_t>(block, se.payload + 8));
          band.multiplier = flags & 0x7FFFFFF;
        } else {
          band.quantizer = static_cast<int32_t>((flags >> 19) & 0xFF);
        }
        plane.subbands.push_back(band);
        subband_position = end;
      }
      plane_position = plane_end;
    }
    tile.x = (n % columns) * h.tile_width;
    tile.y = (n / columns) * h.tile_height;
    tile.width = std::min<uint64_t>(h.tile_width, h.width - tile.x);
    tile.height = std::min<uint64_t>(h.tile_height, h.height - tile.y);
    tiles.push_back(std::move(tile));
    data_position = tile_end;
  }
  return tiles;
}

RawResult<CrxImage> open_crx(base::ByteView data, const CrxHeader& header) {
  TREVANOKE_TRY(check_crx_header(header, data.size()));
  CrxImage image{header, {}};
  TREVANOKE_ASSIGN_OR_RETURN(
      image.tiles,
      parse_crx_header_block(base::ByteView(data.data(), header.header_size), header, data.size()));
  return image;
}

RawResult<std::vector<int32_t>> crx_decode_plane(base::ByteView data, const CrxHeader& header,
                                                 const CrxTile& tile, uint32_t p,
                                                 const CrxQuantMap* map, const CancelFlag* cancel) {
  const CrxPlane& plane = tile.planes[p];
  const uint64_t w = tile.width / 2, h = tile.height / 2;
  if (header.levels == 0) {
    if (plane.subbands.empty()) return corrupt("CRX subband sizes");
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes, subband_bytes(data, plane.subbands[0]));
    return decode_crx_plane(bytes, static_cast<uint32_t>(w), static_cast<uint32_t>(h), cancel);
  }
  const bool left = tile.x != 0;
  const bool right = tile.x + tile.width < header.width;
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> values, crx_zeroed_buffer<int32_t>(w * h));
  TREVANOKE_TRY(decode_wavelet_plane(
      data, plane, w, h, left, right, map, cancel,
      [&](uint64_t r, const int32_t* row) { std::copy_n(row, w, values.data() + r * w); }));
  return values;
}

namespace {

// The quantisation map of a tile that has one (version 0x200), else none.
RawResult<std::optional<CrxQuantMap>> tile_quant_map(base::ByteView data, const CrxHeader& header,
                                                     const CrxTile& tile,
                                                     const CancelFlag* cancel) {
  if (tile.width % 2 != 0 || tile.height % 2 != 0) return corrupt("CRX tile of odd size");
  if (header.version != 0x200 || !tile.has_quant_map) return std::optional<CrxQuantMap>();
  if (tile.map_start > tile.map_end || tile.map_end > data.size()) {
    return corrupt("CRX quantization map");
  }
  const uint64_t pw = tile.width / 2, ph = tile.height / 2;
  TREVANOKE_ASSIGN_OR_RETURN(
      CrxQuantMap map,
      decode_crx_quantization_map(
          base::ByteView(data.data() + tile.map_start, tile.map_end - tile.map_start),
          static_cast<uint32_t>((pw + 7) / 8), static_cast<uint32_t>((ph + 1) / 2), cancel));
  return std::optional<CrxQuantMap>(std::move(map));
}

}  // namespace

RawResult<std::array<std::vector<int32_t>, 4>> crx_decode_tile(base::ByteView data,
                                                               const CrxHeader& header,
                                                               const CrxTile& tile,
                                                               const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<CrxQuantMap> map,
                             tile_quant_map(data, header, tile, cancel));
  base::PoolOptions<RawError> options;
  options.threads = pool_threads();
  options.order = base::ErrorOrder::kByIndex;
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<std::vector<int32_t>> planes,
                             base::parallel_map(
                                 4,
                                 [&](std::size_t p) {
                                   return crx_decode_plane(data, header, tile,
                                                           static_cast<uint32_t>(p),
                                                           map ? &*map : nullptr, cancel);
                                 },
                                 options));
  return std::array<std::vector<int32_t>, 4>{std::move(planes[0]), std::move(planes[1]),
                                             std::move(planes[2]), std::move(planes[3])};
}

// Every plane of every tile is a task of its own, which writes its samples into the mosaic as
// soon as they are decoded (the planes of a tile fill different positions of the same rows): a
// lossless plane line by line, a wavelet plane a row at a time as its last level is rebuilt.
RawStatus crx_decode(const CrxImage& image, base::ByteView data, base::PlaneView<uint16_t> out,
                     const CancelFlag* cancel) {
  const CrxHeader& h = image.header;
  if (out.width() != h.width || out.height() != h.height) return corrupt("CRX output size");
  const int64_t centre = int64_t{1} << (h.bits - 1);
  const int64_t top = (int64_t{1} << h.bits) - 1;
  return parallel_for_each_index(image.tiles.size(), [&](std::size_t n) -> RawStatus {
    const CrxTile& tile = image.tiles[n];
    if (is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(const std::optional<CrxQuantMap> map,
                               tile_quant_map(data, h, tile, cancel));
    const uint64_t pw = tile.width / 2, ph = tile.height / 2;
    return parallel_for_each_index(4, [&](std::size_t p) -> RawStatus {
      auto put_row = [&](uint64_t r, const int32_t* src) {
        uint16_t* row = out.row(tile.y + 2 * r + (p >> 1)) + tile.x + (p & 1);
        for (uint64_t c = 0; c < pw; ++c) {
          row[2 * c] = static_cast<uint16_t>(std::clamp<int64_t>(src[c] + centre, 0, top));
        }
      };
      if (h.levels == 0) {
        // A lossless plane goes into the mosaic line by line, as it is decoded.
        const CrxPlane& plane = tile.planes[p];
        if (plane.subbands.empty()) return corrupt("CRX subband sizes");
        TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes,
                                   subband_bytes(data, plane.subbands[0]));
        return decode_crx_plane_lines(bytes, static_cast<uint32_t>(pw), static_cast<uint32_t>(ph),
                                      cancel, put_row);
      }
      // A wavelet plane's full-resolution rows go into the mosaic as they are rebuilt.
      const bool left = tile.x != 0;
      const bool right = tile.x + tile.width < h.width;
      return decode_wavelet_plane(data, tile.planes[p], pw, ph, left, right, map ? &*map : nullptr,
                                  cancel, put_row);
    });
  });
}

}  // namespace trevanoke::raw
