/*
 * Codes a picture into one compressed block and records, beside the bits, the samples that
 * decoding gives back. The width is cut into stripes of 768 columns, each with its own encoder, so
 * contexts and pending bits never cross a stripe. Within a stripe, each group of six rows becomes
 * lines of red, green and blue samples, predicted from neighbours already rebuilt. Prediction
 * reads rebuilt values, not the picture's, so a decoder can follow only if the coding order stays
 * as it is. The stripes are coded before the header, because their lengths are stored ahead of
 * them.
 */
#include "trevanoke/raw/tests/makers/fuji_encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace trevanoke::raw::testing {

namespace {

// Packs bits highest first; `acc` holds the `n` (0 to 7) bits of the unfinished byte.
struct Writer {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int n = 0;
  void bit(uint32_t b) {
    acc = acc << 1 | (b & 1);
    if (++n == 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Writes the low `count` bits of `v`; a count of 0 writes nothing.
  void bits(uint32_t v, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) bit(v >> i);
  }
  void flush() {
    while (n != 0) bit(0);
  }
};

struct Params {
  int32_t q, T, R, Z, t1, t2, t3, G;
};

// T counts the quantised errors and R is the bits that hold T - 1. At 14 bits, q = 0 gives T
// 16384, R 14, Z 41, G 256; q = 1 gives T 5462, R 13, Z 42, G 85.
Params params_for(int32_t q, int32_t bits) {
  const int32_t v = (1 << bits) - 1;
  Params p{};
  p.q = q;
  p.T = (v + 2 * q) / (2 * q + 1) + 1;
  int32_t r = 0;
  while ((1 << r) <= p.T - 1 && r < 31) ++r;
  p.R = r;
  // Makes an escape (Z zeros, a one, R bits) exactly 4 * bits long: 41 + 1 + 14 = 56.
  p.Z = 4 * bits - 1 - r;
  p.t1 = 3 * q + 18;
  p.t2 = 5 * q + 67;
  p.t3 = 7 * q + 276;
  p.G = std::max(2, (p.T + 32) >> 6);
  return p;
}

// v1 sums error magnitudes and v2 counts samples; their ratio sets how many low bits a code
// carries.
struct Ctx {
  uint32_t v1, v2;
};

const uint8_t kPattern[6][6] = {{1, 1, 0, 1, 1, 2}, {1, 1, 2, 1, 1, 0}, {2, 0, 1, 0, 2, 1},
                                {1, 1, 2, 1, 1, 0}, {1, 1, 0, 1, 1, 2}, {0, 2, 1, 2, 0, 1}};
// By step and by first or second colour of the step: bit p & 3 set means sample p is coded, clear
// means it is only predicted. 0x0A codes the odd samples alone.
const uint8_t kMask[6][2] = {{0x0A, 0x0F}, {0x0F, 0x0A}, {0x0E, 0x0A},
                             {0x0F, 0x0B}, {0x0B, 0x0F}, {0x0A, 0x0E}};

int sgn(int v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

int level_of(int a, const Params& p) {
  if (a <= p.q) return 0;
  if (a < p.t1) return 1;
  if (a < p.t2) return 2;
  if (a < p.t3) return 3;
  return 4;
}

// Where a line entry goes in the picture (row of the group, stripe column), for each colour set
// (0 red, 1 green, 2 blue), line and sample; -1 where the picture takes none.
struct Map {
  int L;
  std::vector<int> r[3], c[3];  // [set][line * L + j]
  int lines[3] = {5, 8, 5};
};

class Encoder {
 public:
  Encoder(const std::vector<uint16_t>& img, const FujiEncodeOptions& o, uint32_t x0, uint32_t sw,
          std::vector<uint16_t>& recon)
      : img_(img), o_(o), x0_(x0), sw_(sw), recon_(recon) {
    L_ = o.xtrans ? 512 : 384;
    for (int s = 0; s < 3; ++s) {
      // Sample j sits at index j + 1; the entries at both ends are guards, so neighbours can be
      // read without bounds checks.
      sets_[s].assign(nlines_[s], std::vector<int32_t>(L_ + 2, 0));
      tr_[s].assign(nlines_[s] * L_, -1);
      tc_[s].assign(nlines_[s] * L_, -1);
    }
    // The picture's mapping, inverted: row r, column c come from set C, line l, sample j.
    for (int r = 0; r < 6; ++r) {
      for (uint32_t c = 0; c < sw_; ++c) {
        int C, l, j;
        if (o.xtrans) {
          C = kPattern[r][c % 6];
          l = C == 1 ? r + 2 : (r >> 1) + 2;
          // Three columns share two samples: columns 0 to 5 give j = 0, 1, 1, 2, 3, 3. Columns
          // with equal j differ in colour, so they do not collide.
          j = static_cast<int>(2 * (c / 3) + (c % 3 != 0));
        } else if ((r + c) % 2 == 0) {
          C = r % 2 == 0 ? 0 : 2;
          l = (r >> 1) + 2;
          j = static_cast<int>(c >> 1);
        } else {
          C = 1;
          l = r + 2;
          j = static_cast<int>(c >> 1);
        }
        tr_[C][l * L_ + j] = r;
        tc_[C][l * L_ + j] = static_cast<int>(c);
      }
    }
    for (int lv = 0; lv < 3; ++lv) {
      // These contexts are set up once per stripe and live on when the group's quantiser changes,
      // unlike `main_`.
      lp_[lv] = params_for(lv, static_cast<int32_t>(o.bits));
      for (auto& a : lossy_[lv])
        for (auto& b : a)
          for (auto& x : b) x = {static_cast<uint32_t>(lp_[lv].G), 1};
    }
  }

  std::vector<uint8_t> run(const std::vector<uint8_t>& qs) {
    const int groups = static_cast<int>(o_.height / 6);
    int prev = -1;
    for (int g = 0; g < groups; ++g) {
      const int q = g < static_cast<int>(qs.size()) ? qs[g] : 0;
      if (q != prev || g == 0) {
        gp_ = params_for(q, static_cast<int32_t>(o_.bits));
        for (auto& a : main_)
          for (auto& b : a)
            for (auto& x : b) x = {static_cast<uint32_t>(gp_.G), 1};
        prev = q;
      }
      for (int s = 0; s < 3; ++s) {
        std::swap(sets_[s][0], sets_[s][nlines_[s] - 2]);
        std::swap(sets_[s][1], sets_[s][nlines_[s] - 1]);
      }
      // Lines handed out in order: red 2, 3, 4; green 2..7; blue 2, 3, 4.
      int next[3] = {2, 2, 2};
      for (int s = 0; s < 6; ++s) {
        const int ca = s % 2 == 0 ? 0 : 1, cb = s % 2 == 0 ? 1 : 2;
        const int la = next[ca]++;
        const int lb = next[cb]++;
        for (auto [C, l] : {std::pair{ca, la}, std::pair{cb, lb}}) {
          // The guards copy the end samples of the line above, which is complete by now because
          // the two lines of a step differ in colour.
          sets_[C][l][0] = sets_[C][l - 1][1];
          sets_[C][l][L_ + 1] = sets_[C][l - 1][L_];
        }
        for (int k = 0;; ++k) {
          // Odd samples trail the even ones: sample 1 follows sample 8. An odd sample needs its
          // right neighbour rebuilt, and the order also fixes the bit stream and the shared
          // contexts.
          const bool ev = 2 * k < L_, od = k >= 4 && 2 * k - 7 < L_;
          if (!(2 * k < L_ || 2 * k - 7 < L_)) break;
          if (ev) {
            put(s, ca, la, 2 * k, 0, g);
            put(s, cb, lb, 2 * k, 1, g);
          }
          if (od) {
            put(s, ca, la, 2 * k - 7, 0, g);
            put(s, cb, lb, 2 * k - 7, 1, g);
          }
        }
      }
      // The reconstruction as the picture takes it.
      for (int C = 0; C < 3; ++C) {
        for (int l = 2; l < nlines_[C]; ++l) {
          for (int j = 0; j < L_; ++j) {
            const int r = tr_[C][l * L_ + j];
            if (r < 0) continue;
            const uint64_t y = static_cast<uint64_t>(g) * 6 + r;
            recon_[y * o_.width + x0_ + tc_[C][l * L_ + j]] =
                static_cast<uint16_t>(sets_[C][l][j + 1]);
          }
        }
      }
    }
    w_.flush();
    return w_.out;
  }

 private:
  void put(int step, int C, int l, int p, int ab, int g) {
    auto& cur = sets_[C][l];
    const auto& up = sets_[C][l - 1];
    const int al = up[p], a = up[p + 1], ar = up[p + 2];
    int I, g1, g2;
    if (p % 2 == 0) {
      const int tt = sets_[C][l - 2][p + 1];
      const int dl = std::abs(al - a), dr = std::abs(a - ar), dt = std::abs(a - tt);
      // The neighbour that differs most from `a` is left out. With al 100, a 110, ar 112, tt 111,
      // the left one goes: (112 + 111 + 220) >> 2 = 110.
      if (dr < dl && dt < dl)
        I = (ar + tt + 2 * a) >> 2;
      else if (dl < dr && dt < dr)
        I = (al + tt + 2 * a) >> 2;
      else
        I = (ar + al + 2 * a) >> 2;
      g1 = a - tt;
      g2 = al - a;
    } else {
      const int lf = cur[p], rt = cur[p + 2];
      if (a < std::min(al, ar) || a > std::max(al, ar))
        I = (2 * a + lf + rt) >> 2;
      else
        I = (lf + rt) >> 1;
      g1 = a - al;
      g2 = al - lf;
    }
    if (o_.xtrans && ((kMask[step][ab] >> (p & 3)) & 1) == 0) {
      // No bits and no context update, but the prediction is stored because later samples read it.
      cur[p + 1] = I;
      return;
    }
    const int a1 = std::abs(g1), a2 = std::abs(g2), sum = a1 + a2;
    const int q = gp_.q;
    int lam = -1;
    if (sum < 6)
      lam = 0;
    else if (sum == 6)
      lam = std::min(q, 1);
    else if (sum == 7)
      lam = std::min(q, 2);
    Ctx* ctx;
    const Params* P;
    int d;
    const int par = p % 2;
    // Flat surroundings use a finer quantiser than the group's. With q = 0 this branch is never
    // taken; with q = 1 only sums below 6 take it.
    if (lam >= 0 && lam < q) {
      d = (a1 > lam ? 3 * sgn(g1) : 0) + (a2 > lam ? sgn(g2) : 0);
      ctx = &lossy_[lam][step % 3][par][std::abs(d)];
      P = &lp_[lam];
    } else {
      // Two levels of 0 to 4 give d from -40 to 40; the sign is folded away, hence 41 contexts.
      d = 9 * sgn(g1) * level_of(a1, gp_) + sgn(g2) * level_of(a2, gp_);
      ctx = &main_[step % 3][par][std::abs(d)];
      P = &gp_;
    }
    const int v = (1 << o_.bits) - 1;
    const int st = 2 * P->q + 1;
    auto rebuild = [&](int e) {
      // Errors wrap around T * st. At 14 bits, q = 0, I = 16000 and e = 484 give 16484, which
      // wraps to 100.
      int x = e * st + I;
      if (x < -P->q)
        x += P->T * st;
      else if (x > P->q + v)
        x -= P->T * st;
      return x < 0 ? 0 : std::min(x, v);
    };
    auto zig = [](int e) { return e >= 0 ? 2 * e : -2 * e - 1; };
    // The target: this sample of the picture, or the prediction where the picture takes none.
    int e = 0;
    // Columns past a narrow last stripe have no target; they are still coded, with error 0.
    const int r = tr_[C][l * L_ + p];
    if (r >= 0) {
      const uint64_t y = static_cast<uint64_t>(g) * 6 + r;
      const int t = img_[y * o_.width + x0_ + tc_[C][l * L_ + p]];
      const int diff = t - I;
      const int base = diff >= 0 ? (diff + P->q) / st : -((-diff + P->q) / st);
      int best = 1 << 30;
      // A wrapped error may be the only one short enough: from 16000 to 100, base -15900 is
      // refused and base + T = 484 fits. On a tie the earlier candidate stays.
      for (int cand : {base, base - P->T, base + P->T, base - 1, base + 1}) {
        if (zig(cand) > P->T) continue;
        const int err = std::abs(rebuild(cand) - t);
        if (err < best) {
          best = err;
          e = cand;
        }
      }
    }
    // Must mirror the folding of d: contexts of opposite sign share statistics only if the error
    // flips too.
    const int stored = d < 0 ? -e : e;
    const uint32_t code = static_cast<uint32_t>(zig(stored));
    uint32_t b = 0;
    while (b < 31 && (static_cast<uint64_t>(ctx->v2) << b) < ctx->v1) ++b;
    const uint32_t z = code >> b;
    // Code 9 with b = 2 has z = 2 and is written 001, then 01.
    if (z < static_cast<uint32_t>(P->Z)) {
      for (uint32_t i = 0; i < z; ++i) w_.bit(0);
      w_.bit(1);
      w_.bits(code, b);
    } else {
      for (int i = 0; i < P->Z; ++i) w_.bit(0);
      w_.bit(1);
      // Storing code - 1 lets the largest code fit: error 8192 at 14 bits is code 16384, written
      // as 16383 in 14 bits.
      w_.bits(code - 1, static_cast<uint32_t>(P->R));
    }
    const uint32_t mag = static_cast<uint32_t>(std::abs(stored));
    ctx->v1 = ctx->v1 > 0xFFFFFFFFu - mag ? 0xFFFFFFFFu : ctx->v1 + mag;
    // Halving both keeps the ratio while recent samples gain weight; v2 stays between 1 and 64.
    if (ctx->v2 == 64) {
      ctx->v1 >>= 1;
      ctx->v2 = 32;
    }
    ctx->v2 += 1;
    cur[p + 1] = rebuild(e);
  }

  const std::vector<uint16_t>& img_;
  const FujiEncodeOptions& o_;
  uint32_t x0_, sw_;
  std::vector<uint16_t>& recon_;
  int L_ = 0;
  int nlines_[3] = {5, 8, 5};
  std::vector<std::vector<int32_t>> sets_[3];
  std::vector<int> tr_[3], tc_[3];
  Params gp_{}, lp_[3]{};
  Ctx main_[3][2][41]{};
  Ctx lossy_[3][3][2][5]{};
  Writer w_;
};

// Keeps only the low 16 bits, so 32-bit lengths are passed as two halves.
void be16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

FujiEncoded fuji_encode(const std::vector<uint16_t>& samples, const FujiEncodeOptions& o) {
  FujiEncoded r;
  r.reconstruction.assign(uint64_t{o.width} * o.height, 0);
  const uint32_t stripes = (o.width + 767) / 768;
  const uint32_t groups = o.height / 6;
  std::vector<uint8_t> qs(groups, 0);
  // Version 1 has no place for quantisers, so any given are ignored and 0 is used.
  if (o.version == 0 && !o.group_quantisers.empty()) {
    for (uint32_t g = 0; g < groups; ++g) qs[g] = o.group_quantisers[g % o.group_quantisers.size()];
  }
  std::vector<std::vector<uint8_t>> coded;
  for (uint32_t i = 0; i < stripes; ++i) {
    const uint32_t x0 = i * 768, sw = std::min(768u, o.width - x0);
    Encoder enc(samples, o, x0, sw, r.reconstruction);
    std::vector<uint8_t> data = enc.run(qs);
    // One bit per sample: 576 bytes for each group.
    const std::size_t min_bytes = std::size_t{groups} * 768 * 6 / 8;
    if (data.size() < min_bytes) data.resize(min_bytes, 0);
    // This must come before the table is written, since the stored lengths include these 8 bytes.
    data.resize(data.size() + 8, 0);
    coded.push_back(std::move(data));
  }
  auto& b = r.block;
  b = {0x49, 0x53, o.version, static_cast<uint8_t>(o.xtrans ? 0x10 : 0),
       static_cast<uint8_t>(o.bits)};
  be16(b, o.height);
  be16(b, stripes * 768);
  be16(b, o.width);
  be16(b, 768);
  b.push_back(static_cast<uint8_t>(stripes));
  be16(b, groups);
  for (const auto& c : coded) {
    be16(b, static_cast<uint32_t>(c.size() >> 16));
    be16(b, static_cast<uint32_t>(c.size() & 0xFFFF));
  }
  // Pads the table to a multiple of 16 bytes: 2 stripes end at 32, 4 also at 32, 5 at 48.
  const std::size_t table_end = stripes % 4 == 0 ? 16 + 4 * stripes : 16 * (stripes / 4) + 32;
  b.resize(table_end, 0);
  if (o.version == 0) {
    // Each stripe gets its own copy of the same list, padded to 16 bytes: 6 groups take 16.
    const std::size_t qb = (groups + 15) / 16 * 16;
    for (uint32_t i = 0; i < stripes; ++i) {
      std::vector<uint8_t> block(qb, 0);
      std::copy(qs.begin(), qs.end(), block.begin());
      b.insert(b.end(), block.begin(), block.end());
    }
  }
  for (const auto& c : coded) b.insert(b.end(), c.begin(), c.end());
  return r;
}

}  // namespace trevanoke::raw::testing
