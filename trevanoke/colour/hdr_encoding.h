// HDR signal encodings: PQ, HLG and linear light in Rec. 2020, Display P3 or Rec. 709, and the
// per-pixel conversions between them and the working space (linear ProPhoto, D50, 1.0 =
// graphics white at 203 cd/m²).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::colour {

enum class HdrTransfer : std::uint8_t {
  kPq,      // SMPTE ST 2084, 10000 cd/m² at signal 1
  kHlg,     // ITU-R BT.2100 hybrid log-gamma for a 1000 cd/m² display, system gamma 1.2
  kLinear,  // linear light in units of graphics white
};

enum class HdrGamut : std::uint8_t { kRec2020, kDisplayP3, kRec709 };

struct HdrEncoding {
  HdrTransfer transfer = HdrTransfer::kPq;
  HdrGamut gamut = HdrGamut::kRec2020;
  friend bool operator==(const HdrEncoding&, const HdrEncoding&) = default;
};

using HdrPixel = std::array<float, 3>;

// "PQ", "HLG", "Linear (32-bit float)"; "Rec. 2020", "Display P3", "Rec. 709".
std::string_view hdr_transfer_display_name(HdrTransfer transfer);
std::string_view hdr_gamut_display_name(HdrGamut gamut);

// The gamut's XYZ-to-RGB matrix for the D65 white.
const Matrix3& hdr_gamut_matrix(HdrGamut gamut);
// Linear ProPhoto (D50) to XYZ (D65), Bradford-adapted.
const Matrix3& hdr_working_to_xyz();
// The working-to-output matrix G × N of a gamut, and its inverse (computed once).
const Matrix3& hdr_output_matrix(HdrGamut gamut);
const Matrix3& hdr_output_matrix_inverse(HdrGamut gamut);
// The Y row of the gamut's RGB-to-XYZ matrix.
const std::array<float, 3>& hdr_luminance_weights(HdrGamut gamut);

// The soft clip of encoding: non-finite and negative values become 0; above k = 0.97 × peak the
// value bends to peak - (peak - k) × exp(-(v - k) / (peak - k)), never reaching the peak. A
// peak that is not above 0 gives 0.
float hdr_soft_clip(float v, float peak);

// A developed working-space pixel as the signal of an HDR output with the given peak (units of
// graphics white).
HdrPixel encode_hdr_pixel(const HdrPixel& pixel, HdrEncoding encoding, float peak);
// An HDR input signal as working-space values.
HdrPixel decode_hdr_pixel(const HdrPixel& signal, HdrEncoding encoding);

// The HLG halves: display light (graphics white units) to signal, and signal to display light.
HdrPixel hlg_encode(const HdrPixel& light, const std::array<float, 3>& weights);
HdrPixel hlg_decode(const HdrPixel& signal, const std::array<float, 3>& weights);

// The PQ transfer of one channel: light in graphics-white units to signal, and back.
float pq_encode(float light);
float pq_decode(float signal);

}  // namespace trevanoke::colour
