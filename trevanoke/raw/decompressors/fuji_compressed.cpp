/*
 * Decodes Fujifilm compressed raw data, which is cut into vertical stripes coded independently of
 * each other. open_fuji_compressed checks the header against the expected image and makes views of
 * each stripe's bytes and quantisers; these point into the caller's block, which must outlive the
 * decoding. fuji_compressed_decode then gives each stripe its own StripeDecoder, and the decoders
 * write to separate columns of one output plane. A decoder works down the stripe in groups of six
 * rows: it predicts each sample from neighbours already decoded, adds a coded error where one is
 * stored, and adapts the statistics that set the length of later codes.
 */
#include "trevanoke/raw/decompressors/fuji_compressed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <utility>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kRowsPerGroup = 6;
// One bit per sample of a full-width stripe's line group.
constexpr uint64_t kMinBitsPerGroup = uint64_t{kFujiStripeWidth} * kRowsPerGroup;

uint16_t be16(base::ByteView b, std::size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The values a quantiser level fixes.
struct Level {
  int32_t q = 0;
  int32_t total = 0;      // T(q)
  uint32_t raw_bits = 0;  // R(q)
  uint32_t limit = 0;     // Z(q)
  int32_t t1 = 0, t2 = 0, t3 = 0;
  uint32_t initial = 0;  // G(q)
};

// Derives everything from the largest sample value. For q = 0 and 14 bits, v is 16383, which gives
// total 16384, raw_bits 14, limit 41 and initial 256. For q = 1 errors count in steps of 3, so
// total falls to 5462 and raw_bits to 13.
Level make_level(int32_t q, uint32_t bits) {
  Level l;
  const int32_t v = (int32_t{1} << bits) - 1;
  l.q = q;
  l.total = (v + 2 * q) / (2 * q + 1) + 1;
  l.raw_bits = static_cast<uint32_t>(32 - std::countl_zero(static_cast<uint32_t>(l.total - 1)));
  l.limit = 4 * bits - 1 - l.raw_bits;
  l.t1 = 3 * q + 18;
  l.t2 = 5 * q + 67;
  l.t3 = 7 * q + 276;
  l.initial = static_cast<uint32_t>(std::max(2, (l.total + 32) >> 6));
  return l;
}

struct Pair {
  uint32_t value1 = 0;
  uint32_t value2 = 0;
};

// Gradient set × even/odd × pair.
using MainPairs = std::array<std::array<std::array<Pair, 41>, 2>, 3>;
using LossyPairs = std::array<std::array<std::array<std::array<Pair, 5>, 2>, 3>, 3>;

constexpr std::array<std::array<uint8_t, 6>, 6> kXtrans{{
    {1, 1, 0, 1, 1, 2},
    {1, 1, 2, 1, 1, 0},
    {2, 0, 1, 0, 2, 1},
    {1, 1, 2, 1, 1, 0},
    {1, 1, 0, 1, 1, 2},
    {0, 2, 1, 2, 0, 1},
}};
// Coded-sample masks of lines A and B for each step (X-Trans only).
constexpr std::array<std::array<uint8_t, 2>, 6> kXtransMasks{{
    {0x0A, 0x0F},
    {0x0F, 0x0A},
    {0x0E, 0x0A},
    {0x0F, 0x0B},
    {0x0B, 0x0F},
    {0x0A, 0x0E},
}};

int32_t sign_of(int32_t v) {
  return (v > 0) - (v < 0);
}

// 0 to 4 by the thresholds q < t1 < t2 < t3, the sign of g kept.
int32_t quantise_gradient(int32_t g, const Level& l) {
  const int32_t a = std::abs(g);
  const int32_t m = (a > l.q) + (a >= l.t1) + (a >= l.t2) + (a >= l.t3);
  return g < 0 ? -m : m;
}

// The fewest low bits b (at most 31) with value2 << b >= value1.
[[gnu::always_inline]] inline uint32_t split_bits(uint32_t value1, uint32_t value2) {
  // The bit widths give b to within one, and the shifted comparison settles it: 256 against 1
  // gives 8, 257 against 1 gives 9. A value2 wider than value1 needs no low bits.
  const int gap = std::bit_width(value1) - std::bit_width(value2);
  if (gap < 0) return 0;
  const uint32_t b = static_cast<uint32_t>(gap) + ((uint64_t{value2} << gap) < value1 ? 1 : 0);
  return std::min(b, 31u);
}

// Decodes one stripe in a single pass. The bit position, the pairs and the last two lines of each
// colour carry over from group to group, so groups can be decoded only in order and a decoder
// serves for one run.
class StripeDecoder {
 public:
  StripeDecoder(const FujiCompressedBlock& block, const FujiStripe& stripe)
      : stripe_(stripe),
        xtrans_(block.params.xtrans),
        bits_(block.params.bits),
        max_(static_cast<int32_t>((uint32_t{1} << block.params.bits) - 1)),
        line_width_(block.params.xtrans ? 512 : 384),
        reader_(stripe.data.data(), stripe.data.size(), false) {
    // One allocation for all 18 lines; the lines rotate by pointer.
    const std::size_t stride = line_width_ + 2;
    // The zeros also stand in for the two lines above the first group, so prediction starts from
    // 0. The stride leaves room for a border sample on each side.
    storage_.assign(stride * lines_.size(), 0);
    for (std::size_t i = 0; i < lines_.size(); ++i) lines_[i] = storage_.data() + i * stride;
    for (int32_t level = 0; level < 3; ++level) {
      levels_[level] = make_level(level, bits_);
      for (auto& set : lossy_[level]) {
        for (auto& parity : set) parity.fill(Pair{levels_[level].initial, 1});
      }
    }
  }

  RawStatus run(base::PlaneView<uint16_t> out, uint32_t line_groups, const CancelFlag* cancel) {
    // No quantiser is -1, so the first group always sets up group_ and main_.
    int32_t previous_q = -1;
    for (uint32_t g = 0; g < line_groups; ++g) {
      if (is_cancelled(cancel)) return cancelled();
      const int32_t q = g < stripe_.quantisers.size() ? stripe_.quantisers[g] : 0;
      if (q != previous_q) {
        group_ = make_level(q, bits_);
        // The main pairs hold error sums counted in steps of the old quantiser, so a new one
        // restarts them. The lossy pairs belong to fixed levels and carry on through the whole
        // stripe.
        for (auto& set : main_) {
          for (auto& parity : set) parity.fill(Pair{group_.initial, 1});
        }
        previous_q = q;
      }
      // The previous group's last two lines become lines 0 and 1 of each colour set.
      for (int set = 0; set < 3; ++set) {
        const int n = kSetLines[set];
        std::swap(line(set, 0), line(set, n - 2));
        std::swap(line(set, 1), line(set, n - 1));
      }
      // The pairs of lines are red 2 and green 2, green 3 and blue 2, red 3 and green 4, green 5
      // and blue 3, red 4 and green 6, green 7 and blue 4. Each line finds the two before it in
      // its set complete.
      for (int s = 0; s < 6; ++s) {
        const bool even = s % 2 == 0;
        const int set_a = even ? kRed : kGreen;
        const int set_b = even ? kGreen : kBlue;
        const int index_a = even ? 2 + s / 2 : 2 + s;
        const int index_b = even ? 2 + s : 2 + s / 2;
        if (!decode_step(s, set_a, index_a, set_b, index_b)) {
          return corrupt(error_ == Failure::kTooLong ? "Fujifilm error code too long"
                                                     : "Fujifilm error code");
        }
      }
      write_group(out.rows(std::size_t{g} * kRowsPerGroup, kRowsPerGroup));
    }
    return {};
  }

 private:
  static constexpr int kRed = 0, kGreen = 1, kBlue = 2;
  // Two history lines plus those of one group: three red, six green, three blue.
  static constexpr std::array<int, 3> kSetLines{5, 8, 5};
  static constexpr std::array<int, 3> kSetStart{0, 5, 13};

  enum class Failure { kNone, kTooLong, kBadCode };

  // A line of one colour set: sample j at [j + 1], its two borders at [0] and [width + 1].
  int32_t*& line(int set, int index) { return lines_[kSetStart[set] + index]; }

  // The three lines one sample of a step reads and writes.
  struct Lines {
    int32_t* current;
    const int32_t* above;
    const int32_t* two_above;
    uint8_t mask;
  };

  Lines lines_of(int set, int index, uint8_t mask) {
    int32_t* c = line(set, index);
    const int32_t* above = line(set, index - 1);
    // The borders take the nearest samples of the line above, so the first and last samples need
    // no special case. They must be set before decoding, as the last odd sample reads the right
    // one.
    c[0] = above[1];
    c[line_width_ + 1] = above[line_width_];
    return Lines{c, above, line(set, index - 2), mask};
  }

  // Two lines in turn, the odd samples seven behind the even ones. False on a bad code.
  bool decode_step(int s, int set_a, int index_a, int set_b, int index_b) {
    const Lines a = lines_of(set_a, index_a, xtrans_ ? kXtransMasks[s][0] : 0x0F);
    const Lines b = lines_of(set_b, index_b, xtrans_ ? kXtransMasks[s][1] : 0x0F);
    const int gradient_set = s % 3;
    const int32_t width = static_cast<int32_t>(line_width_);  // even, at least 8
    int32_t k = 0;
    for (; k < 4; ++k) {
      if (!decode_sample<true>(a, 2 * k, gradient_set)) return false;
      if (!decode_sample<true>(b, 2 * k, gradient_set)) return false;
    }
    // An odd sample needs both even neighbours in its own line: at k = 4, sample 8 is decoded and
    // then sample 1, whose neighbours 0 and 2 are done. All four calls draw on one bit stream and
    // may share pairs, so their order is part of the format.
    for (; 2 * k < width; ++k) {
      if (!decode_sample<true>(a, 2 * k, gradient_set)) return false;
      if (!decode_sample<true>(b, 2 * k, gradient_set)) return false;
      if (!decode_sample<false>(a, 2 * k - 7, gradient_set)) return false;
      if (!decode_sample<false>(b, 2 * k - 7, gradient_set)) return false;
    }
    // The last four odd samples of each line remain once the even ones have run out.
    for (; 2 * k - 7 < width; ++k) {
      if (!decode_sample<false>(a, 2 * k - 7, gradient_set)) return false;
      if (!decode_sample<false>(b, 2 * k - 7, gradient_set)) return false;
    }
    return true;
  }

  template <bool kEven>
  [[gnu::always_inline]] bool decode_sample(const Lines& lines, int32_t p, int gradient_set) {
    int32_t* c = lines.current;
    const int32_t* above_line = lines.above;
    const int32_t aboveleft = above_line[p];
    const int32_t above = above_line[p + 1];
    const int32_t aboveright = above_line[p + 2];
    int32_t interp, g1, g2;
    if constexpr (kEven) {
      const int32_t twoabove = lines.two_above[p + 1];
      const int32_t dl = std::abs(aboveleft - above);
      const int32_t dr = std::abs(above - aboveright);
      const int32_t dt = std::abs(above - twoabove);
      // Selects, not branches: the choice follows the noise of the picture.
      const bool right_smooth = (dr < dl) & (dt < dl);
      const bool left_smooth = (dl < dr) & (dt < dr);
      // The neighbour that differs most from above is left out in favour of twoabove. With
      // aboveleft 100, above 200, aboveright 210 and twoabove 190, the left one is dropped and
      // interp is (210 + 190 + 400) >> 2 = 200.
      const int32_t near = right_smooth ? aboveright : aboveleft;
      const int32_t far = right_smooth | left_smooth ? twoabove : aboveright;
      interp = (near + far + 2 * above) >> 2;
      g1 = above - twoabove;
      g2 = aboveleft - above;
    } else {
      const int32_t left = c[p];
      const int32_t right = c[p + 2];
      const bool outside =
          (above < std::min(aboveleft, aboveright)) | (above > std::max(aboveleft, aboveright));
      // Used when above is a peak or dip among its neighbours, so that the detail carries down.
      // With above 140 between 100 and 110, left 104 and right 112, edge is 124 where middle would
      // be 108.
      const int32_t edge = (2 * above + left + right) >> 2;
      const int32_t middle = (left + right) >> 1;
      interp = outside ? edge : middle;
      g1 = above - aboveleft;
      g2 = aboveleft - left;
    }
    // The mask repeats every four samples. Mask 0x0A codes samples 1 and 3 and leaves 0 and 2 as
    // their prediction, which uses no bits and adapts no pair but still serves later predictions.
    if ((lines.mask >> (p & 3) & 1) == 0) {
      c[p + 1] = interp;
      return true;
    }

    const int32_t a1 = std::abs(g1), a2 = std::abs(g2), sum = a1 + a2;
    const int32_t q = group_.q;
    // Flat surroundings use a finer level than the group's. With q = 3, gradient sums up to 5 take
    // level 0, 6 takes level 1 and 7 takes level 2; a level not below q falls back to the main
    // pairs.
    int32_t lossy = -1;
    if (q == 0) {
      // Lossless: the main pairs throughout.
    } else if (sum < 6) {
      lossy = 0;
    } else if (sum == 6) {
      lossy = std::min(q, 1);
    } else if (sum == 7) {
      lossy = std::min(q, 2);
    }
    constexpr int parity = kEven ? 0 : 1;
    Pair* pair;
    const Level* level;
    int32_t d;
    if (lossy >= 0 && lossy < q) {
      // Gives d from -4 to 4, matching the five pairs. With level 0, g1 = -3 and g2 = 1 make d =
      // -2, which uses pair 2 and flips the sign of the error.
      const int32_t d1 = a1 > lossy ? 3 * sign_of(g1) : 0;
      const int32_t d2 = a2 > lossy ? sign_of(g2) : 0;
      d = d1 + d2;
      pair = &lossy_[lossy][gradient_set][parity][std::abs(d)];
      level = &levels_[lossy];
    } else {
      // Each part runs from -4 to 4, so d lies within -40 to 40 and its size indexes the 41 pairs.
      // At q = 0, gradients 20 and -5 give 9 * 2 - 1 = 17.
      d = 9 * quantise_gradient(g1, group_) + quantise_gradient(g2, group_);
      pair = &main_[gradient_set][parity][std::abs(d)];
      level = &group_;
    }

    // The code: a run of zeros ended by a one, then either the raw value or low bits.
    uint32_t zeros;
    // Refilled only when low: a run longer than the bits held takes the slow loop below.
    if (reader_.count < 32) reader_.refill();
    const uint32_t lead = reader_.buffer == 0 ? 64 : std::countl_zero(reader_.buffer);
    // The ending one must lie within the bits held; otherwise the zeros may run on into bits not
    // yet loaded.
    if (lead < reader_.count && lead <= level->limit) {
      zeros = lead;
      reader_.consume(lead + 1);
    } else {
      zeros = 0;
      for (;;) {
        const uint32_t window = reader_.peek16();
        if (window != 0) {
          const uint32_t run = static_cast<uint32_t>(std::countl_zero(window)) - 16;
          zeros += run;
          reader_.consume(run + 1);
          break;
        }
        zeros += 16;
        reader_.consume(16);
        // Stops a long stretch of zeros as soon as it exceeds the limit.
        if (zeros > level->limit) break;
      }
    }
    if (zeros > level->limit) return fail(Failure::kTooLong);
    uint32_t code;
    if (zeros == level->limit) {
      // A run of exactly limit zeros announces the code itself, stored less one in raw_bits bits.
      code = static_cast<uint32_t>(reader_.fill(level->raw_bits)) + 1;
    } else {
      // The low bits follow the pair's mean error. For a fresh pair of 256 and 1, b is 8, so three
      // zeros, the ending one and low bits of 5 make 3 * 256 + 5 = 773.
      const uint32_t b = split_bits(pair->value1, pair->value2);
      code = (zeros << b) | static_cast<uint32_t>(reader_.fill(b));
    }
    // The overrun test comes after all reads of this sample, so values read past the end of the
    // data are never stored.
    if (code > static_cast<uint32_t>(level->total) || reader_.overrun()) {
      return fail(Failure::kBadCode);
    }
    // Codes 0, 1, 2, 3, 4 stand for errors 0, -1, 1, -2, 2.
    int32_t e = static_cast<int32_t>(code >> 1) ^ -static_cast<int32_t>(code & 1);
    const uint32_t magnitude = static_cast<uint32_t>(std::abs(e));
    pair->value1 = pair->value1 > UINT32_MAX - magnitude ? UINT32_MAX : pair->value1 + magnitude;
    // Halving both at 64 lets recent errors count for more and keeps value2 between 1 and 64,
    // never zero.
    if (pair->value2 == 64) {
      pair->value1 >>= 1;
      pair->value2 = 32;
    }
    pair->value2 += 1;
    // Mirrored gradients share one pair, so the error is turned round for negative d. The pair has
    // already taken its size, which the sign does not change.
    if (d < 0) e = -e;
    const int32_t w = level->q;
    const int32_t step = 2 * w + 1;
    int32_t x = e * step + interp;
    // Errors wrap round the sample range, so half the codes suffice. At 14 bits and q = 0, a
    // prediction of 16380 with e = 10 gives 16390, which wraps to 6.
    if (x < -w) {
      x += level->total * step;
    } else if (x > w + max_) {
      x -= level->total * step;
    }
    // With q above 0, x may still lie up to w outside the range.
    c[p + 1] = x < 0 ? 0 : std::min(x, max_);
    return true;
  }

  bool fail(Failure f) {
    error_ = f;
    return false;
  }

  // Puts the colour lines back into the mosaic. A narrow last stripe is decoded at full line
  // width, but only its own columns are copied.
  void write_group(base::PlaneView<uint16_t> rows) {
    const uint32_t width = stripe_.width;
    for (uint32_t r = 0; r < kRowsPerGroup; ++r) {
      uint16_t* out = rows.row(r) + stripe_.x;
      for (uint32_t col = 0; col < width; ++col) {
        int set, index;
        uint32_t j;
        if (xtrans_) {
          set = kXtrans[r][col % 6];
          index = set == kGreen ? static_cast<int>(r) + 2 : static_cast<int>(r >> 1) + 2;
          // Three columns share two samples of a line: columns 0 to 5 map to 0, 1, 1, 2, 3, 3. Red
          // and blue lines each serve two rows, whose columns fill different samples.
          j = 2 * (col / 3) + (col % 3 != 0 ? 1 : 0);
        } else {
          if ((r + col) % 2 == 0) {
            set = r % 2 == 0 ? kRed : kBlue;
            index = static_cast<int>(r >> 1) + 2;
          } else {
            set = kGreen;
            index = static_cast<int>(r) + 2;
          }
          j = col >> 1;
        }
        out[col] = static_cast<uint16_t>(line(set, index)[j + 1]);
      }
    }
  }

  const FujiStripe& stripe_;
  bool xtrans_;
  uint32_t bits_;
  int32_t max_;
  uint32_t line_width_;
  BitReader reader_;
  std::vector<int32_t> storage_;
  std::array<int32_t*, 18> lines_{};
  std::array<Level, 3> levels_;
  Level group_;
  MainPairs main_{};
  LossyPairs lossy_{};
  Failure error_ = Failure::kNone;
};

}  // namespace

RawResult<FujiCompressedBlock> open_fuji_compressed(base::ByteView block,
                                                    const FujiCompressedParams& params) {
  const FujiCompressedParams& p = params;
  if (p.width > kMaxImageSide || p.height > kMaxImageSide) return too_large("image side");
  if (uint64_t{p.width} * p.height > kMaxImageSamples) return too_large("image samples");
  if (block.size() < kHeaderBytes || block[0] != 0x49 || block[1] != 0x53 || block[2] > 1) {
    return corrupt("Fujifilm compressed header");
  }
  if (block[3] != (p.xtrans ? 0x10 : 0x00)) {
    return unsupported("Fujifilm compressed data of another sensor layout");
  }
  const uint32_t bits = block[4];
  if (bits != 12 && bits != 14 && bits != 16) {
    return unsupported(fmt::format("Fujifilm compressed data of {} bits", bits));
  }
  const uint32_t version = block[2];
  const uint32_t height = be16(block, 5), rounded = be16(block, 7), width = be16(block, 9);
  const uint32_t block_width = be16(block, 11), stripes = block[13];
  const uint32_t line_groups = be16(block, 14);
  // Rounds up, so a partial stripe at the right edge counts as one.
  const uint32_t expected_stripes = (p.width + kFujiStripeWidth - 1) / kFujiStripeWidth;
  if (bits != p.bits || height != p.height || width != p.width || block_width != kFujiStripeWidth ||
      stripes == 0 || stripes != expected_stripes || rounded != stripes * kFujiStripeWidth ||
      p.height % kRowsPerGroup != 0 || line_groups != p.height / kRowsPerGroup) {
    return corrupt("Fujifilm compressed header disagrees with the image");
  }

  // The length table, 4 bytes per stripe after the header, is padded to a multiple of 16: 8
  // stripes end at 48, and 9 end at 64 rather than 52.
  const uint64_t table_end =
      stripes % 4 == 0 ? kHeaderBytes + 4ull * stripes : 16ull * (stripes / 4) + 32;
  const uint64_t q_block = (uint64_t{line_groups} + 15) / 16 * 16;
  // Version 0 stores one quantiser per line group for each stripe, padded to 16 bytes, ahead of
  // all stripe data. Other data starts right after the table.
  uint64_t next = version == 0 ? table_end + stripes * q_block : table_end;

  FujiCompressedBlock out;
  out.params = p;
  out.line_groups = line_groups;
  out.stripes.reserve(stripes);
  for (uint32_t i = 0; i < stripes; ++i) {
    const uint64_t entry = kHeaderBytes + 4ull * i;
    if (!block.contains(entry, 4)) return corrupt("Fujifilm stripe lengths");
    const uint64_t length = uint64_t{be16(block, entry)} << 16 | be16(block, entry + 2);
    // Testing next first keeps the subtraction from wrapping below zero.
    if (next > block.size() || length > block.size() - next) {
      return corrupt("Fujifilm stripe past the end of the data");
    }
    // The full-width minimum holds for a narrow last stripe too, since its lines are coded at full
    // width.
    if (length * 8 < line_groups * kMinBitsPerGroup) {
      return corrupt("Fujifilm stripe shorter than its samples");
    }
    FujiStripe s;
    s.data = base::ByteView(block.data() + next, length);
    if (version == 0) {
      const uint64_t q_at = table_end + i * q_block;
      if (!block.contains(q_at, line_groups)) return corrupt("Fujifilm quantisers");
      s.quantisers = base::ByteView(block.data() + q_at, line_groups);
    }
    s.x = i * kFujiStripeWidth;
    s.width = std::min(kFujiStripeWidth, p.width - s.x);
    out.stripes.push_back(s);
    next += length;
  }
  return out;
}

RawStatus fuji_compressed_decode(const FujiCompressedBlock& block, base::PlaneView<uint16_t> output,
                                 const CancelFlag* cancel) {
  // The stripes' positions and the row groups come from the header, so a plane of another size
  // would be written outside its bounds.
  if (output.width() != block.params.width || output.height() != block.params.height) {
    return corrupt("Fujifilm compressed output size");
  }
  if (is_cancelled(cancel)) return cancelled();
  return parallel_for_each_index(block.stripes.size(), [&](std::size_t i) -> RawStatus {
    StripeDecoder decoder(block, block.stripes[i]);
    return decoder.run(output, block.line_groups, cancel);
  });
}

}  // namespace trevanoke::raw
