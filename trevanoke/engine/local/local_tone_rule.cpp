/*
 * Builds a LocalToneRule from a plane of log2 values and its base plane, and evaluates the small
 * neural networks behind it. local_tone_rule sorts the samples, gathers percentiles, means and
 * detail medians, then runs two network ensembles at 48 base levels and 48 pixel levels.
 * rule_pixel_curve later takes one column of the pixel results and limits how fast it may fall.
 * LocalToneRule::pairs derives, once per rule, the numbers Pair::at combines for a shadows and a
 * highlights amount. base_sorted, detail_fine and detail_coarse share one pixel order, and
 * window_medians depends on it.
 */
#include "trevanoke/engine/local/local_tone_rule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/local_tone_filters.h"

namespace trevanoke::engine::local_tone_rule {
namespace {

// One flat table: 60 (mean, scale) pairs for the network inputs, then the four blocks that
// set_block slices out. The position of a number is its only label, so the table and the sizes
// below must change together.
constexpr float kNetworks[] = {
#include "trevanoke/engine/local/local_tone_rule_networks.inc"
};
// 28 features at the point itself, 28 at the floored point, and 4 values that close the vector
// (max, median, mean and the floored level).
constexpr std::size_t kInputs = 60;
// A block holds 4 members of two 64-wide hidden layers and 2 outputs. With 28 inputs a member
// takes 64 + 64 + 2 biases and 64 * 28 + 64 * 64 + 2 * 64 weights, 6146 in all, and 4 * 6146 =
// 24584.
constexpr std::size_t kSetA = 24584;
// The same shape with 32 inputs: 6402 numbers a member, 25608 for four.
constexpr std::size_t kSetB = 25608;
// 120 + 49168 + 51216 = 100504 numbers. A table of another length would shift the later blocks and
// still read as plausible weights, so the build stops here instead.
static_assert(std::size(kNetworks) == 2 * kInputs + 2 * kSetA + 2 * kSetB);

// Normalisation of the pair inputs: per rule, the means then the scales of the 14 inputs.
constexpr std::array<std::array<std::array<float, 14>, 2>, 4> kPairNorm = {{
    {{{0.3640102f, 0.34027043f, 1.6626387f, 1.2366334f, 0.9179732f, 1.2276216f, -0.77764744f,
       -4.659524f, -4.6909084f, -8.137139f, 3.8818767f, 3.4776149f, 3.649483f, 0.79304284f},
      {0.15536864f, 0.19356157f, 0.86035573f, 0.6985926f, 0.8817526f, 1.0056076f, 1.3669723f,
       1.6276339f, 1.464063f, 1.743345f, 1.9898812f, 1.2286558f, 1.4176302f, 0.5295057f}}},
    {{{0.37464982f, 0.33741364f, 1.9177521f, 1.4490024f, 0.8305811f, 1.2721726f, -0.77764744f,
       -4.659524f, -4.6909084f, -8.137139f, 3.8818767f, 3.4776149f, 3.649483f, 0.79304284f},
      {0.15692328f, 0.20398974f, 1.1108085f, 1.1253647f, 0.80334747f, 1.087641f, 1.3669723f,
       1.6276339f, 1.464063f, 1.743345f, 1.9898812f, 1.2286558f, 1.4176302f, 0.5295057f}}},
    {{{0.3640102f, 0.33741364f, 1.6626387f, 1.4490024f, 0.9179732f, 1.2721726f, -0.77764744f,
       -4.659524f, -4.6909084f, -8.137139f, 3.8818767f, 3.4776149f, 3.649483f, 0.79304284f},
      {0.15536864f, 0.20398974f, 0.86035573f, 1.1253647f, 0.8817526f, 1.087641f, 1.3669723f,
       1.6276339f, 1.464063f, 1.743345f, 1.9898812f, 1.2286558f, 1.4176302f, 0.5295057f}}},
    {{{0.37464982f, 0.34027043f, 1.9177521f, 1.2366334f, 0.8305811f, 1.2276216f, -0.77764744f,
       -4.659524f, -4.6909084f, -8.137139f, 3.8818767f, 3.4776149f, 3.649483f, 0.79304284f},
      {0.15692328f, 0.19356157f, 1.1108085f, 0.6985926f, 0.80334747f, 1.0056076f, 1.3669723f,
       1.6276339f, 1.464063f, 1.743345f, 1.9898812f, 1.2286558f, 1.4176302f, 0.5295057f}}},
}};
// Per rule, the fraction_S, fraction_H and shift outputs: c0, then the weights of z0..z13.
constexpr std::array<std::array<std::array<float, 15>, 3>, 4> kPairCoef = {{
    {{
        {0.05474977f, 0.008799835f, 0.051747087f, 0.050307855f, 0.00447273f, -0.008368936f,
         -0.0011471245f, 0.010405416f, -0.0003903002f, -0.019549752f, 0.010246024f, 0.007467371f,
         -0.015055168f, -0.029806668f, -0.022105206f},
        {0.1340678f, 0.06789414f, 0.040023018f, 0.025111593f, -0.016232608f, -0.0019419922f,
         -0.012222443f, 0.02277752f, 0.011074112f, -0.0003377264f, -0.0017690507f, 0.0065891556f,
         0.017180294f, -0.05513919f, 0.026711896f},
        {0.16430554f, 0.022904567f, 0.052734345f, 0.031225359f, 0.021925116f, -0.038186964f,
         -0.025170604f, 0.0047230823f, -0.014211177f, -0.027160978f, -0.021764232f, 0.014868685f,
         0.012055427f, -0.06836063f, -0.021007307f},
    }},
    {{
        {0.04738693f, 0.019210408f, 0.057677854f, 0.034992184f, 0.04737792f, -0.02267109f,
         0.014546325f, 0.018048694f, 0.009008946f, -0.023093393f, 0.01559655f, 0.0050298474f,
         -0.010195616f, -0.031034164f, -0.024765195f},
        {0.065042436f, 0.06968016f, 0.030297605f, 0.03221209f, -0.00026659988f, 0.0022546472f,
         -0.013267285f, 0.010212811f, 0.024835045f, 0.0017133655f, 0.014655014f, -0.013298147f,
         0.012105601f, -0.013190849f, -0.006340234f},
        {-0.26966667f, -0.026396142f, -0.0541142f, -0.04467743f, -0.06551844f, 0.045457963f,
         0.024008019f, -0.012229701f, 0.02122155f, 0.044092175f, 0.033715107f, -0.025759617f,
         -0.01972574f, 0.06882177f, 0.02766112f},
    }},
    {{
        {0.1642319f, 0.025767002f, 0.0057632322f, -0.004019463f, 0.046406984f, 0.0135521535f,
         0.0022896482f, 0.0013229157f, 0.004566606f, -0.0033028151f, 0.0006061042f, -0.0028264876f,
         0.0051895045f, -0.024648212f, -0.010709842f},
        {0.14251257f, 0.00062087143f, 0.027388927f, 0.008493816f, -0.004244751f, -0.00349369f,
         0.012972086f, -0.00022366171f, -0.0021188678f, 0.006709011f, -0.0063920463f, 0.0015794922f,
         0.0062627797f, -0.015176775f, 0.010370081f},
        {-0.029088963f, 0.01387926f, -0.009893529f, -0.012367514f, 0.019586852f, 0.0059857387f,
         -0.003505341f, -0.0045431433f, -0.0018900007f, -0.008117286f, 0.005640008f, -0.0015750297f,
         -0.010506367f, 0.0032657885f, 0.007137424f},
    }},
    {{
        {0.17459023f, 0.02700746f, 0.00238038f, -0.008589484f, 0.015486401f, 0.020583224f,
         -0.0019105223f, -0.00049482775f, -0.00033752367f, 0.002966408f, -0.0039407345f,
         -6.384844e-05f, 0.0051443987f, -0.012960035f, -0.009720096f},
        {0.14731874f, -0.0049175583f, 0.025770012f, 0.011034641f, -0.013072103f, -0.0067383843f,
         0.012928631f, 0.0009265951f, 0.0034165347f, -0.001622111f, -0.0012013689f, -0.0021580376f,
         0.006230605f, -0.016309472f, 0.009926546f},
        {0.09330914f, -0.010790111f, 0.012237919f, 0.028510168f, -0.008111868f, -0.0075346893f,
         0.009027733f, 0.008656993f, 6.066856e-06f, -0.002104069f, -0.007935473f, 0.00594206f,
         0.011267713f, 0.0009789676f, 0.015145257f},
    }},
}};

constexpr std::array<float, 8> kPercentiles = {0.001f, 0.01f, 0.1f, 0.25f,
                                               0.5f,   0.75f, 0.9f, 0.99f};
// Indices into q, in the order of kPercentiles; reordering one without the other would silently
// swap percentiles.
enum : std::size_t { kQ001, kQ01, kQ10, kQ25, kQ50, kQ75, kQ90, kQ99 };

// Maps a float to a signed integer that sorts as the float does. For a negative number the shifts
// give the mask 0x7FFFFFFF, which flips the magnitude bits so that larger magnitudes come first;
// for others the mask is 0. Thus -0.0 becomes -1 and +0.0 becomes 0, two distinct neighbouring
// keys.
std::int32_t total_key(float f) {
  const auto b = std::bit_cast<std::int32_t>(f);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

namespace {

// A float's place in IEEE total order as an unsigned number, and back.
std::uint32_t total_order_bits(float f) {
  // Flipping the sign bit moves the signed order onto unsigned numbers, which the bucket passes
  // need: -0.0 gives 0x7FFFFFFF and +0.0 gives 0x80000000.
  return static_cast<std::uint32_t>(total_key(f)) ^ 0x80000000u;
}
// The mask depends only on the sign bit, which the first mapping leaves alone, so applying the
// same flip again restores the exact bits, NaN payloads included.
float from_total_order_bits(std::uint32_t k) {
  const auto t = static_cast<std::int32_t>(k ^ 0x80000000u);
  return std::bit_cast<float>(t ^
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(t >> 31) >> 1));
}

// Sorts `items` ascending by key(item), items of one key kept in their order: three passes of
// eleven bits of the keys, from the lowest.
template <class T, class Key>
void sort_by_bits(std::vector<T>& items, const Key& key) {
  std::vector<T> other(items.size());
  std::array<std::size_t, 2048> start;
  // The last pass has only ten bits left to read. Going from the low bits up works because each
  // pass is stable: items equal in the higher bits keep the order the lower bits gave them.
  for (const int shift : {0, 11, 22}) {
    start.fill(0);
    for (const T& v : items) ++start[(key(v) >> shift) & 0x7FFu];
    std::size_t sum = 0;
    // Turns counts into the first slot of each bucket: counts 2, 0, 3 become 0, 2, 2. The scatter
    // below then advances a bucket's slot with each item it places.
    for (std::size_t& s : start) sum += std::exchange(s, sum);
    for (const T& v : items) other[start[(key(v) >> shift) & 0x7FFu]++] = v;
    items.swap(other);
  }
}

}  // namespace

// a times the logistic function of a. For a large negative finite a the exponential overflows to
// infinity and the quotient is -0, so no NaN arises there.
float silu(float a) {
  return a / (std::exp(-a) + 1.0f);
}

// The statistics a point's features read.
struct Stats {
  std::span<const float> s;  // smooth_sorted
  float n = 1.0f;
  float max = 0, mean = 0, lme = 0, hi1 = 0, hi2 = 0, rms = 0, rms_hl = 0;
  std::array<float, 8> q{};

  // The fraction of the smoothed samples in (x + a, x + b]. The lower end is open and the upper
  // one closed, so neighbouring ranges such as (0, 1] and (1, 2] count no sample twice.
  float share(float x, float a, float b) const {
    return static_cast<float>(count_at_or_below(s, x + b)) / n -
           static_cast<float>(count_at_or_below(s, x + a)) / n;
  }
};

// The order of the 28 values is fixed by the normalisation pairs and the network weights. Only
// entries 1 and 9 depend on `floor`, which local_tone_rule uses to patch a copy rather than
// recompute it. The two rms entries are capped, the second also scaled to end at 1.
std::array<float, 28> features(const Stats& st, float x, float floor, float m_fine,
                               float m_coarse) {
  return {st.max - x,
          x - floor,
          st.mean - x,
          st.q[kQ50] - x,
          st.q[kQ75] - x,
          st.q[kQ90] - x,
          st.q[kQ25] - x,
          st.q[kQ10] - x,
          static_cast<float>(count_at_or_below(st.s, x)) / st.n,
          st.max - floor,
          st.share(x, 0, 1),
          st.share(x, 1, 2),
          st.share(x, 2, 3),
          st.share(x, 3, 5),
          st.share(x, -1, 0),
          st.share(x, -2, -1),
          st.share(x, -3, -2),
          st.share(x, -5, -3),
          std::min(st.rms, 0.6f),
          std::min(st.rms_hl, 0.05f) / 0.05f,
          m_fine,
          m_coarse,
          st.hi1,
          st.hi2,
          st.lme - x,
          st.q[kQ99] - x,
          x - st.q[kQ01],
          st.lme - st.mean};
}

struct Medians {
  float fine = 0, coarse = 0;
};

// Median fine and coarse detail of the pixels whose base level lies in [x - 0.5, x + 0.5], each
// capped at 1. Because the detail arrays follow base_sorted, the two counts bound the same pixels
// in all three. Fewer than 50 pixels fall back to the medians of the whole plane.
Medians window_medians(const LocalToneRule& r, float x) {
  const std::size_t e = count_below(r.base_sorted, x - 0.5f);
  const std::size_t a = count_at_or_below(r.base_sorted, x + 0.5f);
  // The first test keeps the unsigned difference from wrapping when a is not above e; for a NaN
  // level both counts are 0 and the fallback applies.
  if (a > e && a - e > 49) {
    const std::span<const float> fine(r.detail_fine.data() + e, a - e);
    const std::span<const float> coarse(r.detail_coarse.data() + e, a - e);
    return {std::min(slice_median(fine), 1.0f), std::min(slice_median(coarse), 1.0f)};
  }
  return {std::min(r.med_fine, 1.0f), std::min(r.med_coarse, 1.0f)};
}

// `which` runs from 0 to 3. Block 2, for example, starts at 120 + 2 * 24584 = 49288.
std::span<const float> set_block(std::size_t which) {
  // Blocks in the order A_base, A_pixel, B_base, B_pixel after the normalisation pairs.
  std::size_t offset = 2 * kInputs;
  const std::array<std::size_t, 4> sizes = {kSetA, kSetA, kSetB, kSetB};
  for (std::size_t i = 0; i < which; ++i) offset += sizes[i];
  return {kNetworks + offset, sizes[which]};
}

}  // namespace

std::span<const float> rule_networks() {
  return {kNetworks, std::size(kNetworks)};
}

void sort_total(std::vector<float>& values) {
  // Values of one key are the same bits: any sort by the keys gives the same array.
  sort_by_bits(values, total_order_bits);
}

// `sorted` must be ascending. Without the NaN test, upper_bound would find no element above v and
// return the full size; a NaN level counts nothing instead.
std::size_t count_at_or_below(std::span<const float> sorted, float v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), v) -
                                  sorted.begin());
}

std::size_t count_below(std::span<const float> sorted, float v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), v) -
                                  sorted.begin());
}

namespace {

// The key of 0-based rank `rank` among `keys` in ascending order, narrowed on their bits from
// the top, eleven at a time (a bucket count each pass): the same key an ordering of the values
// puts there, in a few passes over them rather than a partitioning search.
std::uint32_t key_of_rank(std::vector<std::uint32_t> keys, std::size_t rank) {
  // Bits 21 to 31, then 10 to 20, then the last ten, hence the narrower mask for shift 0.
  constexpr std::array<int, 3> kShifts = {21, 10, 0};
  std::array<std::uint32_t, 2048> count;
  for (const int shift : kShifts) {
    const std::uint32_t mask = shift == 0 ? 0x3FFu : 0x7FFu;
    count.fill(0);
    for (const std::uint32_t k : keys) ++count[(k >> shift) & mask];
    // Walks to the bucket holding the rank and makes the rank relative to it: with counts 3, 2 and
    // rank 4, it moves to bucket 1 with rank 1, the second key there.
    std::uint32_t bucket = 0;
    while (rank >= count[bucket]) rank -= count[bucket++];
    // The keys left share every bit above `shift`, and now those of the bucket.
    std::erase_if(keys, [&](std::uint32_t k) { return ((k >> shift) & mask) != bucket; });
    // After the pass at shift 0 the keys left agree in every bit, so any of them is the answer.
    if (keys.size() == 1 || shift == 0) return keys.front();
  }
  return keys.front();
}

}  // namespace

// An odd count gives the middle value, an even count the mean of the two middle ones, and an empty
// span gives 0. The input is not reordered, so slices of the shared detail arrays can be read by
// several tasks at once.
float slice_median(std::span<const float> values) {
  const std::size_t m = values.size();
  if (m == 0) return 0.0f;
  std::vector<std::uint32_t> keys(m);
  for (std::size_t i = 0; i < m; ++i) keys[i] = total_order_bits(values[i]);
  const std::uint32_t upper = key_of_rank(std::move(keys), m / 2);
  if (m % 2 == 1) return from_total_order_bits(upper);
  // The value of rank m / 2 - 1: the upper one when it has that rank too, else the greatest
  // below it.
  std::size_t below = 0;
  // For 1, 2, 3, 4 the upper value is 3 with two keys below it, so the lower is 2 and the median
  // 2.5. For 1, 3, 3, 5 only one key lies below 3, fewer than m / 2 = 2, so the lower value is 3
  // as well.
  std::uint32_t greatest_below = 0;
  for (const float v : values) {
    const std::uint32_t k = total_order_bits(v);
    if (k < upper) {
      ++below;
      greatest_below = std::max(greatest_below, k);
    }
  }
  const std::uint32_t lower = below < m / 2 ? upper : greatest_below;
  return (from_total_order_bits(upper) + from_total_order_bits(lower)) * 0.5f;
}

// Replaces y in place so that y + base never decreases, up to rounding, staying as near as
// possible in the least squares sense. It pools adjacent blocks: every block keeps its sum and
// count, and each entry ends at its block's mean less its own base.
void monotone_fit_about(std::array<float, 48>& y, const std::array<float, 48>& base) {
  std::array<float, 48> sum{};
  std::array<int, 48> count{};
  std::size_t blocks = 0;
  for (std::size_t k = 0; k < 48; ++k) {
    sum[blocks] = y[k] + base[k];
    count[blocks] = 1;
    ++blocks;
    // A merge lowers the mean of the block on the left, which may then fall below the one before
    // it, so the test repeats backwards. Sums 1, 3, 2 become blocks 1 and (3, 2) with mean 2.5,
    // giving 1, 2.5, 2.5. Equal means stay apart, which gives the same result.
    while (blocks >= 2 && sum[blocks - 2] / static_cast<float>(count[blocks - 2]) >
                              sum[blocks - 1] / static_cast<float>(count[blocks - 1])) {
      sum[blocks - 2] = sum[blocks - 1] + sum[blocks - 2];
      count[blocks - 2] += count[blocks - 1];
      --blocks;
    }
  }
  std::size_t k = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const float mean = sum[b] / static_cast<float>(count[b]);
    for (int i = 0; i < count[b]; ++i, ++k) y[k] = mean - base[k];
  }
}

// With a base rising by w per step, the fit lets y fall by at most w from one entry to the next.
void monotone_fit(std::array<float, 48>& y, float w) {
  std::array<float, 48> base;
  for (std::size_t k = 0; k < 48; ++k) base[k] = static_cast<float>(k) * w;
  monotone_fit_about(y, base);
}

// Weight for a ratio of two amounts, held to [0, 1] first so that a ratio above 1, or an infinite
// one, counts as 1. The curve differs by whether the amounts have the same sign.
float ramp(float r, bool same) {
  const float x = std::clamp(r, 0.0f, 1.0f);
  if (same) return std::pow(x, PAIR_SAME_POWER);
  return (1.0f - std::exp(-PAIR_OPPOSITE_RATE * x)) / 0.9092821f;
}

// 0 when both amounts are positive, 1 when neither is, 2 for s alone and 3 for h alone. Zero and
// NaN count as not positive.
int rule_for(float s, float h) {
  if (s > 0.0f && h > 0.0f) return 0;
  if (!(s > 0.0f) && !(h > 0.0f)) return 1;
  return s > 0.0f ? 2 : 3;
}

// Each side's fraction is scaled by how large the other amount is next to its own. For s = 0.5 and
// h = 0.25, rule 0 applies: shadows use ramp(0.5), highlights ramp(2), which clamps to ramp(1),
// and the shift is shift[0] * 0.25 * ramp(0.5).
Pair::Combined Pair::at(float s, float h) const {
  const float a = std::min(std::fabs(s), 1.0f);
  const float b = std::min(std::fabs(h), 1.0f);
  const bool same = (s > 0.0f) == (h > 0.0f);
  const auto r = static_cast<std::size_t>(rule_for(s, h));
  Combined c;
  // Targets 0 and 2 belong to shadows and 1 and 3 to highlights, matching the levels at which
  // pairs samples the four curves.
  c.shadows = {fraction[2 * r] * ramp(b / a, same), s > 0.0f ? target[0] : target[2]};
  c.highlights = {fraction[2 * r + 1] * ramp(a / b, same), h > 0.0f ? target[3] : target[1]};
  const float lo = std::min(a, b), hi = std::max(a, b);
  c.shift = shift[r] * lo * ramp(lo / hi, same);
  return c;
}

// Runs every member on the same input and adds their outputs; the caller divides by the member
// count. A member has two hidden layers with silu and a linear output layer. x needs at least n_in
// values and out at least n_out.
void ensemble_sum(std::span<const float> block, int members, int n_in, int n_out,
                  std::span<const float> x, std::span<float> out) {
  const auto m_count = static_cast<std::size_t>(members);
  const auto ni = static_cast<std::size_t>(n_in);
  const auto no = static_cast<std::size_t>(n_out);
  constexpr std::size_t H = 64;
  // The block is grouped by layer, not by member: the biases of all members for layers 1, 2 and 3,
  // then their weights in the same order, one row per output unit.
  const float* b1 = block.data();
  const float* b2 = b1 + m_count * H;
  const float* b3 = b2 + m_count * H;
  const float* w1 = b3 + m_count * no;
  const float* w2 = w1 + m_count * H * ni;
  const float* w3 = w2 + m_count * H * H;
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::size_t m = 0; m < m_count; ++m) {
    std::array<float, H> h1, h2;
    for (std::size_t j = 0; j < H; ++j) {
      float a = b1[m * H + j];
      const float* row = w1 + (m * H + j) * ni;
      for (std::size_t k = 0; k < ni; ++k) a = a + row[k] * x[k];
      h1[j] = silu(a);
    }
    for (std::size_t j = 0; j < H; ++j) {
      float a = b2[m * H + j];
      const float* row = w2 + (m * H + j) * H;
      for (std::size_t k = 0; k < H; ++k) a = a + row[k] * h1[k];
      h2[j] = silu(a);
    }
    for (std::size_t o = 0; o < no; ++o) {
      float a = b3[m * no + o];
      const float* row = w3 + (m * no + o) * H;
      for (std::size_t k = 0; k < H; ++k) a = a + row[k] * h2[k];
      out[o] = out[o] + a;
    }
  }
}

// The first call on a rule with samples fixes the result: later calls return the same Pair
// whatever curves they pass. call_once also makes concurrent first calls wait for the one that
// computes. A rule without samples returns pairs_ as it stands.
const Pair& LocalToneRule::pairs(const std::array<LevelCurve, 4>& curves) const {
  std::call_once(pairs_once_, [&] {
    const std::size_t n = base_sorted.size();
    if (n == 0) return;
    const auto m = static_cast<float>(n - 1);
    const float p1 = base_sorted[std::min(static_cast<std::size_t>(0.01f * m), n - 1)];
    const float p99 = base_sorted[std::min(static_cast<std::size_t>(0.99f * m), n - 1)];
    Pair p;
    std::array<float, 4> reach{};
    for (std::size_t k = 0; k < 4; ++k) {
      p.target[k] = curves[k].at(k == 0 || k == 2 ? p1 : p99);
      // Mean over the base samples of curve / target, each quotient held to [0, 1]. A zero target
      // leaves the reach at 0 and avoids the division.
      if (p.target[k] != 0.0f || std::isnan(p.target[k])) {
        double sum = 0.0;
        for (float b : base_sorted) {
          sum += static_cast<double>(std::clamp(curves[k].at(b) / p.target[k], 0.0f, 1.0f));
        }
        reach[k] = static_cast<float>(sum / static_cast<double>(n));
      }
    }
    for (std::size_t r = 0; r < 4; ++r) {
      const std::size_t cs = kRuleCurves[2 * r], ch = kRuleCurves[2 * r + 1];
      const float ts = std::fabs(p.target[cs]), th = std::fabs(p.target[ch]);
      // This order must match the columns of kPairNorm and kPairCoef. Raising the divisors to at
      // least 0.05 keeps the reciprocals at 20 or below.
      const std::array<float, 14> in = {reach[cs],
                                        reach[ch],
                                        ts,
                                        th,
                                        1.0f / std::max(ts, 0.05f),
                                        1.0f / std::max(th, 0.05f),
                                        max,
                                        q[kQ50],
                                        mean,
                                        q[kQ001],
                                        max - q[kQ50],
                                        q[kQ50] - q[kQ001],
                                        q[kQ90] - q[kQ10],
                                        lme - mean};
      std::array<float, 3> out{};
      for (std::size_t o = 0; o < 3; ++o) {
        float v = kPairCoef[r][o][0];
        for (std::size_t k = 0; k < 14; ++k) {
          // An input more than 4 scales from its mean counts as 4, so an unusual plane cannot push
          // the linear fit arbitrarily far.
          const float z =
              std::clamp((in[k] - kPairNorm[r][0][k]) / kPairNorm[r][1][k], -4.0f, 4.0f);
          v = v + kPairCoef[r][o][k + 1] * z;
        }
        out[o] = v;
      }
      p.fraction[2 * r] = std::clamp(out[0], 0.0f, 1.0f);
      p.fraction[2 * r + 1] = std::clamp(out[1], 0.0f, 1.0f);
      p.shift[r] = std::clamp(out[2], -1.5f, 1.5f);
    }
    pairs_ = p;
  });
  return pairs_;
}

std::unique_ptr<LocalToneRule> local_tone_rule(std::span<const float> logs,
                                               std::span<const float> base, std::size_t w,
                                               std::size_t h, bool flag, float exposure) {
  auto rule = std::make_unique<LocalToneRule>();
  rule->flag = flag;
  rule->exposure = exposure;
  const std::size_t n = w * h;
  // An empty plane or spans that do not match w * h give a rule holding only flag and exposure,
  // with no samples.
  if (n == 0 || logs.size() != n || base.size() != n) return rule;
  LocalToneRule& r = *rule;

  // The order of B, then L_4 sorted, L_2 and L_12.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<float> l2, l12;
  (void)base::parallel_for(3, [&](std::size_t task) {
    if (task == 0) {
      // Pixels of one base level may come in any order: each window holds all or none of them.
      sort_by_bits(order, [&](std::uint32_t i) { return total_order_bits(base[i]); });
    } else if (task == 1) {
      r.smooth_sorted = local_tone::box_mean_flat(logs, w, h, 4);
      sort_total(r.smooth_sorted);
    } else {
      l2 = local_tone::box_mean_flat(logs, w, h, 2);
      l12 = local_tone::box_mean_flat(logs, w, h, 12);
    }
  });
  // The tasks above write separate vectors; the sorted base is gathered only here, where the order
  // is complete.
  r.base_sorted.resize(n);
  for (std::size_t j = 0; j < n; ++j) r.base_sorted[j] = base[order[j]];

  const std::vector<float>& s = r.smooth_sorted;
  const float nf = static_cast<float>(n);
  const auto m = static_cast<float>(n - 1);
  r.max = s[n - 1];
  for (std::size_t i = 0; i < 8; ++i) {
    // Takes the sample at the truncated rank, without interpolation: 10 samples give m = 9, and
    // the 0.25 percentile is s[2], since 2.25 truncates to 2.
    r.q[i] = s[std::min(static_cast<std::size_t>(kPercentiles[i] * m), n - 1)];
  }
  double sum = 0.0, pow_sum = 0.0;
  for (float v : s) {
    sum += static_cast<double>(v);
    pow_sum += std::exp2(static_cast<double>(v));
  }
  r.mean = static_cast<float>(sum / static_cast<double>(n));
  // log2 of the mean of 2^v, which leans towards the bright samples: for 0 and 2 it is log2(2.5),
  // about 1.32, where the plain mean is 1.
  r.lme = static_cast<float>(std::log2(pow_sum / static_cast<double>(n)));
  r.hi1 = 1.0f - static_cast<float>(count_at_or_below(s, r.max - 1.0f)) / nf;
  r.hi2 = 1.0f - static_cast<float>(count_at_or_below(s, r.max - 2.0f)) / nf;

  double sq = 0.0, sq_hl = 0.0;
  std::size_t count_hl = 0;
  // Pixels with a base within 2 of the highest one go into rms_hl. If the highest is NaN, no
  // comparison holds, and rms stands in below.
  const float base_top = r.base_sorted[n - 1] - 2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = logs[i] - l2[i];
    const double d2 = static_cast<double>(d) * static_cast<double>(d);
    sq += d2;
    if (base[i] > base_top) {
      sq_hl += d2;
      ++count_hl;
    }
  }
  r.rms = static_cast<float>(std::sqrt(sq / static_cast<double>(n)));
  r.rms_hl =
      count_hl == 0 ? r.rms : static_cast<float>(std::sqrt(sq_hl / static_cast<double>(count_hl)));

  // Detail is stored in the order of base_sorted, not of the plane, so that a range of base levels
  // is one contiguous slice.
  r.detail_fine.resize(n);
  r.detail_coarse.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t i = order[j];
    r.detail_fine[j] = std::fabs(logs[i] - l2[i]);
    r.detail_coarse[j] = std::fabs(logs[i] - l12[i]);
  }
  r.med_fine = slice_median(r.detail_fine);
  r.med_coarse = slice_median(r.detail_coarse);

  const float q001 = r.q[kQ001];
  const float first = r.base_sorted[0];
  const float last = r.base_sorted[n - 1];
  // NaN sorts to the ends, so both ends are tested before min and max, which could pass it on. The
  // base range gains 1 on either side.
  r.lo_b = (std::isnan(first) ? q001 : std::min(first, q001)) - 1.0f;
  r.hi_b = (std::isnan(last) ? r.max : std::max(last, r.max)) + 1.0f;
  r.lo_p = q001;
  // The 0.001 keeps the cell width positive on a constant plane.
  r.hi_p = std::max(r.max, q001 + 0.001f);
  const float w_b = (r.hi_b - r.lo_b) / 48.0f;
  const float w_p = (r.hi_p - r.lo_p) / 48.0f;

  const float second = r.q[kQ10] - 3.5f;
  // The floor rises to 3.5 below the 10th percentile when that lies above q001: q001 = -12 and a
  // 10th percentile of -6 give t = -9.5. The medians at t are computed once, as every point below
  // t shares them.
  const float t = std::isnan(second) ? q001 : std::max(q001, second);
  const bool floored = q001 < t;
  const Medians at_t = floored ? window_medians(r, t) : Medians{};

  Stats st;
  st.s = s;
  st.n = nf;
  st.max = r.max;
  st.mean = r.mean;
  st.lme = r.lme;
  st.hi1 = r.hi1;
  st.hi2 = r.hi2;
  st.rms = r.rms;
  st.rms_hl = r.rms_hl;
  st.q = r.q;
  const std::span<const float> norm(kNetworks, 2 * kInputs);

  (void)base::parallel_for(96, [&](std::size_t item) {
    // Items 0 to 47 are base levels and 48 to 95 pixel levels. Each writes only its own entry, so
    // no lock is needed.
    const bool pixel = item >= 48;
    const std::size_t k = item % 48;
    // Points sit at cell centres: with lo_b = -9 and hi_b = 3 the width is 0.25, and they run from
    // -8.875 to 2.875.
    const float x = pixel ? (static_cast<float>(k) + 0.5f) * w_p + r.lo_p
                          : (static_cast<float>(k) + 0.5f) * w_b + r.lo_b;
    const Medians here = window_medians(r, x);
    const std::array<float, 28> f1 = features(st, x, q001, here.fine, here.coarse);
    std::array<float, 28> f2 = f1;
    float u = x;
    if (floored) {
      u = std::isnan(x) ? t : std::max(x, t);
      // A point below the floor is evaluated at t itself. One at or above it keeps its features
      // except the two measured from the floor.
      if (u != x) {
        f2 = features(st, u, t, at_t.fine, at_t.coarse);
      } else {
        f2[1] = x - t;
        f2[9] = r.max - t;
      }
    }
    std::array<float, kInputs> z;
    for (std::size_t i = 0; i < 28; ++i) {
      z[i] = f1[i];
      z[28 + i] = f2[i];
    }
    z[56] = r.max;
    z[57] = r.q[kQ50];
    z[58] = r.mean;
    z[59] = u;
    for (std::size_t i = 0; i < kInputs; ++i) z[i] = (z[i] - norm[2 * i]) / norm[2 * i + 1];
    std::array<float, 2> a{}, b{};
    // Set A sees the first 28 inputs; set B sees the floored features and the 4 closing values.
    // The factor 0.25 averages the four members.
    ensemble_sum(set_block(pixel ? 1 : 0), 4, 28, 2, std::span<const float>(z).first(28), a);
    ensemble_sum(set_block(pixel ? 3 : 2), 4, 32, 2, std::span<const float>(z).subspan(28), b);
    std::array<float, 4>& out = pixel ? r.pixel_points[k] : r.base_points[k];
    out = {a[0] * 0.25f, a[1] * 0.25f, b[0] * 0.25f, b[1] * 0.25f};
  });
  return rule;
}

// Takes output column t (0 to 3) as a curve on the pixel range and fits it so that adding it to c
// does not reverse the order of levels where c alone keeps it.
LevelCurve rule_pixel_curve(const LocalToneRule& rule, int t, const LevelCurve& c) {
  const float w = (rule.hi_p - rule.lo_p) / 48.0f;
  LevelCurve out;
  out.lo = rule.lo_p;
  out.hi = rule.hi_p;
  std::array<float, 48> g, allowed{};
  for (std::size_t i = 0; i < 48; ++i) {
    const float x = (static_cast<float>(i) + 0.5f) * w + rule.lo_p;
    out.v[i] = rule.pixel_points[i][static_cast<std::size_t>(t)];
    g[i] = c.at(x);
  }
  for (std::size_t i = 1; i < 48; ++i) {
    // The step of x + c(x) between neighbouring points, held to [0, w], is how far the curve may
    // fall there. With w = 0.25, a fall of 0.1 in c leaves 0.15, a rise leaves 0.25, and a fall of
    // 0.4 leaves 0. A NaN step counts as w.
    float d = (g[i] - g[i - 1]) + w;
    if (std::isnan(d) || d > w) d = w;
    d = std::max(d, 0.0f);
    allowed[i] = allowed[i - 1] + d;
  }
  monotone_fit_about(out.v, allowed);
  return out;
}

}  // namespace trevanoke::engine::local_tone_rule
