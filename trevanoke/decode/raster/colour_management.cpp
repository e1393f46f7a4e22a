/*
 * Wraps Little CMS for the raster decoders: it opens or builds ICC profiles, inspects them, and
 * derives the conversion of pixels to linear ProPhoto, the working space. A conversion comes in
 * two forms that start from the same profile: an lcms row transform, and, where the profile is
 * only three curves and a matrix, tables plus a 3 × 3 matrix. CICP codes take a parallel path,
 * either through chromaticities straight to a matrix or through a synthesised profile that can be
 * serialised. lcms reports errors through a callback into a per-thread string, which
 * RowTransform::create clears before use and turns into its error message.
 */
#include "trevanoke/decode/raster/colour_management.h"

#include "trevanoke/colour/hdr_encoding.h"

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace trevanoke::decode {

using base::ErrorKind;

namespace {

// Per thread, so that a failure on one decoding thread cannot replace the message another is about
// to report.
thread_local std::string t_last_error;

void log_error(cmsContext, cmsUInt32Number, const char* text) {
  t_last_error = text != nullptr ? text : "";
}

// The handler belongs to the global lcms context, so one registration per process is enough. The
// functions that create profiles or transforms call this first, so that messages from their own
// lcms calls are caught.
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(log_error); });
}

void close_profile(void* p) {
  if (p != nullptr) cmsCloseProfile(static_cast<cmsHPROFILE>(p));
}

constexpr double kD65[2] = {0.3127, 0.3290};

}  // namespace

// Gives the xy primaries and white of an H.273 colour primaries code. Most entries are D65; 4 and
// 8 use (0.310, 0.316), 10 the equal-energy point, and 11 differs from 12 in its white alone. Code
// 2, "unspecified", has no entry, so callers must choose a substitute first, as
// cicp_colour_profile does with 1.
std::optional<Chromaticities> cicp_chromaticities(std::uint16_t code) {
  switch (code) {
    case 1:
      return Chromaticities{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {kD65[0], kD65[1]}};
    case 4:
      return Chromaticities{{0.67, 0.33}, {0.21, 0.71}, {0.14, 0.08}, {0.310, 0.316}};
    case 5:
      return Chromaticities{{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}, {kD65[0], kD65[1]}};
    case 6:
    case 7:
      return Chromaticities{{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}, {kD65[0], kD65[1]}};
    case 8:
      return Chromaticities{{0.681, 0.319}, {0.243, 0.692}, {0.145, 0.049}, {0.310, 0.316}};
    case 9:
      return Chromaticities{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, {kD65[0], kD65[1]}};
    case 10:
      return Chromaticities{{1.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}, {1.0 / 3, 1.0 / 3}};
    case 11:
      return Chromaticities{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.314, 0.351}};
    case 12:
      return Chromaticities{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {kD65[0], kD65[1]}};
    case 22:
      return Chromaticities{{0.630, 0.340}, {0.295, 0.605}, {0.155, 0.077}, {kD65[0], kD65[1]}};
    default:
      return std::nullopt;
  }
}

namespace {

// The ProPhoto colorants of the working space, in the D50 connection space.
constexpr cmsCIEXYZ kProPhotoRed = {0.797519, 0.288010, 0.000006};
constexpr cmsCIEXYZ kProPhotoGreen = {0.135302, 0.711886, -0.000034};
constexpr cmsCIEXYZ kProPhotoBlue = {0.031391, 0.000104, 0.825217};

// Builds a ProPhoto profile with one gamma for all three channels; the result may be null. The
// caller owns the handle.
cmsHPROFILE make_prophoto(double gamma) {
  const cmsCIExyY white = {0.3457, 0.3585, 1.0};
  const cmsCIExyYTRIPLE primaries = {
      {0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
  cmsToneCurve* curve = gamma == 1.0 ? cmsBuildTabulatedToneCurve16(nullptr, 0, nullptr)
                                     : cmsBuildGamma(nullptr, gamma);
  // Covers a refused empty table as well: for gamma 1.0 the power curve with exponent 1 is the
  // same identity.
  if (curve == nullptr) curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile holds its own duplicates of the curves, so the single curve behind all three
  // pointers is freed once, whether or not the creation worked.
  cmsFreeToneCurve(curve);
  if (p != nullptr) {
    // Replaces the colorants lcms derived from the xy values with the constants that
    // profile_to_working_matrix inverts, so that the transform path and the matrix path aim at
    // exactly the same space.
    cmsWriteTag(p, cmsSigRedColorantTag, &kProPhotoRed);
    cmsWriteTag(p, cmsSigGreenColorantTag, &kProPhotoGreen);
    cmsWriteTag(p, cmsSigBlueColorantTag, &kProPhotoBlue);
  }
  return p;
}

cmsToneCurve* identity_curve() {
  cmsToneCurve* c = cmsBuildTabulatedToneCurve16(nullptr, 0, nullptr);
  return c != nullptr ? c : cmsBuildGamma(nullptr, 1.0);
}

// PQ signal to light, scaled so that 1.0 is the curve's peak. Signal 1 gives p = 1 and 0.1640625 /
// 0.1640625 = 1; signal 0 gives p = 0, where the max() stops a negative base from reaching pow()
// and yields 0. With p at most 1 the denominator stays at or above 0.1640625.
double pq_eotf(double e) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double p = std::pow(std::clamp(e, 0.0, 1.0), 1.0 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// HLG signal to scene light in 0 to 1, without the display's system gamma. The two branches meet
// at x = 0.5: 0.25 / 3 and (0.7153 + 0.2847) / 12 are both about 0.0833.
double hlg_inverse_oetf(double x) {
  const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
  x = std::clamp(x, 0.0, 1.0);
  return x <= 0.5 ? x * x / 3.0 : (std::exp((x - c) / a) + b) / 12.0;
}

// The signal-to-light curve of a CICP transfer code (callers pass 1, 4 to 18).
cmsToneCurve* transfer_curve(std::uint16_t transfer) {
  switch (transfer) {
    case 1:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: {
      // lcms parametric type 4 takes {g, a, b, c, d}: (a·x + b)^g from d upwards and c·x below it.
      // At the join x = 0.081 the line gives 0.081 / 4.5 = 0.018 and the power branch nearly the
      // same.
      const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case 4:
      return cmsBuildGamma(nullptr, 2.2);
    case 5:
      return cmsBuildGamma(nullptr, 2.8);
    case 7: {
      const double p[5] = {1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 0.0913};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case 8:
    case 9:
    case 10:
      return cmsBuildGamma(nullptr, 1.0);
    case 17:
      return cmsBuildGamma(nullptr, 2.6);
    case 16:
    case 18: {
      // PQ and HLG are sampled, and lcms interpolates between the samples. Dividing by size - 1
      // puts the first sample at signal 0 and the last, 4095 / 4095, exactly at 1.
      std::vector<float> table(4096);
      for (std::size_t i = 0; i < table.size(); ++i) {
        const double x = static_cast<double>(i) / (table.size() - 1);
        table[i] = static_cast<float>(transfer == 16 ? pq_eotf(x) : hlg_inverse_oetf(x));
      }
      return cmsBuildTabulatedToneCurveFloat(nullptr, static_cast<cmsUInt32Number>(table.size()),
                                             table.data());
    }
    default: {  // 13 and anything else: the sRGB curve
      const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
  }
}

// Number of parameters of the ICC parametric curve types as lcms numbers them. Any other type
// gives 0, which leaves ToneCurve::params empty and makes is_linear_curve answer false.
int parameter_count(int type) {
  switch (type) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 4;
    case 4:
      return 5;
    case 5:
      return 7;
    default:
      return 0;
  }
}

// The tolerance fits the s15Fixed16 numbers of ICC files: rounding to them moves a value by at
// most 1/131072, about 0.0000076, while a full step of 1/65536, about 0.0000153, already counts as
// different.
bool near(double a, double b) {
  return std::fabs(a - b) <= 1e-5;
}

}  // namespace

// Takes ownership of the lcms handle and closes it through close_profile; callers must not close
// it themselves.
IccProfile::IccProfile(void* handle) : handle_(handle, close_profile) {}

std::optional<IccProfile> IccProfile::parse(base::ByteView bytes) {
  install_error_handler();
  // An ICC header alone takes 128 bytes, so anything shorter cannot be a profile. The upper bound
  // also comes before the narrowing of the size to 32 bits.
  if (bytes.size() > kMaxBytes || bytes.size() < 128) return std::nullopt;
  // lcms copies the block when it opens a profile from memory, so `bytes` need not outlive this
  // call.
  cmsHPROFILE p = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  if (p == nullptr) return std::nullopt;
  return IccProfile(p);
}

IccProfile IccProfile::srgb() {
  install_error_handler();
  return IccProfile(cmsCreate_sRGBProfile());
}
IccProfile IccProfile::prophoto() {
  install_error_handler();
  return IccProfile(make_prophoto(1.8));
}
IccProfile IccProfile::linear_prophoto() {
  install_error_handler();
  return IccProfile(make_prophoto(1.0));
}

ProfileSpace IccProfile::space() const {
  switch (cmsGetColorSpace(handle())) {
    case cmsSigRgbData:
      return ProfileSpace::kRgb;
    case cmsSigGrayData:
      return ProfileSpace::kGrey;
    case cmsSigCmykData:
      return ProfileSpace::kCmyk;
    default:
      return ProfileSpace::kOther;
  }
}

std::string IccProfile::space_name() const {
  switch (cmsGetColorSpace(handle())) {
    case cmsSigRgbData:
      return "RGB";
    case cmsSigGrayData:
      return "Gray";
    case cmsSigCmykData:
      return "CMYK";
    case cmsSigLabData:
      return "Lab";
    case cmsSigXYZData:
      return "XYZ";
    case cmsSigYCbCrData:
      return "YCbCr";
    case cmsSigCmyData:
      return "CMY";
    case cmsSigHsvData:
      return "HSV";
    case cmsSigHlsData:
      return "HLS";
    case cmsSigLuvData:
      return "Luv";
    case cmsSigYxyData:
      return "Yxy";
    default: {
      const std::uint32_t sig = cmsGetColorSpace(handle());
      std::string name;
      // Spells the four-character signature from its top byte down and drops the padding spaces:
      // 0x32434C52 becomes "2CLR".
      for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((sig >> shift) & 0xFF);
        if (c != ' ') name += c;
      }
      return name;
    }
  }
}

// Empty when the tag is absent or cannot be read. The values are copied out, because the structure
// returned by cmsReadTag belongs to the profile.
std::optional<Cicp> IccProfile::cicp() const {
  if (!cmsIsTag(handle(), cmsSigcicpTag)) return std::nullopt;
  const auto* v = static_cast<const cmsVideoSignalType*>(cmsReadTag(handle(), cmsSigcicpTag));
  if (v == nullptr) return std::nullopt;
  return Cicp{v->ColourPrimaries, v->TransferCharacteristics, v->MatrixCoefficients,
              v->VideoFullRangeFlag != 0};
}

// The colorants as a row-major matrix with red, green and blue as its columns, so that it takes
// linear RGB to the XYZ of the D50 connection space. One missing colorant makes the whole result
// empty.
std::optional<std::array<double, 9>> IccProfile::colorants() const {
  const auto* r = static_cast<const cmsCIEXYZ*>(cmsReadTag(handle(), cmsSigRedColorantTag));
  const auto* g = static_cast<const cmsCIEXYZ*>(cmsReadTag(handle(), cmsSigGreenColorantTag));
  const auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(handle(), cmsSigBlueColorantTag));
  if (r == nullptr || g == nullptr || b == nullptr) return std::nullopt;
  return std::array<double, 9>{r->X, g->X, b->X, r->Y, g->Y, b->Y, r->Z, g->Z, b->Z};
}

// Copies the three tone curves out of the profile, or returns nothing if one is missing. A curve
// is given either by its parameters or by its table, with parametric_type above 0 marking the
// first form.
std::optional<std::array<ToneCurve, 3>> IccProfile::rgb_curves() const {
  const cmsTagSignature tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  std::array<ToneCurve, 3> out;
  for (int i = 0; i < 3; ++i) {
    const auto* c = static_cast<const cmsToneCurve*>(cmsReadTag(handle(), tags[i]));
    if (c == nullptr) return std::nullopt;
    const int type = cmsGetToneCurveParametricType(c);
    if (type > 0) {
      out[i].parametric_type = type;
      const double* p = cmsGetToneCurveParams(c);
      out[i].params.assign(p, p + parameter_count(type));
    } else {
      // Type 0 means the curve is not a single formula, and a negative type is an inverted one;
      // both are described by the 16-bit table lcms keeps beside each curve.
      const std::uint32_t n = cmsGetToneCurveEstimatedTableEntries(c);
      const std::uint16_t* t = cmsGetToneCurveEstimatedTable(c);
      if (t != nullptr) out[i].table.assign(t, t + n);
    }
  }
  return out;
}

// When such a tag exists, lcms prefers it to the colorants and curves, so a matrix computed from
// those would not match what the transform does.
bool IccProfile::has_lut_transform() const {
  const cmsTagSignature luts[] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag,
                                  cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag};
  for (cmsTagSignature t : luts) {
    if (cmsIsTag(handle(), t)) return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> IccProfile::to_bytes() const {
  // The first call, without a buffer, only asks for the size; the second writes and may update it,
  // hence the resize afterwards.
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(handle(), nullptr, &size) || size == 0) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!cmsSaveProfileToMem(handle(), out.data(), &size)) return std::nullopt;
  out.resize(size);
  return out;
}

// Returns the profile with its tone curves replaced by the identity, for pixels that are already
// linear. The tags are changed on a copy made by serialising and parsing again, which leaves this
// profile's handle unmodified. If that round trip fails, the result is linear ProPhoto.
IccProfile IccProfile::linearised() const {
  std::optional<IccProfile> copy;
  if (auto bytes = to_bytes()) copy = parse(base::ByteView(bytes->data(), bytes->size()));
  if (!copy) return IccProfile(make_prophoto(1.0));
  cmsHPROFILE p = copy->handle();
  cmsToneCurve* id = identity_curve();
  const cmsTagSignature tags[4] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag,
                                   cmsSigGrayTRCTag};
  for (cmsTagSignature t : tags) {
    // Only curves that are present get replaced, so a grey profile gains no RGB curves and an RGB
    // profile no grey one. cmsWriteTag stores a duplicate, which lets one curve serve all tags and
    // be freed after the loop.
    if (cmsIsTag(p, t)) cmsWriteTag(p, t, id);
  }
  cmsFreeToneCurve(id);
  // Writing null removes the tag. Its transfer code would otherwise still announce the old curve
  // to readers that prefer CICP.
  if (cmsIsTag(p, cmsSigcicpTag)) cmsWriteTag(p, cmsSigcicpTag, nullptr);
  return *copy;
}

// True if the profile is fully described by three curves and a matrix, which is the condition for
// replacing the lcms transform with a MatrixShaper.
bool is_matrix_shaper(const IccProfile& profile) {
  if (profile.space() != ProfileSpace::kRgb) return false;
  auto c = profile.colorants();
  if (!c) return false;
  for (int col = 0; col < 3; ++col) {
    // A column that is zero in X, Y and Z is a primary that contributes nothing, so the matrix is
    // degenerate.
    if (std::fabs((*c)[col]) < 1e-4 && std::fabs((*c)[3 + col]) < 1e-4 &&
        std::fabs((*c)[6 + col]) < 1e-4) {
      return false;
    }
  }
  return profile.rgb_curves().has_value() && !profile.has_lut_transform();
}

namespace {

using M3d = std::array<double, 9>;

double det3(const M3d& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Inverse by cofactors divided by `d`, the determinant of `m`. The division is unguarded: callers
// compute det3 first and reject values that are tiny or not finite.
M3d inverse3(const M3d& m, double d) {
  return {(m[4] * m[8] - m[5] * m[7]) / d, (m[2] * m[7] - m[1] * m[8]) / d,
          (m[1] * m[5] - m[2] * m[4]) / d, (m[5] * m[6] - m[3] * m[8]) / d,
          (m[0] * m[8] - m[2] * m[6]) / d, (m[2] * m[3] - m[0] * m[5]) / d,
          (m[3] * m[7] - m[4] * m[6]) / d, (m[1] * m[6] - m[0] * m[7]) / d,
          (m[0] * m[4] - m[1] * m[3]) / d};
}

// Row-major product a · b; applied to a colour, `b` acts first.
M3d mul3(const M3d& a, const M3d& b) {
  M3d r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  return r;
}

// Matrices are computed in double and narrowed here once, at the end, so float rounding does not
// build up through the products.
Matrix3 to_f32(const M3d& m) {
  Matrix3 r{};
  for (int i = 0; i < 9; ++i) r[i] = static_cast<float>(m[i]);
  return r;
}

}  // namespace

// Matrix from the profile's linear RGB to linear ProPhoto: its colorants lead to XYZ and the
// inverse of the ProPhoto colorants leads back out. ICC colorants are already relative to D50, so
// no white adaptation is needed. A profile with the ProPhoto colorants themselves gives the
// identity.
std::optional<Matrix3> profile_to_working_matrix(const IccProfile& profile) {
  auto c = profile.colorants();
  if (!c) return std::nullopt;
  const M3d p = {kProPhotoRed.X, kProPhotoGreen.X, kProPhotoBlue.X,
                 kProPhotoRed.Y, kProPhotoGreen.Y, kProPhotoBlue.Y,
                 kProPhotoRed.Z, kProPhotoGreen.Z, kProPhotoBlue.Z};
  const double d = det3(p);
  if (!std::isfinite(d) || std::fabs(d) < 1e-12) return std::nullopt;
  return to_f32(mul3(inverse3(p, d), *c));
}

// Does the same job from xy chromaticities, which carry no adaptation: scale the primaries to
// their white, adapt that white to D65, then go from D65 XYZ to linear ProPhoto. Also returns the
// luminance share of each primary.
std::optional<PrimariesConversion> primaries_to_working_matrix(double rx, double ry, double gx,
                                                               double gy, double bx, double by,
                                                               double wx, double wy) {
  // Each column is a primary's XYZ scaled to Y = 1, so the middle row is all ones.
  const M3d m0 = {
      rx / ry,           gx / gy, bx / by, 1, 1, 1, (1 - rx - ry) / ry, (1 - gx - gy) / gy,
      (1 - bx - by) / by};
  const double d = det3(m0);
  // Catches primaries on one line, whose determinant is 0, and those with y = 0, whose divisions
  // leave infinities or NaN. CICP code 10 ends here because its red and blue have y = 0.
  if (!std::isfinite(d) || std::fabs(d) < 1e-12) return std::nullopt;
  const double w[3] = {wx / wy, 1.0, (1 - wx - wy) / wy};
  const M3d inv = inverse3(m0, d);
  double s[3];
  // Solves for the scales that make R = G = B = 1 produce the white point. Since every column had
  // Y = 1, each scale is also that primary's luminance; for the sRGB primaries they are about
  // 0.2126, 0.7152 and 0.0722.
  for (int i = 0; i < 3; ++i)
    s[i] = inv[i * 3] * w[0] + inv[i * 3 + 1] * w[1] + inv[i * 3 + 2] * w[2];
  M3d m = m0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i * 3 + j] *= s[j];
  const M3d bradford = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const M3d bradford_inv = {0.9869929054667123,    -0.14705425642099013, 0.15996265166373122,
                            0.43230526972339456,   0.5183602715367776,   0.0492912282128556,
                            -0.008528664575177328, 0.04004282165408487,  0.9684866957875501};
  // The Bradford cone response of the D65 white, the target of the adaptation. For a source white
  // that is D65 already, the ratios below are practically 1 and `adapt` is close to the identity.
  const double d65[3] = {0.9413791793313069, 1.0404363829787235, 1.089766595744681};
  double bw[3];
  for (int i = 0; i < 3; ++i)
    bw[i] = bradford[i * 3] * w[0] + bradford[i * 3 + 1] * w[1] + bradford[i * 3 + 2] * w[2];
  const M3d diag = {d65[0] / bw[0], 0, 0, 0, d65[1] / bw[1], 0, 0, 0, d65[2] / bw[2]};
  const M3d adapt = mul3(bradford_inv, mul3(diag, bradford));
  // From D65 XYZ to linear ProPhoto, with the step to D50 included: the D65 white (0.9505, 1,
  // 1.0891) comes out as about (1, 1, 1).
  const M3d t = {1.4032154173799007,    -0.2231401558568526, -0.10155298609937603,
                 -0.5262716423443344,   1.4816611621833211,  0.0170312565394316,
                 -0.011190508660285512, 0.0182300210395849,  0.9114426771266616};
  const M3d result = mul3(t, mul3(adapt, m));
  PrimariesConversion out;
  for (int i = 0; i < 9; ++i) {
    // A white with y = 0 passes the determinant test and is stopped by these finite checks
    // instead.
    if (!std::isfinite(result[i])) return std::nullopt;
    out.matrix[i] = static_cast<float>(result[i]);
  }
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(s[i])) return std::nullopt;
    out.luminance[i] = static_cast<float>(s[i]);
  }
  return out;
}

std::optional<PrimariesConversion> conversion_of(const Chromaticities& c) {
  return primaries_to_working_matrix(c.r[0], c.r[1], c.g[0], c.g[1], c.b[0], c.b[1], c.w[0],
                                     c.w[1]);
}

// Answers for the listed codes alone: 1, 9, 10 and 12 also give an empty result although
// cicp_chromaticities knows them. A code added to the switch needs an entry there too, since the
// lookup below is dereferenced without a test.
std::optional<PrimariesConversion> cicp_primaries_matrix(std::uint8_t code) {
  switch (code) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 11:
    case 22:
      break;
    default:
      return std::nullopt;
  }
  const auto c = cicp_chromaticities(code);
  return primaries_to_working_matrix(c->r[0], c->r[1], c->g[0], c->g[1], c->b[0], c->b[1], c->w[0],
                                     c->w[1]);
}

// Tells whether a curve leaves its input unchanged over 0 to 1. Formulas are recognised by their
// parameter count, in the ICC order g, a, b, c, d, e, f, so that count has to agree with
// parameter_count.
bool is_linear_curve(const ToneCurve& curve) {
  const auto& p = curve.params;
  if (curve.parametric_type > 0) {
    switch (p.size()) {
      case 1:
        return near(p[0], 1);
      case 3:
        return near(p[0], 1) && near(p[1], 1) && near(p[2], 0);
      case 4:
        // (x + b) + c equals x when b and c cancel. b must not be negative, as the formula is flat
        // below -b / a and that stretch would then reach into the valid range.
        return near(p[0], 1) && near(p[1], 1) && p[2] >= -1e-5 && near(p[2] + p[3], 0);
      case 5:
        // The lower segment c·x applies below d, so its slope matters only if d is above 0. With d
        // = 0.2 and c = 0.5, input 0.1 gives 0.05 and the curve is not linear.
        return near(p[0], 1) && near(p[1], 1) && near(p[2], 0) && (p[4] <= 1e-5 || near(p[3], 1));
      case 7:
        // As with five parameters, but with the offsets e above d and f below it: b and e must
        // cancel, and a lower segment in use must have slope 1 and f = 0.
        return near(p[0], 1) && near(p[1], 1) && near(p[2] + p[5], 0) &&
               (p[4] <= 1e-5 || (near(p[3], 1) && near(p[6], 0)));
      default:
        return false;
    }
  }
  const auto& t = curve.table;
  // In an ICC curve no entries mean the identity, and a single entry is a gamma in 8.8 fixed
  // point, where 256 stands for 1.0.
  if (t.empty()) return true;
  if (t.size() == 1) return t[0] == 256;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double ideal = 65535.0 * static_cast<double>(i) / static_cast<double>(t.size() - 1);
    // One 16-bit step of slack absorbs rounding: the middle of three entries is ideally 32767.5
    // and can only be stored as 32767 or 32768.
    if (std::fabs(t[i] - ideal) > 1.0) return false;
  }
  return true;
}

bool has_linear_curves(const IccProfile& profile) {
  auto curves = profile.rgb_curves();
  if (!curves) return false;
  for (const ToneCurve& c : *curves) {
    if (!is_linear_curve(c)) return false;
  }
  return true;
}

namespace {
void delete_transform(void* t) {
  if (t != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t));
}
}  // namespace

// Prepares a conversion of pixel rows between two profiles. The output has three channels whatever
// the input. Four input channels and `inverted_cmyk` matter only at kU8; the other precisions
// treat every count except 1 as RGB.
Result<RowTransform> RowTransform::create(const IccProfile& from, const IccProfile& to,
                                          std::size_t src_channels, Precision precision,
                                          bool inverted_cmyk) {
  install_error_handler();
  // An older message on this thread must not be taken for the reason of a failure in this call.
  t_last_error.clear();
  cmsUInt32Number in_format = 0, out_format = 0;
  switch (precision) {
    case Precision::kU8:
      in_format = src_channels == 1   ? TYPE_GRAY_8
                  : src_channels == 4 ? (inverted_cmyk ? TYPE_CMYK_8_REV : TYPE_CMYK_8)
                                      : TYPE_RGB_8;
      out_format = TYPE_RGB_8;
      break;
    case Precision::kU16:
      in_format = src_channels == 1 ? TYPE_GRAY_16 : TYPE_RGB_16;
      out_format = TYPE_RGB_16;
      break;
    case Precision::kF32:
      in_format = src_channels == 1 ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
      out_format = TYPE_RGB_FLT;
      break;
  }
  // With NOCACHE lcms does not remember the previous pixel, so const run() calls on a shared
  // handle have no such state in common. The transform does not need its profiles once created,
  // which lets callers pass short-lived ones.
  cmsHTRANSFORM t = cmsCreateTransform(from.handle(), in_format, to.handle(), out_format,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (t == nullptr) {
    return base::fail(ErrorKind::kUnsupported,
                      t_last_error.empty() ? "the profile cannot be transformed" : t_last_error);
  }
  RowTransform out;
  out.handle_ = std::shared_ptr<void>(t, delete_transform);
  out.src_channels_ = src_channels;
  out.precision_ = precision;
  return out;
}

// `pixels` counts pixels, not bytes or samples. `in` must hold src_channels_ samples for each and
// `out` three, both in the precision chosen at creation.
void RowTransform::run(const void* in, void* out, std::size_t pixels) const {
  cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_.get()), in, out,
                 static_cast<cmsUInt32Number>(pixels));
}

std::optional<MatrixShaper> matrix_shaper_of(const IccProfile& profile) {
  if (!is_matrix_shaper(profile)) return std::nullopt;
  auto m = profile_to_working_matrix(profile);
  if (!m) return std::nullopt;
  return MatrixShaper{profile, *m};
}

// Samples each channel's curve at `levels` evenly spaced inputs, giving the linear values to which
// the matrix is then applied. With 256 levels, entry 128 is the curve at 128 / 255, about 0.502.
// `levels` must be at least 2 for the spacing to be defined.
std::array<std::vector<float>, 3> MatrixShaper::tables(std::size_t levels) const {
  const cmsTagSignature tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  std::array<std::vector<float>, 3> out;
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile.handle(), tags[c]));
    out[c].resize(levels);
    for (std::size_t i = 0; i < levels; ++i) {
      const float x = static_cast<float>(i) / static_cast<float>(levels - 1);
      out[c][i] = curve != nullptr ? cmsEvalToneCurveFloat(curve, x) : x;
    }
  }
  return out;
}

// Chooses the conversion to linear ProPhoto for an image. CMYK and other non-RGB spaces are
// errors, while a profile that does not fit the pixels or that lcms refuses is replaced by sRGB.
Result<WorkingTransform> working_space_transform(const IccProfile& profile, ColourType type) {
  const IccProfile destination = IccProfile::linear_prophoto();
  std::size_t channels = 3;
  bool try_profile = true;
  switch (profile.space()) {
    case ProfileSpace::kRgb:
      break;
    case ProfileSpace::kGrey:
      if (is_rgb(type))
        try_profile = false;
      else
        channels = 1;
      break;
    case ProfileSpace::kCmyk:
      return base::fail(ErrorKind::kUnsupported, "CMYK");
    case ProfileSpace::kOther:
      return base::fail(ErrorKind::kUnsupported, profile.space_name());
  }
  if (try_profile) {
    auto t = RowTransform::create(profile, destination, channels, RowTransform::Precision::kF32);
    if (t) {
      WorkingTransform w{std::move(*t), channels == 1};
      // The matrix form exists for three-channel input only; a grey conversion is left with the
      // row transform.
      if (channels == 3) w.shaper = matrix_shaper_of(profile);
      return w;
    }
  }
  auto fallback =
      RowTransform::create(IccProfile::srgb(), destination, 3, RowTransform::Precision::kF32);
  if (!fallback) {
    return base::fail(ErrorKind::kOther,
                      "Could not convert the image to ProPhoto: " + fallback.error().message);
  }
  // The last field separates the two ways to get here: true if the profile was tried and lcms
  // refused it, false if it was a grey profile on RGB pixels.
  WorkingTransform w{std::move(*fallback), false, try_profile};
  w.shaper = matrix_shaper_of(IccProfile::srgb());
  return w;
}

// Builds an RGB profile from CICP primaries and transfer codes, tagged with those codes. For
// example, 9 with 16 gives BT.2020 primaries with the PQ curve.
std::optional<IccProfile> cicp_colour_profile(std::uint16_t primaries, std::uint16_t transfer) {
  if (primaries >= 256) return std::nullopt;
  install_error_handler();
  std::uint16_t p = primaries;
  // Unassigned codes become 0 and end as plain sRGB whatever the transfer, while 2, "unspecified",
  // takes the primaries of code 1 and keeps the transfer. So 3 with 16 gives sRGB, but 2 with 16
  // gives a PQ profile.
  if (!(p == 1 || p == 2 || (p >= 4 && p <= 12) || p == 22)) p = 0;
  if (p == 2) p = 1;
  if (p == 0 || transfer == 0) return IccProfile::srgb();
  const auto c = cicp_chromaticities(p);
  if (!c) return IccProfile::srgb();
  const cmsCIExyY white = {c->w[0], c->w[1], 1.0};
  const cmsCIExyYTRIPLE prim = {
      {c->r[0], c->r[1], 1.0}, {c->g[0], c->g[1], 1.0}, {c->b[0], c->b[1], 1.0}};
  cmsToneCurve* curve = transfer_curve(transfer);
  if (curve == nullptr) return std::nullopt;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
  cmsFreeToneCurve(curve);
  if (h == nullptr) return std::nullopt;
  // The tag holds 8-bit fields, so the transfer code has to be below 256 here; heif_icc_profile
  // maps larger ones to 13 beforehand.
  cmsVideoSignalType v{static_cast<cmsUInt8Number>(p), static_cast<cmsUInt8Number>(transfer), 1, 1};
  cmsWriteTag(h, cmsSigcicpTag, &v);
  return IccProfile::adopt(h);
}

// An embedded ICC profile wins over the nclx codes. Without one, codes that amount to sRGB,
// primaries 1 or 2 with transfer 2 or 13, give no profile at all; other combinations are
// synthesised.
std::optional<std::vector<std::uint8_t>> heif_icc_profile(
    const std::optional<std::vector<std::uint8_t>>& icc, const std::optional<Cicp>& nclx) {
  if (icc) return *icc;
  if (!nclx) return std::nullopt;
  std::uint16_t p = nclx->primaries == 2 ? 1 : nclx->primaries;
  std::uint16_t t = nclx->transfer;
  // With other primaries an unspecified transfer is read as the sRGB curve: 12 with 2 becomes 12
  // with 13.
  if (t == 2) {
    if (p == 1) return std::nullopt;
    t = 13;
  } else if (t == 13 && p == 1) {
    return std::nullopt;
  } else if (t >= 256) {
    t = 13;
  } else if (!(t == 1 || (t >= 4 && t <= 18))) {
    // Transfer 0 makes cicp_colour_profile return sRGB, so a reserved code such as 3 discards the
    // primaries too.
    t = 0;
  }
  auto profile = cicp_colour_profile(p, t);
  if (!profile) return std::nullopt;
  return profile->to_bytes();
}

Result<std::vector<std::uint8_t>> hdr_icc_profile(std::uint8_t primaries_class,
                                                  std::uint8_t transfer_class) {
  // Both tables are indexed by class, so their order must follow the enums cast below. Classes 1
  // and 0, for instance, select primaries 12 with transfer 16.
  static constexpr std::uint16_t kPrimaries[3] = {9, 12, 1};
  static constexpr std::uint16_t kTransfers[3] = {16, 18, 8};
  if (primaries_class > 2 || transfer_class > 2) {
    return base::fail(ErrorKind::kInvalid, "No ICC profile for this HDR encoding");
  }
  auto profile = cicp_colour_profile(kPrimaries[primaries_class], kTransfers[transfer_class]);
  if (!profile) return base::fail(ErrorKind::kInvalid, "No ICC profile for this HDR encoding");
  cmsHPROFILE h = profile->handle();
  // Replaces the tag written by cicp_colour_profile, changing the matrix code from 1 to 0, the
  // identity code for RGB data.
  cmsVideoSignalType v{static_cast<cmsUInt8Number>(kPrimaries[primaries_class]),
                       static_cast<cmsUInt8Number>(kTransfers[transfer_class]), 0, 1};
  cmsWriteTag(h, cmsSigcicpTag, &v);
  // The classes count in the order of the HDR encoding's gamuts and transfers.
  const std::string text =
      std::string(colour::hdr_gamut_display_name(static_cast<colour::HdrGamut>(primaries_class))) +
      " " +
      std::string(
          colour::hdr_transfer_display_name(static_cast<colour::HdrTransfer>(transfer_class)));
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  if (mlu == nullptr) return base::fail(ErrorKind::kOther, "Could not describe the ICC profile");
  cmsMLUsetASCII(mlu, "en", "US", text.c_str());
  // The tag gets its own copy of the text, so the MLU is freed here whatever the outcome.
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  auto bytes = profile->to_bytes();
  if (!bytes) return base::fail(ErrorKind::kOther, "Could not write the ICC profile");
  return *bytes;
}

// The latest lcms message on the calling thread. It stays until another message or the next
// RowTransform::create on that thread, so it should be read right after the failing call.
std::string last_colour_error() {
  return t_last_error;
}

}  // namespace trevanoke::decode
