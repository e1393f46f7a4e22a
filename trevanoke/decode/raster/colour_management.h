// ICC colour management for the raster paths over lcms2: parsed profiles with the facts the
// decoders test (colour space, colorants, tone curves, CICP tag, lookup tables), the working
// space (linear ProPhoto RGB, D50), the matrices into it, float transforms of rows, and profiles
// made from CICP code points.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/colour/matrix3.h"
#include "trevanoke/decode/raster/decoded_image.h"

namespace trevanoke::decode {

using colour::Matrix3;

// CICP code points (ITU-T H.273) as a profile's cicp tag or a container states them.
struct Cicp {
  std::uint16_t primaries = 2;
  std::uint16_t transfer = 2;
  std::uint16_t matrix = 2;
  bool full_range = true;
  friend bool operator==(const Cicp&, const Cicp&) = default;
};

enum class ProfileSpace { kRgb, kGrey, kCmyk, kOther };

// A parametric tone curve of the ICC forms, or a table.
struct ToneCurve {
  int parametric_type = 0;           // ICC parametric function 1..5 (lcms types 1..5), 0 table
  std::vector<double> params;        // the parameters as stored
  std::vector<std::uint16_t> table;  // the table entries (type 0)
};

// A parsed ICC profile (shared, read-only once built).
class IccProfile {
 public:
  // The largest profile parsed: real profiles are a few KiB to a few MiB (device links and
  // large lookup tables), so a container's profile above this is neither read nor kept.
  static constexpr std::size_t kMaxBytes = 10 * 1024 * 1024;
  // Parses ICC bytes under the limits (at most kMaxBytes); nothing when they do not parse.
  static std::optional<IccProfile> parse(base::ByteView bytes);
  static IccProfile srgb();
  static IccProfile prophoto();  // gamma 1.8 ProPhoto RGB, D50
  // The working space: ProPhoto's colorants with identity curves.
  static IccProfile linear_prophoto();

  ProfileSpace space() const;
  std::string space_name() const;
  std::optional<Cicp> cicp() const;
  // The colorant matrix (columns red, green, blue XYZ in the D50 connection space).
  std::optional<std::array<double, 9>> colorants() const;
  // Red, green, blue tone curves (nothing when one is missing).
  std::optional<std::array<ToneCurve, 3>> rgb_curves() const;
  bool has_lut_transform() const;
  std::optional<std::vector<std::uint8_t>> to_bytes() const;

  // A copy with identity tone curves and no CICP tag (the linear-light twin).
  IccProfile linearised() const;

  void* handle() const { return handle_.get(); }
  // Takes ownership of a library profile handle (not null).
  static IccProfile adopt(void* handle) { return IccProfile(handle); }

 private:
  explicit IccProfile(void* handle);
  std::shared_ptr<void> handle_;
};

// A usable matrix-and-curves profile: RGB, colorants not all near zero, three tone curves, no
// lookup-table transform.
bool is_matrix_shaper(const IccProfile& profile);

// P⁻¹ × C with P ProPhoto's colorants; nothing when the profile has no colorants.
std::optional<Matrix3> profile_to_working_matrix(const IccProfile& profile);

// The chromaticities (x, y) of the CICP colour primaries of ITU-T H.273: red, green, blue, white.
struct Chromaticities {
  double r[2], g[2], b[2], w[2];
};
std::optional<Chromaticities> cicp_chromaticities(std::uint16_t code);

// A primaries conversion: the working matrix and the source's luminance row.
struct PrimariesConversion {
  Matrix3 matrix{};
  std::array<float, 3> luminance{};
};
std::optional<PrimariesConversion> primaries_to_working_matrix(double rx, double ry, double gx,
                                                               double gy, double bx, double by,
                                                               double wx, double wy);
std::optional<PrimariesConversion> cicp_primaries_matrix(std::uint8_t code);
std::optional<PrimariesConversion> conversion_of(const Chromaticities& chromaticities);

// Linearity of one curve (tolerance 1e-5) and of a profile's three curves.
bool is_linear_curve(const ToneCurve& curve);
bool has_linear_curves(const IccProfile& profile);

// A float transform of rows into a destination profile; safe to run from several threads.
class RowTransform {
 public:
  enum class Precision { kU8, kU16, kF32 };
  // src layout: 1 grey or 3 RGB channels (4 for CMYK, `inverted` for Adobe's CMYK JPEGs); the
  // destination is RGB. Fails with the library's text.
  static Result<RowTransform> create(const IccProfile& from, const IccProfile& to,
                                     std::size_t src_channels, Precision precision,
                                     bool inverted_cmyk = false);
  std::size_t src_channels() const { return src_channels_; }
  Precision precision() const { return precision_; }
  void run(const void* in, void* out, std::size_t pixels) const;

 private:
  std::shared_ptr<void> handle_;
  std::size_t src_channels_ = 3;
  Precision precision_ = Precision::kF32;
};

// A matrix-and-curves profile as tables: each channel's curve sampled at every code of 8-bit
// or 16-bit samples (built on demand), then the matrix into the working space.
struct MatrixShaper {
  IccProfile profile;
  Matrix3 matrix{};
  // The curves evaluated at `levels` equally spaced inputs (256 or 65536), per channel.
  std::array<std::vector<float>, 3> tables(std::size_t levels) const;
};
std::optional<MatrixShaper> matrix_shaper_of(const IccProfile& profile);

// The working transform: a float transform into linear ProPhoto and whether it takes grey.
struct WorkingTransform {
  RowTransform transform;
  bool grey_input = false;
  // The profile could not be transformed and sRGB served in its place.
  bool fell_back_to_srgb = false;
  // For a matrix-and-curves source: its three tone curves and its matrix into the working
  // space, which convert integer samples exactly as the transform does, through tables.
  std::optional<MatrixShaper> shaper;
};
Result<WorkingTransform> working_space_transform(const IccProfile& profile, ColourType type);

// A profile from CICP primaries and transfer, or nothing (a primaries code of 256 or more).
std::optional<IccProfile> cicp_colour_profile(std::uint16_t primaries, std::uint16_t transfer);
// The ICC bytes a HEIF or AVIF decoder reports: its own profile, or one made from its nclx.
std::optional<std::vector<std::uint8_t>> heif_icc_profile(
    const std::optional<std::vector<std::uint8_t>>& icc, const std::optional<Cicp>& nclx);

// The profile export embeds in HDR files, described as "<primaries> <transfer>".
Result<std::vector<std::uint8_t>> hdr_icc_profile(std::uint8_t primaries_class,
                                                  std::uint8_t transfer_class);

// The last error text lcms reported on this thread.
std::string last_colour_error();

}  // namespace trevanoke::decode
