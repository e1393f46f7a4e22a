/*
 * Turns working-space pixels into HDR signals and back. Encoding multiplies by the gamut's output
 * matrix, soft-clips each channel and applies the transfer curve; decoding undoes the curve and
 * multiplies by the inverse matrix. The matrices and luminance weights come from one table set,
 * built on first use and only read afterwards. HLG works on the whole pixel because its gain
 * depends on luminance, while PQ treats each channel alone.
 */
#include "trevanoke/colour/hdr_encoding.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::colour {
namespace {

constexpr float kPqM1 = 0.1593017578125f;
constexpr float kPqM2 = 78.84375f;
constexpr float kPqC1 = 0.8359375f;
constexpr float kPqC2 = 18.8515625f;
constexpr float kPqC3 = 18.6875f;
constexpr float kHlgA = 0.17883277f;
constexpr float kHlgB = 0.28466892f;
constexpr float kHlgC = 0.55991073f;

constexpr Matrix3 kRec2020 = {1.7166512f, -0.3556708f, -0.2533663f, -0.6666844f, 1.6164812f,
                              0.0157685f, 0.0176399f,  -0.0427706f, 0.9421031f};
constexpr Matrix3 kDisplayP3 = {2.4934969f, -0.9313836f, -0.4027108f, -0.8294890f, 1.7626641f,
                                0.0236247f, 0.0358458f,  -0.0761724f, 0.9568845f};
constexpr Matrix3 kRec709 = {3.2409699f, -1.5373832f, -0.4986108f, -0.9692436f, 1.8759675f,
                             0.0415551f, 0.0556301f,  -0.2039770f, 1.0569715f};
constexpr Matrix3 kWorkingToXyz = {0.7556032f,  0.11278494f, 0.08208184f, 0.26833797f, 0.71512675f,
                                   0.01653534f, 0.00391004f, -0.0129187f, 1.0978388f};

// Each array is indexed by the numeric value of HdrGamut, so the enumerators must stay 0 to 2 and
// the sizes must grow with them.
struct GamutTables {
  Matrix3 output[3];
  Matrix3 output_inverse[3];
  std::array<float, 3> weights[3];
};

const GamutTables& tables() {
  // A function-local static: the first caller runs the lambda, concurrent callers wait for it, and
  // the references handed out stay valid until the program ends.
  static const GamutTables t = [] {
    GamutTables out{};
    for (int g = 0; g < 3; ++g) {
      const Matrix3& gm = hdr_gamut_matrix(static_cast<HdrGamut>(g));
      // The right-hand factor acts first: working space to XYZ, then XYZ to the output primaries.
      out.output[g] = mat3_mul(gm, kWorkingToXyz);
      out.output_inverse[g] = mat3_inverse(out.output[g]);
      const Matrix3 to_xyz = mat3_inverse(gm);
      // Elements 3 to 5 are the middle row, which yields Y from linear RGB.
      out.weights[g] = {to_xyz[3], to_xyz[4], to_xyz[5]};
    }
    return out;
  }();
  return t;
}

float dot(const std::array<float, 3>& a, const HdrPixel& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

std::string_view hdr_transfer_display_name(HdrTransfer transfer) {
  switch (transfer) {
    case HdrTransfer::kPq:
      return "PQ";
    case HdrTransfer::kHlg:
      return "HLG";
    case HdrTransfer::kLinear:
      return "Linear (32-bit float)";
  }
  return "";
}

std::string_view hdr_gamut_display_name(HdrGamut gamut) {
  switch (gamut) {
    case HdrGamut::kRec2020:
      return "Rec. 2020";
    case HdrGamut::kDisplayP3:
      return "Display P3";
    case HdrGamut::kRec709:
      return "Rec. 709";
  }
  return "";
}

const Matrix3& hdr_gamut_matrix(HdrGamut gamut) {
  switch (gamut) {
    case HdrGamut::kDisplayP3:
      return kDisplayP3;
    case HdrGamut::kRec709:
      return kRec709;
    case HdrGamut::kRec2020:
      break;
  }
  return kRec2020;
}

const Matrix3& hdr_working_to_xyz() {
  return kWorkingToXyz;
}

const Matrix3& hdr_output_matrix(HdrGamut gamut) {
  return tables().output[static_cast<int>(gamut)];
}

const Matrix3& hdr_output_matrix_inverse(HdrGamut gamut) {
  return tables().output_inverse[static_cast<int>(gamut)];
}

const std::array<float, 3>& hdr_luminance_weights(HdrGamut gamut) {
  return tables().weights[static_cast<int>(gamut)];
}

float hdr_soft_clip(float v, float peak) {
  // An infinite value becomes 0 too, not the peak. The negated comparison also catches a NaN peak.
  if (!std::isfinite(v) || v < 0.0f || !(peak > 0.0f)) return 0.0f;
  const float k = 0.97f * peak;
  if (!(v > k)) return v;
  // The curve leaves k with slope 1, so there is no kink. With peak 4, k is 3.88 and an input of 4
  // gives 4 - 0.12 / e, about 3.956.
  return peak - (peak - k) * std::exp(-(v - k) / (peak - k));
}

float pq_encode(float light) {
  // Graphics white, 1.0, becomes 203 / 10000 = 0.0203 of the PQ range; light above 10000 cd/m²
  // saturates at signal 1.
  const float l = std::clamp(light * 203.0f / 10000.0f, 0.0f, 1.0f);
  const float p = std::pow(l, kPqM1);
  return std::pow((kPqC1 + kPqC2 * p) / (1.0f + kPqC3 * p), kPqM2);
}

float pq_decode(float signal) {
  // NaN reads as black, like a signal below the range.
  const float e = std::isnan(signal) ? 0.0f : std::clamp(signal, 0.0f, 1.0f);
  const float p = std::pow(e, 1.0f / kPqM2);
  // Without the max, signals below the one for zero light would raise a negative base to a
  // fractional power and give NaN. At signal 1 numerator and denominator are both 0.1640625, so l
  // is 1.
  const float l = std::pow(std::max(p - kPqC1, 0.0f) / (kPqC2 - kPqC3 * p), 1.0f / kPqM1);
  return l * 10000.0f / 203.0f;
}

HdrPixel hlg_encode(const HdrPixel& light, const std::array<float, 3>& weights) {
  HdrPixel f{};
  for (std::size_t i = 0; i < 3; ++i) {
    const float x = light[i] * 203.0f / 1000.0f;
    f[i] = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
  }
  const float yd = dot(weights, f);
  if (!(yd > 0.0f)) return {0.0f, 0.0f, 0.0f};
  // Undoes the display's system gamma. Display luminance is scene luminance to the power 1.2, so
  // dividing by scene luminance to the 0.2 is the same as multiplying by yd to the -1/6. Zero
  // luminance has left already, as its gain would be infinite.
  const float gain = std::pow(yd, -1.0f / 6.0f);
  HdrPixel out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The gain exceeds 1 for luminance below 1, so a bright saturated channel can pass the signal
    // range: with weight 0.0722, a full channel alone gets a gain of about 1.55.
    const float e = std::min(f[i] * gain, 1.0f);
    out[i] = e <= 1.0f / 12.0f ? std::sqrt(3.0f * e) : kHlgA * std::log(12.0f * e - kHlgB) + kHlgC;
  }
  return out;
}

HdrPixel hlg_decode(const HdrPixel& signal, const std::array<float, 3>& weights) {
  HdrPixel e{};
  for (std::size_t i = 0; i < 3; ++i) {
    const float s = std::isnan(signal[i]) ? 0.0f : std::clamp(signal[i], 0.0f, 1.0f);
    // Inverts the two branches of hlg_encode, which meet at signal 0.5: 0.25 / 3 = 1/12.
    e[i] = s <= 0.5f ? s * s / 3.0f : (std::exp((s - kHlgC) / kHlgA) + kHlgB) / 12.0f;
  }
  const float ys = dot(weights, e);
  // One gain for all three channels applies the system gamma to luminance and keeps the channel
  // ratios.
  const float gain = ys > 0.0f ? std::pow(ys, 0.2f) : 0.0f;
  HdrPixel out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = e[i] * gain * 1000.0f / 203.0f;
  return out;
}

HdrPixel encode_hdr_pixel(const HdrPixel& pixel, HdrEncoding encoding, float peak) {
  HdrPixel v = mat3_mul_vec(hdr_output_matrix(encoding.gamut), pixel);
  // Clipping must follow the matrix, which can make channels negative for colours outside the
  // gamut, and precede the curves, which then get no negative or NaN channel.
  for (float& x : v) x = hdr_soft_clip(x, peak);
  switch (encoding.transfer) {
    case HdrTransfer::kPq:
      return {pq_encode(v[0]), pq_encode(v[1]), pq_encode(v[2])};
    case HdrTransfer::kHlg:
      return hlg_encode(v, hdr_luminance_weights(encoding.gamut));
    case HdrTransfer::kLinear:
      break;
  }
  return v;
}

// The soft clip is not undone, so values that were above the knee come back compressed. Linear
// signals go to the matrix unclamped, negative values included.
HdrPixel decode_hdr_pixel(const HdrPixel& signal, HdrEncoding encoding) {
  HdrPixel light = signal;
  switch (encoding.transfer) {
    case HdrTransfer::kPq:
      light = {pq_decode(signal[0]), pq_decode(signal[1]), pq_decode(signal[2])};
      break;
    case HdrTransfer::kHlg:
      light = hlg_decode(signal, hdr_luminance_weights(encoding.gamut));
      break;
    case HdrTransfer::kLinear:
      break;
  }
  return mat3_mul_vec(hdr_output_matrix_inverse(encoding.gamut), light);
}

}  // namespace trevanoke::colour
