// The DNG colour model's interpolation of two calibrations: the weight of the first matrix for
// a colour temperature, the blend, the file's matrix for 6504 K and the camera neutral of an
// as-shot white chromaticity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace trevanoke::raw {

// The temperature in kelvin of an EXIF LightSource code, or nothing (codes 0, 5 to 8, above 24).
std::optional<double> dng_illuminant_kelvin(uint32_t code);

// The weight (0 to 1) of the first matrix at temperature t: inverse-temperature interpolation
// between the two illuminants when both have a temperature and differ, else 1.
double dng_illuminant_weight(std::optional<uint32_t> illuminant1,
                             std::optional<uint32_t> illuminant2, double t);

// m2 × (1 − w) + m1 × w element by element (over the shorter), a copy of the one present, or
// nothing.
std::optional<std::vector<double>> dng_blend_matrices(const std::optional<std::vector<double>>& m1,
                                                      const std::optional<std::vector<double>>& m2,
                                                      double w);

// The colour matrices of a DNG blended for 6504 K (D65), as a 3 × 3 XYZ-to-camera matrix.
std::optional<std::array<float, 9>> dng_file_color_matrix(
    const std::optional<std::vector<double>>& color_matrix1,
    const std::optional<std::vector<double>>& color_matrix2, std::optional<uint32_t> illuminant1,
    std::optional<uint32_t> illuminant2);

// The calibrations a DNG gives for its white balance.
struct DngCalibration {
  std::optional<std::vector<double>> color_matrix1, color_matrix2;              // nine values each
  std::optional<std::vector<double>> camera_calibration1, camera_calibration2;  // nine values
  std::optional<std::vector<double>> analog_balance;                            // three values
  std::optional<uint32_t> illuminant1, illuminant2;
};

// The correlated colour temperature of a chromaticity (McCamy's cubic), in kelvin.
double dng_correlated_temperature(double x, double y);

// AnalogBalance × CameraCalibration × ColorMatrix × XYZ(x, y), the matrices blended for the
// white's temperature; nothing when a component is not positive and finite.
std::optional<std::array<double, 3>> dng_neutral_from_white_xy(const DngCalibration& calibration,
                                                               double x, double y);

}  // namespace trevanoke::raw
