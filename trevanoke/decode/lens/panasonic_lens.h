// The lens corrections of Panasonic and Leica RW2 files: the distortion record (tag 0x119, an
// inverse polynomial) and the chromatic-aberration record (tag 0x11B, four radial knots) of IFD0.
#pragma once

#include <array>
#include <optional>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

inline constexpr const char* kPanasonicBuiltin = "Panasonic built-in";
inline constexpr const char* kLeicaBuiltin = "Leica built-in";

// The distortion record's terms: the scale m and the coefficients a, b, c of e², e⁴, e⁶.
struct PanasonicDistortion {
  double m = 1, a = 0, b = 0, c = 0;
  double unit = 1;  // the model unit in pixels
  bool on = false;
};
// The terms of a 0x119 record's bytes (signed 16-bit words in the given order); off for a record
// under 32 bytes, switched off, or of no positive unit.
PanasonicDistortion panasonic_distortion(const std::optional<std::vector<uint8_t>>& record,
                                         base::ByteOrder order);

// The source radius e solving e (1 + a e² + b e⁴ + c e⁶) = m x by exactly 50 Newton steps; no
// value when the derivative is not positive at a step or the root is not reached.
std::optional<double> panasonic_radius_model(const PanasonicDistortion& d, double x);

// 1 + c1 + c3 u² + c5 u⁴ + c7 u⁶ with u = r × unit / hd.
double panasonic_aberration_factor(const OddPolynomial& fit, double r, double unit, double hd);

// The correction from the two records of IFD0; `leica` names it.
std::optional<LensCorrection> read_panasonic_records(
    const std::optional<std::vector<uint8_t>>& distortion,
    const std::optional<std::vector<uint8_t>>& aberration, base::ByteOrder order, bool leica,
    const LensPhoto& photo, LensNotes& notes);

std::optional<LensCorrection> read_panasonic_lens_data(tiff::IfdReader& reader,
                                                       const LensPhoto& photo, LensNotes& notes);

}  // namespace trevanoke::decode::lens
