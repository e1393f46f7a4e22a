// The routines the maker lens-data readers share: the photo geometry they sample for, the radius
// grid that reaches the farthest corner, sampling of maker models into radial tables, a natural
// cubic spline, the odd-polynomial least-squares fit and its 4 × 4 solver, and the small IFD
// helpers every reader uses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode::lens {

using model::LensCorrection;
using model::RadialTable;

// The photo as the readers see it: the image size in pixels and the default crop (width,
// height, left, top in image coordinates). A crop of zero width or height is none; a crop whose
// left or top the file does not give (0xFFFF) is taken as centred.
struct LensPhoto {
  uint32_t width = 0, height = 0;
  uint32_t crop_width = 0, crop_height = 0;
  uint32_t crop_left = 0xFFFF, crop_top = 0xFFFF;
};

// Why a maker's data made no correction or lost a part, for the open's notes. The readers add
// a line only where data was there and could not be used (a table that cannot be fitted), never
// for data that is simply absent.
using LensNotes = std::vector<std::string>;

// Makes a new, independent source over the same file (a second handle), or nothing.
using SourceOpener = std::function<std::unique_ptr<tiff::ByteSource>()>;

// The crop's left and top with an unknown position centred; the crop's width and height.
struct CropBox {
  double left = 0, top = 0, width = 0, height = 0;
};
// The visible area: the crop when its width and height are both non-zero, else the image.
CropBox visible_area(const LensPhoto& photo);

// Half of √(w² + h²).
double half_diagonal(double width, double height);

// The distance from the centre (fractions) to the farthest corner in units of the half
// diagonal, in single precision; 1 when width or height is 0.
float corner_radius(float cx, float cy, uint32_t width, uint32_t height);

// The centre of the default crop as fractions of the image; (0.5, 0.5) when the crop or the
// image has no size.
std::array<float, 2> photo_crop_centre(const LensPhoto& photo);

inline constexpr std::size_t kGridKnots = 33;
// The 33 radii j / 32 × limit.
std::array<float, kGridKnots> radial_grid(float limit);

// value_j = f(j, m) with m = max(ρ_j × h / scale, 1e-4) over the grid to the corner radius.
std::optional<RadialTable> sample_radial_table(std::array<float, 2> centre, const LensPhoto& photo,
                                               double h, double scale,
                                               const std::function<double(int, double)>& f);

// A maker's radius model: output radius → sampled radius (maker units), or no value.
using DistortionModel = std::function<std::optional<double>(double)>;
// A colour channel's scale factor at a (distorted) radius in maker units.
using AberrationModel = std::function<double(double)>;
using AberrationModels = std::pair<AberrationModel, AberrationModel>;
using AberrationTables = std::pair<RadialTable, RadialTable>;

struct ModelTables {
  std::optional<RadialTable> distortion;
  std::optional<AberrationTables> aberration;
};

// The distortion and aberration tables of a maker model sampled on the corner grid. A model
// that fails at a grid radius or is not strictly increasing gives neither table and a note
// naming `what` (the correction's name).
ModelTables maker_model_tables(const LensPhoto& photo, double scale, std::array<float, 2> centre,
                               const DistortionModel& distortion,
                               const std::optional<AberrationModels>& aberration,
                               std::string_view what, LensNotes& notes);

// A natural cubic spline through values at uniform knots i / (n − 1).
struct NaturalCubicSpline {
  std::vector<double> y;
  std::vector<double> m;  // second derivatives, 0 at both ends
  double s = 1.0;         // knot spacing
  double divisor = 1.0;   // of scaled_spline_value
};
// The spline through the values; nothing for fewer than 2 values or a value that is not finite.
std::optional<NaturalCubicSpline> natural_cubic_spline(std::vector<double> values);
// S(x); the first and last pieces continue beyond the knots.
double spline_value(const NaturalCubicSpline& spline, double x);
double scaled_spline_value(const NaturalCubicSpline& spline, double x);

// c1 w + c3 w³ + c5 w⁵ + c7 w⁷ fitted to a piecewise-linear profile over w in (0, 1].
struct OddPolynomial {
  std::array<double, 4> c{};  // c1, c3, c5, c7
  double x = 0;               // the scale it was fitted for
};
// The least-squares fit of A(x w) / x, where A runs linearly through (0, 0) and the four
// breakpoints (b_k, t_k) and holds t_3 beyond b_3. Nothing when the breakpoints do not increase
// strictly, an input is not finite, x is not positive or the system cannot be solved.
std::optional<OddPolynomial> fit_odd_polynomial(const std::array<double, 4>& breakpoints,
                                                const std::array<double, 4>& targets, double x);

using Matrix4x5 = std::array<std::array<double, 5>, 4>;
// The four unknowns of an augmented 4 × 5 system by Gaussian elimination with partial pivoting
// (the last of equal candidates is the pivot). Nothing when a pivot's magnitude is below 1e-300
// or below 1e-13 of the largest coefficient (a singular or numerically singular system), when
// an entry is not finite, or when an unknown comes out not finite.
std::optional<std::array<double, 4>> solve_linear4(Matrix4x5 matrix);

// True when some value differs from 1 by more than the tolerance.
bool differs_from_one(const std::vector<float>& values, float tolerance);

// The Make of IFD0 as text with the ASCII letters lowered, NULs kept; empty when unreadable.
std::string read_make_lowercase(tiff::IfdReader& reader);

// IFD0 at the reader's first-IFD offset.
std::optional<tiff::IfdMap> read_ifd0(tiff::IfdReader& reader);
// The directory whose offset is the 4-byte value of `tag` (field type LONG or IFD, or one of
// `extra_types`), in the reader's byte order.
std::optional<tiff::IfdMap> read_pointed_ifd(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                             uint16_t tag,
                                             std::initializer_list<uint16_t> extra_types = {});
// The value bytes of a tag, or nothing.
std::optional<std::vector<uint8_t>> tag_bytes(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                              uint16_t tag);
// The values of a numeric tag as f32 (entry_as_floats), or nothing.
std::optional<std::vector<float>> tag_floats(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                             uint16_t tag);
// A tag's bytes as text with invalid UTF-8 replaced; empty when unreadable.
std::string tag_text(tiff::IfdReader& reader, const tiff::IfdMap& ifd, uint16_t tag);

// A float converted to an unsigned integer by truncation: NaN and negatives give 0, values too
// large saturate.
uint32_t saturating_u32(float value);

// A record of a maker model: the name, the centre and the tables of maker_model_tables.
LensCorrection model_record(std::string name, std::array<float, 2> centre, ModelTables tables);

// The record every built-in reader starts from: the name, centre (0.5, 0.5), no tables.
LensCorrection builtin_record(std::string name, bool file_correction);

}  // namespace trevanoke::decode::lens
