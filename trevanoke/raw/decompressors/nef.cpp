/*
 * Decodes the sensor data of NEF files into 16-bit samples, choosing the Huffman, plain, small RAW
 * or high efficiency path from the decode plan. nef_decode and nef_decode_in_bands both enter
 * nef_decode_to, which checks and joins the strips, tests that the image size is plausible for the
 * data, and then runs one path. Rows land either in a plane of the whole image or, band by band,
 * in the caller's sink. The Huffman path carries its bit position and vertical predictors from row
 * to row, so its bands must be decoded in order, while a large stream decoded whole may take a
 * speculative parallel route.
 */
#include "trevanoke/raw/decompressors/nef.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/coded_data.h"
#include "trevanoke/raw/decompressors/file_pages.h"
#include "trevanoke/raw/decompressors/huffman.h"
#include "trevanoke/raw/decompressors/nef_curves.h"
#include "trevanoke/raw/decompressors/nef_he.h"
#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/decompressors/row_bands.h"
#include "trevanoke/raw/decompressors/segment_parallel.h"

namespace trevanoke::raw {

namespace {

// A Huffman table in the form of a JPEG DHT segment: how many codes there are of each length from
// 1 to 16, then the symbols in code order.
struct TreeDef {
  std::array<uint8_t, 16> counts;
  std::vector<uint8_t> symbols;
};

// Ordered by the index that NefHuffmanRows::make computes: entries 0 to 2 serve 12-bit data and 3
// to 5 serve 14-bit data. Within each three come the normal tree, the tree used from the split row
// on, and the tree for version 0x46.
const std::array<TreeDef, 6>& nef_trees() {
  static const std::array<TreeDef, 6> trees{{
      {{0, 1, 5, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0},
       {0x05, 0x04, 0x03, 0x06, 0x02, 0x07, 0x01, 0x00, 0x08, 0x09, 0x0B, 0x0A, 0x0C}},
      {{0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0},
       {0x39, 0x5A, 0x38, 0x27, 0x16, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x0B, 0x0C, 0x0C}},
      {{0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x05, 0x04, 0x06, 0x03, 0x07, 0x02, 0x08, 0x01, 0x09, 0x00, 0x0A, 0x0B, 0x0C}},
      {{0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0},
       {0x05, 0x06, 0x04, 0x07, 0x08, 0x03, 0x09, 0x02, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
      {{0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0},
       {0x08, 0x5C, 0x4B, 0x3A, 0x29, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x0D, 0x0E}},
      {{0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x07, 0x06, 0x08, 0x05, 0x09, 0x04, 0x0A, 0x03, 0x0B, 0x0C, 0x02, 0x00, 0x01, 0x0D, 0x0E}},
  }};
  return trees;
}

// Sums the steps into a curve that starts at 0 and has one entry more than there are steps. The
// digits 0 to 9 and the letters from a on stand for steps of 0 to 9 and 10 upward, so "12a" gives
// 0, 1, 3, 13.
std::vector<uint16_t> steps_to_curve(std::string_view steps) {
  std::vector<uint16_t> c{0};
  for (char ch : steps) {
    const int v = ch <= '9' ? ch - '0' : ch - 'a' + 10;
    c.push_back(static_cast<uint16_t>(c.back() + v));
  }
  return c;
}

std::expected<void, RawError> check_geometry(uint64_t w, uint64_t h, uint64_t max_samples) {
  if (w == 0 || h == 0) return corrupt("empty image");
  // Tested before the product is formed: with both sides below 65536, w * h fits easily in 64
  // bits.
  if (w >= 65536 || h >= 65536) return too_large("image side");
  if (w * h > max_samples) return too_large("image samples");
  return {};
}

// Absent compression data becomes a default NefCompression, so the callers need no separate case
// for it.
NefCompression compression_of(const NefHuffmanParams& p) {
  return p.compression ? *p.compression : NefCompression{};
}

std::expected<void, RawError> check_huffman_bits(uint32_t bits) {
  if (bits != 12 && bits != 14)
    return unsupported(fmt::format("Nikon compressed data of {} bits", bits));
  return {};
}

// Counted in pixel positions, each of which takes four samples in the output, so it is kept apart
// from kMaxImageSamples.
constexpr uint64_t kMaxSmallRawPositions = 400'000'000;

// Predictions can leave the range of the curve in either direction, so the index is held to 0
// through 16383. The curve must have 16384 entries, as nef_curve returns.
inline uint16_t curve_at(const std::vector<uint16_t>& curve, int32_t h) {
  return curve[h <= 0 ? 0 : (h > 16383 ? 16383 : h)];
}

}  // namespace

// Rejects an image whose size claims far more samples than its data could hold, before memory is
// taken for it. The extra 65536 bytes leave room for small images: at 4 samples per byte even
// empty data may back 262144 samples. The arithmetic saturates, so a huge byte count raises the
// budget instead of wrapping it to a small one.
std::expected<void, RawError> check_data_backs_samples(uint64_t samples, uint64_t bytes,
                                                       uint64_t samples_per_byte) {
  const uint64_t budget =
      base::saturating_mul(base::saturating_add(bytes, uint64_t{65536}), samples_per_byte);
  if (samples > budget) return too_large("image samples for the data");
  return {};
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const std::vector<uint16_t>& nef_small_raw_curve() {
  static const std::vector<uint16_t> c = steps_to_curve(nef_tables::kSmallRawCurveSteps);
  return c;
}

// Returns 16384 entries for every input, which curve_at relies on. It starts from the identity and
// replaces it by the built-in curve, by interpolated points or by a direct table, depending on the
// version bytes.
std::vector<uint16_t> nef_curve(const NefHuffmanParams& params) {
  const NefCompression comp = compression_of(params);
  std::vector<uint16_t> curve(16384);
  for (uint32_t i = 0; i < 16384; ++i) curve[i] = static_cast<uint16_t>(i);
  // The declared curve_size may exceed the points really held, so a point past the end reads as 0.
  auto point = [&](uint64_t i) -> int64_t { return i < comp.curve.size() ? comp.curve[i] : 0; };
  const uint8_t v0 = comp.version[0], v1 = comp.version[1];
  if (params.bits == 12 && v0 == 0x44 && v1 == 0x20 && params.builtin_lossy_curve) {
    static const std::vector<uint16_t> builtin = steps_to_curve(nef_tables::kLossyCurveSteps);
    // Inputs above 682 keep the value of entry 682.
    for (uint32_t i = 0; i < 16384; ++i) curve[i] = builtin[std::min<uint32_t>(i, 682)];
    return curve;
  }
  if (v0 == 0x44 && (v1 == 0x40 || v1 == 0x20) && comp.curve_size >= 2) {
    // Spreads the stored points over the sample range and interpolates in integers, rounding to
    // nearest. With 12 bits and step 255, input 8 gives x 2040, so q is 0 and r is 2040; between
    // points 0 and 100 that is 49.8, stored as 50.
    const int64_t maxv = (int64_t{1} << std::min<uint32_t>(params.bits, 32)) - 1;
    const int64_t step = v1 == 0x40 ? 1024 : 255;
    // Zero bits would make maxv 0 and the division below fail, so the identity is returned.
    if (maxv <= 0) return curve;
    for (int64_t i = 0; i < 16384; ++i) {
      const int64_t x = i * step, q = x / maxv, r = x % maxv;
      int64_t e;
      if (q + 1 < comp.curve_size) {
        const int64_t lo = point(static_cast<uint64_t>(q)),
                      hi = point(static_cast<uint64_t>(q + 1));
        const int64_t num = 2 * (lo * maxv + (hi - lo) * r) + maxv;
        const int64_t den = 2 * maxv;
        // Rounds down for either sign of num, since plain integer division would round a negative
        // one toward zero.
        e = num >= 0 ? num / den : -((-num + den - 1) / den);
      } else {
        // Past the last interval the final point is held.
        e = point(comp.curve_size - 1u);
      }
      curve[static_cast<std::size_t>(i)] = static_cast<uint16_t>(std::clamp<int64_t>(e, 0, 65535));
    }
    return curve;
  }
  // Version 0x46 keeps the identity even if points were stored.
  if (v0 == 0x46) return curve;
  if (comp.curve_size != 0) {
    // The points are used directly as a table here, and inputs past its end take the last one.
    for (uint32_t i = 0; i < 16384; ++i)
      curve[i] = static_cast<uint16_t>(point(std::min<uint32_t>(i, comp.curve_size - 1u)));
  }
  return curve;
}

namespace {

// The serial Huffman decoder, row after row: the bit reader and the two vertical predictors of
// each row parity carry from one call to the next, so the rows may come a band at a time.
class NefHuffmanRows {
 public:
  // Checks the parameters, then builds the curve and the one or two tables, so that decode itself
  // can fail only on cancellation, on reading the data or on a bad code.
  static RawResult<NefHuffmanRows> make(base::ByteView stream, const NefHuffmanParams& params,
                                        uint64_t width, uint64_t height) {
    const NefCompression comp = compression_of(params);
    TREVANOKE_TRY(check_huffman_bits(params.bits));
    TREVANOKE_TRY(check_geometry(width, height, kMaxImageSamples));
    const uint32_t tree = (comp.version[0] == 0x46 ? 2 : 0) + (params.bits == 14 ? 3 : 0);
    NefHuffmanRows rows(stream, comp);
    rows.curve_ = nef_curve(params);
    rows.width_ = width;
    // A split row of 0, or one at or below the bottom of the image, means that one table serves
    // all rows.
    rows.split_ = comp.version[0] == 0x44 && (comp.version[1] == 0x20 || comp.version[1] == 0x40) &&
                  comp.split_row != 0 && comp.split_row < height;
    rows.split_row_ = comp.split_row;
    const auto& def = nef_trees()[tree];
    TREVANOKE_ASSIGN_OR_RETURN(rows.table_, build_huffman_table(def.counts, def.symbols));
    if (rows.split_) {
      const auto& d2 = nef_trees()[tree + 1];
      TREVANOKE_ASSIGN_OR_RETURN(rows.split_table_, build_huffman_table(d2.counts, d2.symbols));
    }
    return rows;
  }

  const HuffmanTable& table() const { return table_; }
  const std::vector<uint16_t>& curve() const { return curve_; }
  bool split() const { return split_; }

  // Reads the stream from `coded` (left in the file) a window at a time instead of from the
  // stream given to make: a window always holds the most a row can take (a code of up to 16 bits
  // and up to 15 more for each sample), so a row never runs past it before the stream's end.
  RawStatus read_through(CodedData& coded) {
    // The CodedData is borrowed and must outlive the decoding.
    coded_ = &coded;
    // A sample takes at most 31 bits, which is less than 4 bytes; the 16 bytes are slack on top of
    // that.
    row_most_ = 4 * width_ + 16;
    window_ = std::max<uint64_t>(kCodedWindowBytes, 2 * row_most_);
    return slide(reader_);
  }

  // Decodes rows [first, first + out.height()), the next rows of the stream.
  RawStatus decode(uint64_t first, base::PlaneView<uint16_t> out, const CancelFlag* cancel) {
    const uint64_t W = width_;
    // A local copy the inner loop keeps in registers.
    BitReader reader = reader_;
    for (uint64_t y = 0; y < out.height(); ++y) {
      const uint64_t r = first + y;
      if (r % 64 == 0) {
        if (is_cancelled(cancel)) return cancelled();
        // The bytes before it are given back when they lie in a mapped file (a window read from
        // the file is the decoder's own).
        if (coded_ == nullptr) {
          // Held to the stream size so that the length handed back below stays within the stream.
          const uint64_t at = std::min<uint64_t>(reader.position() / 8, stream_.size());
          release_read_pages(stream_.data() + read_to_, at - read_to_);
          read_to_ = at;
        }
      }
      // Slides between rows only, and not once the window already reaches the end of the data,
      // where a short remainder is normal.
      if (coded_ != nullptr && reader.len - reader.pos < row_most_ &&
          window_at_ + reader.len < coded_->size()) {
        TREVANOKE_TRY(slide(reader));
      }
      const HuffmanTable& t = split_ && r >= split_row_ ? split_table_ : table_;
      int32_t h[2] = {0, 0};
      uint16_t* row = out.row(y);
      int32_t* v = v_[r % 2];
      for (uint64_t c = 0; c < W; ++c) {
        // One sample uses up to 31 bits, 16 for its code and 15 for its difference, so topping up
        // below 32 covers both reads.
        if (reader.count < 32) reader.refill();
        const int32_t s = huffman_symbol_or_invalid(t, reader);
        if (s < 0) return corrupt("invalid Huffman code");
        const int32_t d = nef_diff_from_symbol(static_cast<uint32_t>(s), reader);
        if (c < 2) {
          // Damaged data can push the sums past 32 bits, and wrapping avoids the undefined
          // overflow of signed integers.
          v[c] = base::wrapping_add(v[c], d);
          h[c] = v[c];
        } else {
          h[c & 1] = base::wrapping_add(h[c & 1], d);
        }
        // The curve and its clamp touch only the stored sample; the predictors go on with the
        // unclamped sums, as the next differences build on those.
        row[c] = curve_at(curve_, h[c & 1]);
      }
    }
    reader_ = reader;
    return {};
  }

  // Gives back the pages of the stream not yet given back.
  void finish() {
    if (coded_ == nullptr) release_read_pages(stream_.data() + read_to_, stream_.size() - read_to_);
  }

 private:
  NefHuffmanRows(base::ByteView stream, const NefCompression& comp)
      : stream_(stream),
        reader_(stream.data(), stream.size(), false),
        v_{{comp.predictors[0], comp.predictors[1]}, {comp.predictors[2], comp.predictors[3]}} {}

  // The window of the coded data from the reader's unread bytes on; the bits it holds stay.
  RawStatus slide(BitReader& reader) {
    const uint64_t at = window_at_ + reader.pos;
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView window, coded_->bytes(at, window_));
    reader.data = window.data();
    reader.len = window.size();
    reader.pos = 0;
    window_at_ = at;
    return {};
  }

  base::ByteView stream_;
  BitReader reader_;
  // Null while decoding from stream_; set by read_through and not owned.
  CodedData* coded_ = nullptr;
  uint64_t window_at_ = 0;  // the stream offset of the reader's first byte
  uint64_t window_ = 0;
  uint64_t row_most_ = 0;
  // Vertical predictors, indexed by row parity and then by column 0 or 1.
  int32_t v_[2][2];
  std::vector<uint16_t> curve_;
  HuffmanTable table_, split_table_;
  uint64_t width_ = 0;
  uint64_t split_row_ = 0;
  bool split_ = false;
  // Bytes of stream_ before this offset have been given back.
  uint64_t read_to_ = 0;
};

// The serial decode of the stream's rows into `bands`.
RawStatus nef_huffman_rows(NefHuffmanRows& rows, RowBands& bands, const CancelFlag* cancel) {
  TREVANOKE_TRY(bands.run([&](uint64_t first, base::PlaneView<uint16_t> band) {
    return rows.decode(first, band, cancel);
  }));
  rows.finish();
  return {};
}

}  // namespace

// Tries the speculative decoder when one table serves the whole stream, the stream is large enough
// and at least two threads are planned for. If that does not finish, the serial decoder starts
// from the beginning of the stream and overwrites whatever the attempt left in out.
std::expected<void, RawError> nef_huffman_decode(base::ByteView stream,
                                                 const NefHuffmanParams& params,
                                                 base::PlaneView<uint16_t> out,
                                                 const CancelFlag* cancel,
                                                 const NefHuffmanOptions& options) {
  const NefCompression comp = compression_of(params);
  TREVANOKE_ASSIGN_OR_RETURN(NefHuffmanRows rows,
                             NefHuffmanRows::make(stream, params, out.width(), out.height()));
  const uint64_t W = out.width(), H = out.height();
  const std::size_t threads = options.threads ? options.threads : pool_threads();

  if (!rows.split() && options.allow_speculative && stream.size() >= kSpeculativeMinStream &&
      threads >= 2) {
    const HuffmanTable& table = rows.table();
    const std::vector<uint16_t>& curve = rows.curve();
    // Produces bare differences, leaving prediction for later, because a thread that starts in the
    // middle of the stream does not know the values before it.
    auto dec = [&table](BitReader& r, uint64_t) { return huffman_decode_diff(table, r); };
    TREVANOKE_ASSIGN_OR_RETURN(
        SpeculativeResult res,
        speculative_decode(stream.span(), dec, 1, W * H, out, cancel, threads));
    if (res.outcome == SpeculativeOutcome::kDone) {
      // Serial carry of the two vertical predictors per row, then the rows in parallel.
      std::vector<std::array<int32_t, 2>> starts(H);
      int32_t v[2][2] = {{comp.predictors[0], comp.predictors[1]},
                         {comp.predictors[2], comp.predictors[3]}};
      // This pass has to finish before the rows are rewritten, because each row's differences are
      // replaced by final samples below.
      for (uint64_t r = 0; r < H; ++r) {
        const uint16_t* row = out.row(r);
        int32_t* p = v[r % 2];
        // The plane is unsigned, so the cast brings back the sign of a difference: 0xFFFE adds -2.
        p[0] = base::wrapping_add<int32_t>(p[0], static_cast<int16_t>(row[0]));
        if (W > 1) p[1] = base::wrapping_add<int32_t>(p[1], static_cast<int16_t>(row[1]));
        starts[r] = {v[r % 2][0], v[r % 2][1]};
      }
      return parallel_for_each_index(
          H,
          [&](std::size_t r) -> std::expected<void, RawError> {
            if (is_cancelled(cancel)) return cancelled();
            uint16_t* row = out.row(r);
            // With its start values known, a row no longer depends on any other, so the rows can
            // be finished in any order.
            int32_t h[2] = {starts[r][0], starts[r][1]};
            row[0] = curve_at(curve, h[0]);
            if (W > 1) row[1] = curve_at(curve, h[1]);
            for (uint64_t c = 2; c < W; ++c) {
              h[c & 1] = base::wrapping_add<int32_t>(h[c & 1], static_cast<int16_t>(row[c]));
              row[c] = curve_at(curve, h[c & 1]);
            }
            return {};
          },
          8);
    }
  }

  RowBands whole(out);
  return nef_huffman_rows(rows, whole, cancel);
}

namespace {

// Rows [first, first + out.height()) of an image of `height` rows of plain samples, from the
// stored rows of `stream`, whose first is stored row `base_row`.
RawStatus nef_plain_rows(base::ByteView stream, const NefPlainParams& params, uint64_t height,
                         uint64_t first, base::PlaneView<uint16_t> out, const CancelFlag* cancel,
                         uint64_t base_row = 0) {
  const uint64_t W = out.width(), H = height;
  // With at most 57 bits, the accumulator of packing 6 holds at most 56 before it takes another
  // byte, so 64 bits are enough.
  const uint32_t bits = std::min<uint32_t>(params.bits, 57);
  const uint64_t mask = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
  std::vector<uint8_t> swapped;
  for (uint64_t y = 0; y < out.height(); ++y) {
    const uint64_t r = first + y;
    if (r % 64 == 0 && is_cancelled(cancel)) return cancelled();
    // Packing 9 stores the even rows in the first half and the odd rows in the second: in 10 rows,
    // row 4 is stored row 2 and row 5 is stored row 7.
    const uint64_t s = params.packing == 9 ? r / 2 + (r % 2 ? H / 2 : 0) : r;
    uint64_t start;
    const uint8_t* rb = nullptr;
    uint64_t n = 0;
    // A row starting past the data keeps n at 0, and one cut off by the end gets only the bytes
    // present.
    if (base::checked_mul(s - base_row, params.row_bytes, &start) && start < stream.size()) {
      rb = stream.data() + start;
      n = std::min<uint64_t>(params.row_bytes, stream.size() - start);
    }
    uint16_t* row = out.row(y);
    switch (params.packing) {
      case 0:
      case 1:
      case 3:
      case 4: {
        // Bounded by both the row width and the whole 16-bit words available, so a short row fills
        // only its beginning.
        const uint64_t words = std::min<uint64_t>(W, n / 2);
        // Byte order is honoured for packings 3 and 4; packings 0 and 1 are read as big-endian
        // whatever the flag says.
        const bool le = (params.packing == 3 || params.packing == 4) && params.little_endian;
        // Packing 1 keeps its 12 bits at the top of the word: 0xABC0 becomes 0x0ABC.
        const int shift = params.packing == 1 ? 4 : 0;
        for (uint64_t i = 0; i < words; ++i) {
          const uint16_t w = le ? static_cast<uint16_t>(rb[2 * i] | (rb[2 * i + 1] << 8))
                                : static_cast<uint16_t>((rb[2 * i] << 8) | rb[2 * i + 1]);
          row[i] = static_cast<uint16_t>(w >> shift);
        }
        break;
      }
      case 5:
      case 9: {
        BitReader br(rb, n, false);
        for (uint64_t i = 0; i < W; ++i) row[i] = static_cast<uint16_t>(br.fill(bits));
        break;
      }
      // Takes the lowest bits first. At 12 bits the bytes 0x34, 0x12, 0x56 give 0x234, leave 0x1
      // over, and then give 0x561. Bytes past the end of the row count as zero.
      case 6: {
        uint64_t a = 0;
        uint32_t k = 0;
        uint64_t p = 0;
        for (uint64_t i = 0; i < W; ++i) {
          while (k < bits) {
            const uint64_t b = p < n ? rb[p] : 0;
            ++p;
            a |= b << k;
            k += 8;
          }
          row[i] = static_cast<uint16_t>(a & mask);
          a >>= bits;
          k -= bits;
        }
        break;
      }
      case 7: {
        // Each group of four bytes is stored in reverse and turned round before reading. A
        // trailing part of a group is dropped: 10 bytes yield 8.
        const uint64_t whole = n / 4 * 4;
        swapped.resize(whole);
        for (uint64_t g = 0; g < whole; g += 4) {
          swapped[g] = rb[g + 3];
          swapped[g + 1] = rb[g + 2];
          swapped[g + 2] = rb[g + 1];
          swapped[g + 3] = rb[g];
        }
        BitReader br(swapped.data(), whole, false);
        for (uint64_t i = 0; i < W; ++i) row[i] = static_cast<uint16_t>(br.fill(bits));
        break;
      }
      case 8: {
        BitReader br(rb, n, false);
        for (uint64_t i = 0; i < W; ++i) {
          // A filler byte follows every ten samples; at 12 bits that makes 15 bytes of samples and
          // 1 of filler.
          if (i != 0 && i % 10 == 0) br.fill(8);
          row[i] = static_cast<uint16_t>(br.fill(bits));
        }
        break;
      }
      default:
        break;  // unknown packings leave the row as it is
    }
  }
  return {};
}

// The rows of a band of plain samples, their stored rows taken from `coded`: the band's stretch
// at once, or each row's alone for the interlaced packing (whose rows come from both halves).
RawStatus nef_plain_band(CodedData& coded, const NefPlainParams& params, uint64_t height,
                         uint64_t first, base::PlaneView<uint16_t> out, const CancelFlag* cancel) {
  const uint64_t stride = params.row_bytes;
  if (params.packing != 9) {
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                               coded.bytes(base::saturating_mul(first, stride),
                                           base::saturating_mul(out.height(), stride)));
    return nef_plain_rows(data, params, height, first, out, cancel, first);
  }
  for (uint64_t y = 0; y < out.height(); ++y) {
    const uint64_t r = first + y;
    // Must match the row mapping in nef_plain_rows, which subtracts this s from its own to reach
    // offset 0.
    const uint64_t s = r / 2 + (r % 2 ? height / 2 : 0);
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                               coded.bytes(base::saturating_mul(s, stride), stride));
    TREVANOKE_TRY(nef_plain_rows(data, params, height, r, out.rows(y, 1), cancel, s));
  }
  return {};
}

}  // namespace

std::expected<void, RawError> nef_plain_decode(base::ByteView stream, const NefPlainParams& params,
                                               base::PlaneView<uint16_t> out,
                                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_geometry(out.width(), out.height(), kMaxImageSamples));
  // Packing 2 marks compressed data, which the row unpacker has no layout for.
  if (params.packing == 2) return unsupported("coded NEF data");
  return nef_plain_rows(stream, params, out.height(), 0, out, cancel);
}

namespace {

// Rows [first, first + out.height()) of a small RAW, from `stream`, which starts at row `first`.
RawStatus nef_small_raw_rows(base::ByteView stream, uint64_t first, base::PlaneView<uint16_t> out,
                             const CancelFlag* cancel) {
  const uint64_t W = out.width() / 4, pairs = W / 2;
  const std::vector<uint16_t>& curve = nef_small_raw_curve();
  const uint16_t M = curve[3072];
  auto C = [&](float v) -> uint16_t {
    const float f = std::floor(std::max(v * 3072.0f, 0.0f));
    // Written as a negated comparison so that a NaN also takes the top entry; converting one to an
    // index would be undefined.
    if (!(f < 3073.0f)) return M;
    return curve[static_cast<std::size_t>(f)];
  };
  auto pair_at = [&](uint64_t row_start, uint64_t p) -> uint64_t {
    const uint64_t off = row_start + 6 * p;
    // The order matters: off is known to be within the stream before it is subtracted. An
    // incomplete pair reads as 0.
    if (row_start >= stream.size() || off > stream.size() || stream.size() - off < 6) return 0;
    uint64_t v = 0;
    // Assembles the six bytes lowest first, which puts the two lumas in bits 0 to 23 and the two
    // chromas in bits 24 to 47.
    for (int i = 5; i >= 0; --i) v = (v << 8) | stream.data()[off + i];
    return v;
  };
  auto pixel = [&](uint16_t* px, uint32_t Y, uint32_t B, uint32_t R) {
    const float y = static_cast<float>(Y) / 2549.0f;
    px[3] = 0;
    // Very bright pixels ignore their chroma and come out grey.
    if (Y > 2046) {
      px[0] = px[1] = px[2] = C(y);
      return;
    }
    // Chroma is centred on 2048: that value gives 0, and 3584 gives 1.
    const float b = (static_cast<float>(B) - 2048.0f) / 1536.0f;
    const float c = (static_cast<float>(R) - 2048.0f) / 1536.0f;
    // The common YCbCr to RGB weights, as used by JFIF.
    px[0] = C(std::fma(1.402f, c, y));
    px[1] = C(std::fma(-0.71414f, c, std::fma(-0.34414f, b, y)));
    px[2] = C(std::fma(1.772f, b, y));
  };
  for (uint64_t y = 0; y < out.height(); ++y) {
    const uint64_t r = first + y;
    if (r % 64 == 0 && is_cancelled(cancel)) return cancelled();
    uint64_t row_start;
    // An offset that overflows becomes one that pair_at treats as past the data.
    if (!base::checked_mul(y, pairs * 6, &row_start)) row_start = UINT64_MAX;
    for (uint64_t p = 0; p < pairs; ++p) {
      const uint64_t v = pair_at(row_start, p);
      // The last pair has no right neighbour and is averaged with itself, which leaves its chroma
      // unchanged.
      const uint64_t nv = pair_at(row_start, std::min(p + 1, pairs - 1));
      const uint32_t y0 = v & 0xFFF, y1 = (v >> 12) & 0xFFF, cb = (v >> 24) & 0xFFF,
                     cr = (v >> 36) & 0xFFF;
      const uint32_t ncb = (nv >> 24) & 0xFFF, ncr = (nv >> 36) & 0xFFF;
      uint16_t* px = out.row(y) + 8 * p;
      pixel(px, y0, cb, cr);
      // The average drops the fraction: 2000 and 2101 give 2050.
      pixel(px + 4, y1, (cb + ncb) / 2, (cr + ncr) / 2);
    }
  }
  return {};
}

}  // namespace

std::expected<void, RawError> nef_small_raw_decode(base::ByteView stream,
                                                   base::PlaneView<uint16_t> out,
                                                   const CancelFlag* cancel) {
  // A width in samples must hold whole pixels of four and an even number of them, since pixels are
  // coded in pairs.
  if (out.width() % 4 != 0 || out.width() / 4 % 2 != 0) return corrupt("small RAW of an odd width");
  TREVANOKE_TRY(check_geometry(out.width() / 4, out.height(), kMaxSmallRawPositions));
  return nef_small_raw_rows(stream, 0, out, cancel);
}

// Limits the strips to the bytes that the plan can use. Plain layouts need exactly their rows, a
// small RAW needs 3 bytes per pixel, and other plans use the general estimate for coded data.
std::vector<StripRange> nef_sensor_data(const NefLayout& layout, DecodePlan plan) {
  const uint64_t samples = uint64_t{layout.width} * layout.height;
  uint64_t reach = coded_data_reach(samples);
  switch (plan) {
    case DecodePlan::kNefUnpacked:
    case DecodePlan::kNefPacked:
    case DecodePlan::kNefPacked14:
      reach = base::saturating_mul(layout.row_bytes, uint64_t{layout.height});
      break;
    case DecodePlan::kNefSmallRaw:
      reach = 3 * samples;
      break;
    default:
      break;
  }
  return ranges_within(layout.strips, reach);
}

namespace {

// The rows of a plan's image go to the whole image's plane, allocated here (zeroed or with its
// samples left for a decoder that writes every one), or in bands to the request's sink.
struct NefTarget {
  const BandRequest* bands = nullptr;
  std::optional<RowBands> rows;

  RawStatus open(RawImage& img, uint64_t width, uint64_t height, bool zeroed) {
    // In this case img.samples is not allocated; the returned image carries only its description.
    if (bands != nullptr) {
      TREVANOKE_ASSIGN_OR_RETURN(
          RowBands handed,
          RowBands::handed(width, height, even_band_rows(bands->rows), zeroed, *bands->sink));
      rows.emplace(std::move(handed));
      return {};
    }
    // Unset memory is faster to obtain but holds garbage, so zeroed may be false only for a
    // decoder that writes every sample.
    TREVANOKE_ASSIGN_OR_RETURN(img.samples, zeroed ? allocate_samples(width, height)
                                                   : allocate_unset_samples(width, height));
    rows.emplace(img.samples.view());
    return {};
  }
};

std::expected<RawImage, RawError> nef_decode_to(const NefDecodeParams& params,
                                                const NefLayout& layout, base::ByteView file,
                                                const BandRequest* bands,
                                                const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return cancelled();
  // With a reader the strips stay in the file and the bands read them as they need them.
  const SensorDataReader* reader = bands != nullptr ? bands->reader : nullptr;
  // Declared at this level because stream and coded may point into it until the decoding ends.
  std::vector<uint8_t> gathered;
  base::ByteView stream;
  // A single strip is used in place; several strips are joined first, unless a reader fetches them
  // later.
  if (layout.strips.size() == 1) {
    const StripRange& s = layout.strips[0];
    if (s.offset > file.size()) return raw_fail(past_end_error(s.offset, s.length));
    // A file that ends inside its strip was cut short: its samples would decode from zero bits.
    const uint64_t avail = file.size() - s.offset;
    // The subtraction above cannot wrap, as the offset was checked first.
    if (avail < s.length) {
      return corrupt(fmt::format("NEF data ends after {} of {} bytes", avail, s.length));
    }
    stream = base::ByteView(file.data() + s.offset, s.length);
  } else if (!layout.strips.empty()) {
    uint64_t sum = 0;
    bool overflow = false;
    for (const auto& s : layout.strips) overflow |= !base::checked_add(sum, s.length, &sum);
    // Bounds the joined size before memory is taken for it. An image of 100 by 100 may gather
    // 40000 + 65536 bytes, or the size of its plain rows if that is larger.
    const uint64_t limit =
        std::max(base::saturating_add(
                     base::saturating_mul<uint64_t>(uint64_t{layout.width} * layout.height, 4),
                     uint64_t{65536}),
                 base::saturating_mul<uint64_t>(layout.row_bytes, layout.height));
    if (overflow || sum > limit) return corrupt("NEF strips larger than the image needs");
    try {
      if (reader == nullptr) gathered.resize(sum);
    } catch (const std::bad_alloc&) {
      return too_large("NEF strips");
    }
    uint64_t o = 0;
    for (std::size_t k = 0; k < layout.strips.size(); ++k) {
      if (k % 64 == 0 && is_cancelled(cancel)) return cancelled();
      const StripRange& s = layout.strips[k];
      uint64_t end;
      // The ranges are checked even when a reader is used and nothing is copied, so bad strips
      // fail before any decoding.
      if (!base::checked_add(s.offset, s.length, &end) || end > file.size()) {
        return raw_fail(past_end_error(s.offset, s.length));
      }
      if (reader == nullptr) std::memcpy(gathered.data() + o, file.data() + s.offset, s.length);
      o += s.length;
    }
    stream = base::ByteView(gathered.data(), gathered.size());
  }
  CodedData coded = reader != nullptr ? CodedData(layout.strips, *reader) : CodedData(stream);
  // Too few bytes for the samples in a whole strip: a header that asks too much.
  const auto backs = [&](uint64_t samples_per_byte) {
    return check_data_backs_samples(uint64_t{layout.width} * layout.height, coded.size(),
                                    samples_per_byte);
  };
  RawImage img;
  img.width = layout.width;
  img.height = layout.height;
  img.black = layout.black;
  img.white = layout.white;
  NefTarget target{bands, std::nullopt};
  switch (params.plan) {
    case DecodePlan::kNefHuffman: {
      const NefHuffmanParams p{.bits = layout.bits,
                               .compression = layout.compression,
                               .builtin_lossy_curve = params.builtin_lossy_curve};
      // These checks are repeated inside the decoder, but here they come before the plane is
      // allocated.
      TREVANOKE_TRY(check_huffman_bits(p.bits));
      TREVANOKE_TRY(check_geometry(layout.width, layout.height, kMaxImageSamples));
      // Every sample takes at least a 2-bit code.
      TREVANOKE_TRY(backs(4));
      if (bands == nullptr) {
        TREVANOKE_ASSIGN_OR_RETURN(img.samples,
                                   allocate_unset_samples(layout.width, layout.height));
        TREVANOKE_TRY(nef_huffman_decode(stream, p, img.samples.view(), cancel));
        break;
      }
      // In bands the rows come in order from the serial decoder.
      TREVANOKE_ASSIGN_OR_RETURN(NefHuffmanRows rows,
                                 NefHuffmanRows::make(stream, p, layout.width, layout.height));
      // Data that is not in memory is read through a sliding window instead of from stream.
      if (!coded.held()) TREVANOKE_TRY(rows.read_through(coded));
      TREVANOKE_TRY(target.open(img, layout.width, layout.height, false));
      TREVANOKE_TRY(nef_huffman_rows(rows, *target.rows, cancel));
      break;
    }
    case DecodePlan::kNefUnpacked:
    case DecodePlan::kNefPacked:
    case DecodePlan::kNefPacked14: {
      const NefPlainParams p{.bits = layout.bits,
                             .row_bytes = layout.row_bytes,
                             .little_endian = layout.little_endian,
                             .packing = layout.packing};
      TREVANOKE_TRY(check_geometry(layout.width, layout.height, kMaxImageSamples));
      // No plain layout stores a sample in fewer than 8 bits.
      TREVANOKE_TRY(backs(1));
      if (p.packing == 2) return unsupported("coded NEF data");
      // Zeroed, because nef_plain_rows leaves samples untouched where a row's data is short or the
      // packing is unknown.
      TREVANOKE_TRY(target.open(img, layout.width, layout.height, true));
      TREVANOKE_TRY(target.rows->run([&](uint64_t first, base::PlaneView<uint16_t> band) {
        return nef_plain_band(coded, p, layout.height, first, band, cancel);
      }));
      break;
    }
    case DecodePlan::kNefSmallRaw: {
      // The row size below is computed from whole pairs of pixels, so an odd width has no valid
      // layout.
      if (layout.width % 2 != 0) return corrupt("small RAW of an odd width");
      TREVANOKE_TRY(check_geometry(layout.width, layout.height, kMaxSmallRawPositions));
      // Two positions in every 6 bytes.
      TREVANOKE_TRY(backs(1));
      img.samples_per_pixel = 4;
      // Unset memory is enough here, since each pixel has all four of its samples written, the
      // fourth as 0.
      TREVANOKE_TRY(target.open(img, uint64_t{layout.width} * 4, layout.height, false));
      // Stored rows have no padding: 4000 pixels take 12000 bytes.
      const uint64_t row_bytes = uint64_t{layout.width} / 2 * 6;
      TREVANOKE_TRY(
          target.rows->run([&](uint64_t first, base::PlaneView<uint16_t> band) -> RawStatus {
            TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView rows,
                                       coded.bytes(base::saturating_mul(first, row_bytes),
                                                   base::saturating_mul(band.height(), row_bytes)));
            return nef_small_raw_rows(rows, first, band, cancel);
          }));
      break;
    }
    case DecodePlan::kNefHighEfficiency: {
      // Sized once the codestream shows its precincts; decoded whole (its planes are).
      if (bands != nullptr) return unsupported("high efficiency NEF data in bands");
      TREVANOKE_TRY(check_geometry(layout.width, layout.height, kMaxImageSamples));
      TREVANOKE_ASSIGN_OR_RETURN(img.samples,
                                 nef_he_decode(stream, layout.width, layout.height, cancel));
      break;
    }
    default:
      return unsupported(fmt::format("{} in a NEF", decode_plan_name(params.plan)));
  }
  return img;
}

}  // namespace

std::expected<RawImage, RawError> nef_decode(const NefDecodeParams& params, const NefLayout& layout,
                                             base::ByteView file, const CancelFlag* cancel) {
  return nef_decode_to(params, layout, file, nullptr, cancel);
}

// Hands the rows to the sink in bands; the returned image has its size and levels but no samples
// of its own.
std::expected<RawImage, RawError> nef_decode_in_bands(const NefDecodeParams& params,
                                                      const NefLayout& layout, base::ByteView file,
                                                      const BandRequest& bands,
                                                      const CancelFlag* cancel) {
  return nef_decode_to(params, layout, file, &bands, cancel);
}

}  // namespace trevanoke::raw
