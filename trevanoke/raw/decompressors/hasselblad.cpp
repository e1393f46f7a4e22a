/*
 * Walks the JPEG segments up to the scan header, keeping the first Huffman table and the predictor
 * number, then reads the bytes after it as one bit stream that runs on across rows. Samples come
 * in pairs, both codes ahead of both differences; a difference builds on the sample two columns to
 * the left, or on 32768 in the first two columns. Three row buffers rotate so that the row two
 * above stays within reach.
 */
#include "trevanoke/raw/decompressors/hasselblad.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "trevanoke/raw/decompressors/huffman.h"
#include "trevanoke/raw/decompressors/jpeg_segments.h"

namespace trevanoke::raw {

namespace {

// Most significant bit first over 32-bit little-endian words; zero words past the data.
struct WordBits {
  const uint8_t* d;
  uint64_t n;
  uint64_t pos = 0;
  uint64_t buf = 0;
  uint32_t count = 0;
  // Adds 32 bits below the count bits already at the top of buf, so count must be at most 32 for
  // the shift to hold. A tail of one to three bytes is not read: zeros take its place.
  void refill() {
    uint32_t w = 0;
    if (n - pos >= 4 && pos <= n) {
      w = static_cast<uint32_t>(d[pos]) | (static_cast<uint32_t>(d[pos + 1]) << 8) |
          (static_cast<uint32_t>(d[pos + 2]) << 16) | (static_cast<uint32_t>(d[pos + 3]) << 24);
      pos += 4;
    }
    buf |= static_cast<uint64_t>(w) << (32 - count);
    count += 32;
  }
  uint32_t take(uint32_t bits) {
    // A shift of buf by 64 would be undefined.
    if (bits == 0) return 0;
    if (count < bits) refill();
    const uint32_t v = static_cast<uint32_t>(buf >> (64 - bits));
    buf <<= bits;
    count -= bits;
    return v;
  }
};

}  // namespace

std::expected<void, RawError> hasselblad_decode(base::ByteView data,
                                                base::PlaneView<uint16_t> output,
                                                const CancelFlag* cancel) {
  const uint64_t width = output.width();
  if (width % 2 != 0) return unsupported("Hasselblad rows of an odd width");
  const uint8_t* d = data.data();
  const uint64_t n = data.size();
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return corrupt("Hasselblad data without SOI");
  std::optional<HuffmanTable> table;
  uint64_t off = 2;
  uint32_t predictor = 0;
  JpegSegmentReader segments(data);
  for (;;) {
    segments.skip_fill();
    if (segments.remaining() < JpegLimits::kSegmentHeaderBytes) {
      return corrupt("Hasselblad headers end early");
    }
    auto seg = segments.next();
    if (!seg) {
      if (seg.error() == JpegSegmentFault::kNotMarker) return corrupt("Hasselblad header marker");
      return corrupt("Hasselblad header segment");
    }
    const base::ByteView p = seg->payload;
    // Once the loop stops at SOS, this is where the coded samples begin.
    off = seg->end;
    if (seg->marker == kJpegDht) {
      // The first DC table serves every sample; later tables are not read.
      if (!table && p.size() >= JpegLimits::kDhtTableHeaderBytes && p[0] <= 15) {
        TREVANOKE_TRY(for_each_dht_table(
            p, "Hasselblad DHT", [&](const JpegDhtTable& t) -> std::expected<bool, RawError> {
              TREVANOKE_ASSIGN_OR_RETURN(HuffmanTable built,
                                         build_huffman_table(t.counts, t.symbols));
              table = std::move(built);
              return false;
            }));
      }
    } else if (seg->marker == kJpegSos) {
      const auto scan = read_jpeg_scan_header(p);
      if (!scan || !scan->start_present()) return corrupt("SOS");
      if (!table) return corrupt("Hasselblad data without DHT");
      predictor = scan->spectral_start();
      if (predictor != 8 && predictor != 11) {
        return unsupported(fmt::format("Hasselblad predictor {}", predictor));
      }
      break;
    }
  }
  if (width == 0) return {};
  WordBits bits{d + off, n - off};
  const uint64_t rows = output.height();
  std::vector<int32_t> rowbuf[3];
  for (auto& r : rowbuf) r.assign(width, 0);
  int cur = 0, one = 1, two = 2;  // the current row, the row one above, the row two above
  auto code = [&]() -> std::expected<uint32_t, RawError> {
    if (bits.count < 16) bits.refill();
    const uint32_t peek = static_cast<uint32_t>(bits.buf >> 48);
    const uint32_t len = table->length_at(peek);
    if (len == 0) return corrupt("invalid Huffman code");
    bits.buf <<= len;
    bits.count -= len;
    const uint32_t s = table->symbol_at(peek);
    if (s > 16) return corrupt("Hasselblad difference length");
    return s;
  };
  auto diff = [&](uint32_t L) -> int32_t {
    if (L == 0) return 0;
    const uint32_t v = bits.take(L);
    // A leading 1 keeps v, a leading 0 makes it negative: with L = 3, 101 gives 5 and 010 gives 2
    // - 7 = -5. Sixteen ones, 65535, become -32768 below.
    int32_t dv = (v >> (L - 1)) & 1 ? static_cast<int32_t>(v)
                                    : static_cast<int32_t>(v) - static_cast<int32_t>((1u << L) - 1);
    if (dv == 65535) dv = -32768;
    return dv;
  };
  for (uint64_t r = 0; r < rows; ++r) {
    if (r % 32 == 0 && is_cancelled(cancel)) return cancelled();
    // The oldest buffer becomes the current row: at r = 2 buffer 0 is overwritten while buffer 2,
    // holding row 0, is the row two above.
    const int old_two = two;
    two = one;
    one = cur;
    cur = old_two;
    std::vector<int32_t>& row = rowbuf[cur];
    const std::vector<int32_t>& above2 = rowbuf[two];
    uint16_t* out = output.row(r);
    for (uint64_t c = 0; c < width; c += 2) {
      TREVANOKE_ASSIGN_OR_RETURN(uint32_t l0, code());
      TREVANOKE_ASSIGN_OR_RETURN(uint32_t l1, code());
      // The braces fix the evaluation order, so the first sample's extra bits are taken before the
      // second's.
      const int32_t ds[2] = {diff(l0), diff(l1)};
      for (int k = 0; k < 2; ++k) {
        const uint64_t x = c + k;
        int32_t value;
        if (x < 2) {
          value = ds[k] + 32768;
        } else {
          // Unsigned sums wrap, where a long run of large differences could overflow a signed sum,
          // which is undefined.
          value = static_cast<int32_t>(static_cast<uint32_t>(row[x - 2]) +
                                       static_cast<uint32_t>(ds[k]));
          // Predictor 11 adds half the step two rows up: 1000 to the left, difference 5, 900 and
          // 880 above give 1005 + 450 - 440 = 1015.
          if (predictor == 11 && r >= 2) {
            value = static_cast<int32_t>(static_cast<uint32_t>(value) +
                                         static_cast<uint32_t>(above2[x] / 2) -
                                         static_cast<uint32_t>(above2[x - 2] / 2));
          }
        }
        // The full 32-bit value is kept for later predictions; only its low 16 bits go out.
        row[x] = value;
        out[x] = static_cast<uint16_t>(value);
      }
    }
  }
  return {};
}

}  // namespace trevanoke::raw
