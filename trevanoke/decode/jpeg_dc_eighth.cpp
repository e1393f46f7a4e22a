#include "trevanoke/decode/jpeg_dc_eighth.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "trevanoke/base/jpeg_segments.h"

namespace trevanoke::decode {

namespace {

namespace b = base;

// libjpeg's own limits, which a stream past them meets as an error of libjpeg's.
constexpr std::size_t kTableSlots = 4;
constexpr std::size_t kMaxScanComponents = 4;
constexpr uint32_t kMaxBlocksInMcu = 10;
constexpr int kMaxSuccessiveBit = 13;
constexpr int kMaxSampling = 4;
// A DC predictor this far from zero means a stream no encoder writes; libjpeg is left to judge.
constexpr int32_t kMaxPredictor = 1 << 24;
constexpr uint8_t kSofProgressive = 0xC2;
constexpr uint8_t kFirstRestart = 0xD0;

// A DC Huffman table as libjpeg derives it: for each code length the largest code (-1 when the
// length has none) and the offset from a code to its symbol, and a lookup on the next 8 bits
// for the codes of up to 8 bits.
struct DcTable {
  bool defined = false;
  bool usable = false;  // false for a table that libjpeg refuses once a scan uses it
  std::array<int32_t, 17> maxcode{};
  std::array<int32_t, 17> valoffset{};
  std::array<uint8_t, 256> values{};
  std::array<uint8_t, 256> fast_length{};  // 0: the code is longer than 8 bits
  std::array<uint8_t, 256> fast_value{};
  // On the next kFusedBits bits, a code and the magnitude bits after it together: the bits both
  // take in the low byte (0 when they do not fit) and the signed difference they give above it.
  std::array<int32_t, 1 << 10> fused{};
};

constexpr int kFusedBits = 10;

// libjpeg's HUFF_EXTEND: the signed value of an s-bit magnitude.
int32_t extend(uint32_t r, int s) {
  return r < (1u << (s - 1)) ? static_cast<int32_t>(r) - static_cast<int32_t>((1u << s) - 1)
                             : static_cast<int32_t>(r);
}

// The fused entries of the code `code` of length l for the symbol (a magnitude size) s.
void fuse_code(DcTable& t, int32_t code, int l, int s) {
  const int free_bits = kFusedBits - l;
  for (int32_t f = 0; f < (1 << free_bits); ++f) {
    const auto at = static_cast<std::size_t>((code << free_bits) | f);
    if (s == 0) {
      t.fused[at] = l;
    } else if (l + s <= kFusedBits) {
      const auto r = static_cast<uint32_t>(f >> (free_bits - s)) & ((1u << s) - 1);
      t.fused[at] = static_cast<int32_t>(static_cast<uint32_t>(extend(r, s)) << 8) | (l + s);
    }
  }
}

// Fills the table from the DHT's 16 code counts and its symbols, with libjpeg's checks: no
// length whose codes run out (the all-ones code of a length is never given) and no DC symbol
// (a coefficient size) above 15.
void derive_table(DcTable& t, const uint8_t* counts, const uint8_t* symbols, std::size_t total) {
  t = DcTable{};
  t.defined = true;
  std::memcpy(t.values.data(), symbols, total);
  int32_t code = 0;
  int32_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    const int32_t n = counts[l - 1];
    t.valoffset[l] = k - code;
    t.maxcode[l] = n > 0 ? code + n - 1 : -1;
    for (int32_t j = 0; j < n && l <= kFusedBits; ++j) {
      if (code + j >= (int32_t{1} << l) || symbols[k + j] > 15) return;  // not usable
      fuse_code(t, code + j, l, symbols[k + j]);
    }
    for (int32_t j = 0; j < n && l <= 8; ++j) {
      const int shift = 8 - l;
      for (int32_t f = 0; f < (1 << shift); ++f) {
        const std::size_t at = static_cast<std::size_t>(((code + j) << shift) | f);
        if (at >= 256) return;  // the codes ran out: not usable
        t.fast_length[at] = static_cast<uint8_t>(l);
        t.fast_value[at] = symbols[k + j];
      }
    }
    code += n;
    k += n;
    if (n > 0 && code >= (int32_t{1} << l)) return;
    code <<= 1;
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (symbols[i] > 15) return;
  }
  t.usable = true;
}

// The entropy-coded bits of one scan, with its stuffed zero bytes taken out. At a marker (a
// restart marker or the end of the scan) it gives zero bits and counts them, so that a decode
// that needed bits the scan does not hold is told apart from one that did not.
class BitReader {
 public:
  BitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  // The next n bits, 1 <= n <= 16, without taking them.
  uint32_t peek(int n) {
    if (count_ < n) fill();
    return static_cast<uint32_t>(acc_ >> (count_ - n)) & ((1u << n) - 1);
  }
  void skip(int n) { count_ -= n; }
  uint32_t get(int n) {
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
  // Whether a zero bit fed past a marker was taken.
  bool overread() const { return zeros_ > count_; }

  // Ends a restart interval as libjpeg does: the bits left are dropped, bytes before the next
  // marker are skipped, and that marker must be restart marker `number`.
  bool restart(int number) {
    if (overread()) return false;
    if (!at_marker_) {
      while (p_ < end_) {
        if (*p_ == 0xFF) {
          if (end_ - p_ >= 2 && p_[1] == 0x00) {
            p_ += 2;
            continue;
          }
          break;
        }
        ++p_;
      }
    }
    if (end_ - p_ < 2 || p_[0] != 0xFF || p_[1] != kFirstRestart + number) return false;
    p_ += 2;
    acc_ = 0;
    count_ = 0;
    zeros_ = 0;
    at_marker_ = false;
    return true;
  }

 private:
  void fill() {
    // Eight bytes at once where none of them is 0xFF (a stuffed byte or a marker).
    if (!at_marker_ && end_ - p_ >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      word = __builtin_bswap64(word);
      const uint64_t inverse = ~word;
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
      if (((inverse - kOnes) & ~inverse & kHighs) == 0) {
        const int take = (64 - count_) / 8;
        acc_ = take == 8 ? word : (acc_ << (8 * take)) | (word >> (64 - 8 * take));
        count_ += 8 * take;
        p_ += take;
        return;
      }
    }
    while (count_ <= 56) {
      uint64_t byte = 0;
      if (!at_marker_ && p_ < end_) {
        if (*p_ != 0xFF) {
          byte = *p_++;
        } else if (end_ - p_ >= 2 && p_[1] == 0x00) {
          byte = 0xFF;
          p_ += 2;
        } else {
          at_marker_ = true;
        }
      } else {
        at_marker_ = true;
      }
      if (at_marker_) zeros_ += 8;
      acc_ = (acc_ << 8) | byte;
      count_ += 8;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t acc_ = 0;
  int count_ = 0;
  int64_t zeros_ = 0;
  bool at_marker_ = false;
};

// A symbol of the table, or -1 for bits that begin no code of it (libjpeg warns and reads 0).
inline __attribute__((always_inline)) int decode_symbol(BitReader& bits, const DcTable& t) {
  const uint32_t look = bits.peek(8);
  if (const int l = t.fast_length[look]; l != 0) {
    bits.skip(l);
    return t.fast_value[look];
  }
  const uint32_t word = bits.peek(16);
  for (int l = 9; l <= 16; ++l) {
    const auto code = static_cast<int32_t>(word >> (16 - l));
    if (code <= t.maxcode[l]) {
      bits.skip(l);
      return t.values[static_cast<std::size_t>(code + t.valoffset[l])];
    }
  }
  return -1;
}

// The DC coefficients of one component, one a block over its grid padded to whole MCUs.
struct Component {
  DcFrameComponent frame;
  uint32_t stride = 0;  // blocks a row of the padded grid
  uint32_t rows = 0;
  uint32_t width_blocks = 0;  // the blocks the image covers, which a scan of it alone visits
  uint32_t height_blocks = 0;
  std::vector<int16_t> dc;
  int32_t quant = 0;  // the DC quantiser, latched at the component's first scan
  bool latched = false;
  bool seen = false;  // a first DC scan has been read
  int al = 0;         // the bit position its last DC scan left
};

struct Scan {
  std::array<std::size_t, kMaxScanComponents> index{};  // into the components
  std::array<const DcTable*, kMaxScanComponents> table{};
  std::size_t count = 0;
  int ah = 0;
  int al = 0;
};

// Reads one DC scan's coefficients from [p, end): a first scan (kFirst) or a refinement.
template <bool kFirst>
bool read_dc_scan_as(const Scan& scan, std::vector<Component>& comps, uint32_t mcus_x,
                     uint32_t mcus_y, uint32_t restart_interval, const uint8_t* p,
                     const uint8_t* end) {
  BitReader bits(p, end);
  std::array<int32_t, kMaxScanComponents> last{};
  uint32_t restarts_to_go = restart_interval;
  int next_restart = 0;
  const auto p1 = static_cast<int16_t>(1 << scan.al);
  const auto block = [&](std::size_t j, int16_t & coef) __attribute__((always_inline)) {
    if constexpr (!kFirst) {
      if (bits.get(1) != 0) coef = static_cast<int16_t>(coef | p1);
      return true;
    } else {
      const DcTable& t = *scan.table[j];
      int32_t diff = 0;
      if (const int32_t e = t.fused[bits.peek(kFusedBits)]; (e & 0xFF) != 0) {
        bits.skip(e & 0xFF);
        diff = e >> 8;
      } else {
        const int s = decode_symbol(bits, t);
        if (s < 0) return false;
        if (s != 0) diff = extend(bits.get(s), s);
      }
      last[j] += diff;
      if (last[j] > kMaxPredictor || last[j] < -kMaxPredictor) return false;
      // libjpeg keeps the shifted value in a 16-bit coefficient.
      coef = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(last[j]) << scan.al));
      return true;
    }
  };
  const auto begin_mcu = [&]() __attribute__((always_inline)) {
    if (restart_interval == 0) return true;
    if (restarts_to_go == 0) {
      if (!bits.restart(next_restart)) return false;
      next_restart = (next_restart + 1) & 7;
      last.fill(0);
      restarts_to_go = restart_interval;
    }
    --restarts_to_go;
    return true;
  };
  if (scan.count == 1) {
    Component& c = comps[scan.index[0]];
    for (uint32_t by = 0; by < c.height_blocks; ++by) {
      int16_t* row = c.dc.data() + std::size_t{by} * c.stride;
      for (uint32_t bx = 0; bx < c.width_blocks; ++bx) {
        if (!begin_mcu() || !block(0, row[bx])) return false;
      }
    }
  } else {
    // Each block of an MCU: its scan component, where it lies in the MCU's first row of blocks
    // of the component, and how far the component's blocks move from one MCU to the next.
    std::array<std::size_t, kMaxBlocksInMcu> slot{}, offset{}, step{};
    std::array<int16_t*, kMaxBlocksInMcu> row{};
    std::size_t blocks = 0;
    for (std::size_t j = 0; j < scan.count; ++j) {
      const Component& c = comps[scan.index[j]];
      for (uint32_t yy = 0; yy < c.frame.v; ++yy) {
        for (uint32_t xx = 0; xx < c.frame.h; ++xx, ++blocks) {
          slot[blocks] = j;
          offset[blocks] = std::size_t{yy} * c.stride + xx;
          step[blocks] = c.frame.h;
        }
      }
    }
    for (uint32_t my = 0; my < mcus_y; ++my) {
      for (std::size_t k = 0; k < blocks; ++k) {
        Component& c = comps[scan.index[slot[k]]];
        row[k] = c.dc.data() + std::size_t{my} * c.frame.v * c.stride + offset[k];
      }
      for (uint32_t mx = 0; mx < mcus_x; ++mx) {
        if (!begin_mcu()) return false;
        for (std::size_t k = 0; k < blocks; ++k) {
          if (!block(slot[k], row[k][std::size_t{mx} * step[k]])) return false;
        }
      }
    }
  }
  return !bits.overread();
}

bool read_dc_scan(const Scan& scan, std::vector<Component>& comps, uint32_t mcus_x, uint32_t mcus_y,
                  uint32_t restart_interval, const uint8_t* p, const uint8_t* end) {
  return scan.ah == 0
             ? read_dc_scan_as<true>(scan, comps, mcus_x, mcus_y, restart_interval, p, end)
             : read_dc_scan_as<false>(scan, comps, mcus_x, mcus_y, restart_interval, p, end);
}

// libjpeg's 1 × 1 inverse transform of a DC coefficient with its post-transform range table:
// the dequantised value divided by 8 and rounded, taken modulo 1024 around the centre, then
// clamped to 0..255.
uint8_t dc_sample(int16_t coef, int32_t quant) {
  const int32_t dequantised = int32_t{coef} * static_cast<int16_t>(quant);
  const int32_t v = (dequantised + 4) >> 3;
  const uint32_t k = static_cast<uint32_t>(v) & 1023u;
  if (k < 128) return static_cast<uint8_t>(128 + k);
  if (k < 512) return 255;
  if (k < 896) return 0;
  return static_cast<uint8_t>(k - 896);
}

// libjpeg's YCbCr to RGB tables (16 fractional bits, rounded as it rounds them).
struct YccTables {
  std::array<int32_t, 256> cr_r{}, cb_b{};
  std::array<int64_t, 256> cr_g{}, cb_g{};
  YccTables() {
    constexpr int kScaleBits = 16;
    constexpr int64_t kHalf = int64_t{1} << (kScaleBits - 1);
    const auto fix = [](double x) {
      return static_cast<int64_t>(x * static_cast<double>(int64_t{1} << kScaleBits) + 0.5);
    };
    for (int i = 0; i < 256; ++i) {
      const int64_t x = i - 128;
      cr_r[i] = static_cast<int32_t>((fix(1.40200) * x + kHalf) >> kScaleBits);
      cb_b[i] = static_cast<int32_t>((fix(1.77200) * x + kHalf) >> kScaleBits);
      cr_g[i] = -fix(0.71414) * x;
      cb_g[i] = -fix(0.34414) * x + kHalf;
    }
  }
};

const YccTables& ycc_tables() {
  static const YccTables tables;
  return tables;
}

uint8_t clamp_u8(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

bool read_dht(b::ByteView payload, std::array<DcTable, kTableSlots>& tables) {
  std::size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < b::JpegLimits::kDhtTableHeaderBytes) return false;
    const uint8_t slot = payload[at];
    const uint8_t* counts = payload.data() + at + 1;
    std::size_t total = 0;
    for (int l = 0; l < 16; ++l) total += counts[l];
    at += b::JpegLimits::kDhtTableHeaderBytes;
    if (total > 256 || payload.size() - at < total) return false;
    const uint8_t kind = slot >> 4, number = slot & 15;
    if (kind > 1 || number >= kTableSlots) return false;
    if (kind == 0) derive_table(tables[number], counts, payload.data() + at, total);
    at += total;
  }
  return true;
}

bool read_dqt(b::ByteView payload, std::array<int32_t, kTableSlots>& dc_quant,
              std::array<bool, kTableSlots>& defined) {
  std::size_t at = 0;
  while (at < payload.size()) {
    const uint8_t precision = payload[at] >> 4, number = payload[at] & 15;
    const std::size_t bytes = precision == 0 ? 64 : 128;
    if (precision > 1 || number >= kTableSlots || payload.size() - at - 1 < bytes) return false;
    dc_quant[number] = precision == 0
                           ? payload[at + 1]
                           : static_cast<int32_t>(payload[at + 1]) << 8 | payload[at + 2];
    defined[number] = true;
    at += 1 + bytes;
  }
  return true;
}

}  // namespace

std::optional<DcEighth> decode_dc_eighth(b::ByteView stream, const DcFrame& frame) {
  const std::size_t n = frame.components.size();
  if (frame.width == 0 || frame.height == 0 || n != (frame.ycc ? 3u : 1u)) return std::nullopt;
  uint32_t max_h = 1, max_v = 1;
  for (const DcFrameComponent& c : frame.components) {
    if (c.h < 1 || c.h > kMaxSampling || c.v < 1 || c.v > kMaxSampling) return std::nullopt;
    max_h = std::max<uint32_t>(max_h, c.h);
    max_v = std::max<uint32_t>(max_v, c.v);
  }
  const auto ceil_div = [](uint64_t a, uint64_t d) {
    return static_cast<uint32_t>((a + d - 1) / d);
  };
  const uint32_t mcus_x = ceil_div(frame.width, 8ull * max_h);
  const uint32_t mcus_y = ceil_div(frame.height, 8ull * max_v);
  std::vector<Component> comps(n);
  for (std::size_t i = 0; i < n; ++i) {
    Component& c = comps[i];
    c.frame = frame.components[i];
    // Replicated samples need whole ratios; libjpeg refuses the others.
    if (max_h % c.frame.h != 0 || max_v % c.frame.v != 0) return std::nullopt;
    c.stride = mcus_x * c.frame.h;
    c.rows = mcus_y * c.frame.v;
    c.width_blocks = ceil_div(uint64_t{frame.width} * c.frame.h, 8ull * max_h);
    c.height_blocks = ceil_div(uint64_t{frame.height} * c.frame.v, 8ull * max_v);
    c.dc.assign(std::size_t{c.stride} * c.rows, 0);
  }

  std::array<DcTable, kTableSlots> tables;
  std::array<int32_t, kTableSlots> dc_quant{};
  std::array<bool, kTableSlots> quant_defined{};
  uint32_t restart_interval = 0;
  bool frame_seen = false;
  b::JpegSegmentReader reader(stream);
  while (true) {
    auto segment = reader.next();
    if (!segment) return std::nullopt;
    const uint8_t marker = segment->marker;
    if (marker == b::kJpegEoi) break;
    if (marker == kSofProgressive) {
      if (frame_seen) return std::nullopt;
      frame_seen = true;
      continue;
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != b::kJpegDht && marker != 0xC8 &&
        marker != 0xCC) {
      return std::nullopt;  // another frame kind
    }
    if (marker == b::kJpegDht) {
      if (!read_dht(segment->payload, tables)) return std::nullopt;
      continue;
    }
    if (marker == b::kJpegDqt) {
      if (!read_dqt(segment->payload, dc_quant, quant_defined)) return std::nullopt;
      continue;
    }
    if (marker == b::kJpegDri) {
      if (segment->payload.size() != 2) return std::nullopt;
      restart_interval = uint32_t{segment->payload[0]} << 8 | segment->payload[1];
      continue;
    }
    if (marker != b::kJpegSos) continue;

    const auto header = b::read_jpeg_scan_header(segment->payload);
    if (!frame_seen || !header || header->count < 1 || header->count > kMaxScanComponents ||
        segment->payload.size() != 1 + b::JpegLimits::kSosComponentBytes * header->count +
                                       b::JpegLimits::kSosTrailerBytes) {
      return std::nullopt;
    }
    const std::size_t data_end = b::jpeg_entropy_data_end(stream, segment->end);
    if (header->spectral_start() != 0) {
      // An AC scan: none of its coefficients reaches a 1 × 1 transform. One of several
      // components is left to libjpeg, as the stream without AC scans leaves it.
      if (header->count != 1) return std::nullopt;
      reader.seek(data_end);
      continue;
    }
    Scan scan;
    scan.count = header->count;
    scan.ah = header->approximation() >> 4;
    scan.al = header->approximation() & 15;
    if (header->spectral_end() != 0 || scan.al > kMaxSuccessiveBit ||
        (scan.ah != 0 && scan.al != scan.ah - 1)) {
      return std::nullopt;
    }
    uint32_t blocks_in_mcu = 0;
    for (std::size_t j = 0; j < scan.count; ++j) {
      const uint8_t id = header->component_id(j);
      std::size_t i = 0;
      while (i < n && comps[i].frame.id != id) ++i;
      if (i == n) return std::nullopt;
      for (std::size_t k = 0; k < j; ++k) {
        if (scan.index[k] == i) return std::nullopt;
      }
      scan.index[j] = i;
      Component& c = comps[i];
      // A first scan of a component read before, or a refinement out of turn: libjpeg warns of
      // a bogus progression and reads on in its own way.
      if (scan.ah == 0 ? c.seen : (!c.seen || c.al != scan.ah)) return std::nullopt;
      if (!c.latched) {
        if (c.frame.quant_slot >= kTableSlots || !quant_defined[c.frame.quant_slot]) {
          return std::nullopt;
        }
        c.quant = dc_quant[c.frame.quant_slot];
        c.latched = true;
      }
      if (scan.ah == 0) {
        const std::size_t slot = header->table_selectors(j) >> 4;
        if (slot >= kTableSlots || !tables[slot].usable) return std::nullopt;
        scan.table[j] = &tables[slot];
      }
      blocks_in_mcu += uint32_t{c.frame.h} * c.frame.v;
    }
    if (scan.count > 1 && blocks_in_mcu > kMaxBlocksInMcu) return std::nullopt;
    if (!read_dc_scan(scan, comps, mcus_x, mcus_y, restart_interval, stream.data() + segment->end,
                      stream.data() + data_end)) {
      return std::nullopt;
    }
    for (std::size_t j = 0; j < scan.count; ++j) {
      comps[scan.index[j]].seen = true;
      comps[scan.index[j]].al = scan.al;
    }
    reader.seek(data_end);
  }
  if (!frame_seen) return std::nullopt;

  DcEighth out;
  out.width = ceil_div(frame.width, 8);
  out.height = ceil_div(frame.height, 8);
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  // Each component's samples, then the pixels that repeat them.
  std::vector<std::vector<uint8_t>> samples(n);
  std::vector<std::vector<uint32_t>> column(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Component& c = comps[i];
    samples[i].resize(c.dc.size());
    for (std::size_t k = 0; k < c.dc.size(); ++k) samples[i][k] = dc_sample(c.dc[k], c.quant);
    column[i].resize(out.width);
    const uint32_t expand = max_h / c.frame.h;
    for (uint32_t x = 0; x < out.width; ++x) column[i][x] = x / expand;
  }
  const YccTables& t = ycc_tables();
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* dst = out.rgb.data() + std::size_t{y} * out.width * 3;
    std::array<const uint8_t*, 3> row{};
    for (std::size_t i = 0; i < n; ++i) {
      row[i] = samples[i].data() + std::size_t{y / (max_v / comps[i].frame.v)} * comps[i].stride;
    }
    if (!frame.ycc) {
      for (uint32_t x = 0; x < out.width; ++x) {
        const uint8_t g = row[0][column[0][x]];
        dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = g;
      }
      continue;
    }
    for (uint32_t x = 0; x < out.width; ++x) {
      const int32_t luma = row[0][column[0][x]];
      const uint8_t cb = row[1][column[1][x]], cr = row[2][column[2][x]];
      dst[3 * x] = clamp_u8(luma + t.cr_r[cr]);
      dst[3 * x + 1] = clamp_u8(luma + static_cast<int32_t>((t.cb_g[cb] + t.cr_g[cr]) >> 16));
      dst[3 * x + 2] = clamp_u8(luma + t.cb_b[cb]);
    }
  }
  return out;
}

}  // namespace trevanoke::decode
