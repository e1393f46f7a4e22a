/*
 * Samples a maker's lens model at 33 radii, from the optical centre to the farthest image corner,
 * and packs the results into correction records. maker_model_tables first runs the distortion
 * model over the grid, then hands those distorted radii to sample_radial_table for the distortion
 * ratio and the two colour channels; model_record moves the finished tables into a record. Radii
 * count in half diagonals of the image, so a centre away from the middle needs a grid that goes
 * past 1. The spline, the polynomial fit with its solver and the tag helpers are separate tools
 * that keep no shared state.
 */
#include "trevanoke/decode/lens/lens_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace trevanoke::decode::lens {

CropBox visible_area(const LensPhoto& p) {
  if (p.crop_width == 0 || p.crop_height == 0) {
    return {0, 0, double(p.width), double(p.height)};
  }
  const double w = p.crop_width, h = p.crop_height;
  // Each axis is centred on its own, so a file may give one position and omit the other. An image
  // 6000 wide with a 5984 crop gets left = 8; a crop wider than the image gets 0 rather than a
  // negative position.
  const double left =
      p.crop_left == 0xFFFF ? std::max(0.0, (double(p.width) - w) / 2) : double(p.crop_left);
  const double top =
      p.crop_top == 0xFFFF ? std::max(0.0, (double(p.height) - h) / 2) : double(p.crop_top);
  return {left, top, w, h};
}

double half_diagonal(double width, double height) {
  return std::sqrt(width * width + height * height) / 2.0;
}

float corner_radius(float cx, float cy, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 1.0f;
  const float w = float(width), h = float(height);
  // The farther side on each axis decides, so the result covers all four corners. For a centre of
  // (0.6, 0.5) on 6000 × 4000 the legs are 3600 and 2000, and the result is about 4118 / 3606 =
  // 1.14; a centred lens gives 1.
  const float fx = std::max(cx, 1.0f - cx) * w;
  const float fy = std::max(cy, 1.0f - cy) * h;
  return std::sqrt(fx * fx + fy * fy) / (std::sqrt(w * w + h * h) / 2.0f);
}

std::array<float, 2> photo_crop_centre(const LensPhoto& p) {
  if (p.crop_width == 0 || p.crop_height == 0 || p.width == 0 || p.height == 0) {
    return {0.5f, 0.5f};
  }
  const CropBox box = visible_area(p);
  return {(float(box.width) / 2.0f + float(box.left)) / float(p.width),
          (float(box.height) / 2.0f + float(box.top)) / float(p.height)};
}

std::array<float, kGridKnots> radial_grid(float limit) {
  std::array<float, kGridKnots> out{};
  // j / 32 is exact in single precision, so the first knot is exactly 0 and the last exactly
  // `limit`.
  for (std::size_t j = 0; j < kGridKnots; ++j) out[j] = float(j) / 32.0f * limit;
  return out;
}

std::optional<RadialTable> sample_radial_table(std::array<float, 2> centre, const LensPhoto& photo,
                                               double h, double scale,
                                               const std::function<double(int, double)>& f) {
  const auto grid = radial_grid(corner_radius(centre[0], centre[1], photo.width, photo.height));
  std::vector<float> radii(grid.begin(), grid.end());
  std::vector<float> values(kGridKnots);
  for (std::size_t j = 0; j < kGridKnots; ++j) {
    // The floor matters at knot 0, where the radius is 0 and a callback that divides by m would
    // fail. Only the model's argument is raised; the table still stores radius 0.
    const double m = std::max(double(grid[j]) * h / scale, 1e-4);
    values[j] = float(f(int(j), m));
  }
  return model::radial_table_new(std::move(radii), std::move(values));
}

ModelTables maker_model_tables(const LensPhoto& photo, double scale, std::array<float, 2> centre,
                               const DistortionModel& distortion,
                               const std::optional<AberrationModels>& aberration,
                               std::string_view what, LensNotes& notes) {
  ModelTables out;
  const double h = half_diagonal(photo.width, photo.height);
  // Written as negated comparisons so that a NaN scale also ends here, with empty tables and no
  // note.
  if (!(scale > 0) || !(h > 0)) return out;
  const auto grid = radial_grid(corner_radius(centre[0], centre[1], photo.width, photo.height));
  std::array<double, kGridKnots> sampled{};
  for (std::size_t j = 0; j < kGridKnots; ++j) {
    // This argument must stay the same expression, on the same grid, as in sample_radial_table:
    // the values kept here are later matched to its m by knot index alone.
    const auto l = distortion(std::max(double(grid[j]) * h / scale, 1e-4));
    if (!l || !std::isfinite(*l)) {
      notes.push_back(fmt::format("{}: the lens model has no value at some radius", what));
      return out;
    }
    // Equal neighbours fail too, since a flat or falling stretch would map two output radii to one
    // source radius. No table has been built yet, so the early return leaves both parts empty.
    if (j > 0 && !(*l > sampled[j - 1])) {
      notes.push_back(fmt::format("{}: the lens model does not increase with the radius", what));
      return out;
    }
    sampled[j] = *l;
  }
  // Stores the ratio of sampled to output radius: a model that turns 0.50 into 0.49 gives 0.98
  // there, and one that changes nothing gives 1 at every knot.
  auto table = sample_radial_table(centre, photo, h, scale,
                                   [&](int j, double m) { return sampled[std::size_t(j)] / m; });
  if (!table) {
    notes.push_back(fmt::format("{}: the distortion is out of range", what));
  } else if (differs_from_one(table->values, 1e-6f)) {
    out.distortion = std::move(table);
  }
  if (aberration) {
    // The colour models expect the radius after distortion, so they get sampled[j] and ignore the
    // undistorted m.
    auto red = sample_radial_table(centre, photo, h, scale, [&](int j, double) {
      return aberration->first(sampled[std::size_t(j)]);
    });
    auto blue = sample_radial_table(centre, photo, h, scale, [&](int j, double) {
      return aberration->second(sampled[std::size_t(j)]);
    });
    // The channels stand or fall together: one unusable table discards both, while one channel
    // that differs from 1 is enough to keep both.
    if (!red || !blue) {
      notes.push_back(fmt::format("{}: the chromatic aberration is out of range", what));
    } else if (differs_from_one(red->values, 1e-7f) || differs_from_one(blue->values, 1e-7f)) {
      out.aberration.emplace(std::move(*red), std::move(*blue));
    }
  }
  return out;
}

// Solves for the second derivatives at the knots, which together with the values define every
// cubic piece. Two values leave both derivatives at 0, which makes the spline a straight line.
std::optional<NaturalCubicSpline> natural_cubic_spline(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n < 2) return std::nullopt;
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
    return std::nullopt;
  }
  NaturalCubicSpline sp;
  sp.s = 1.0 / double(n - 1);
  sp.m.assign(n, 0.0);
  if (n > 2) {
    // Forward elimination of M_(i−1) + 4 M_i + M_(i+1) = d_i over i = 1 .. n − 2, M at both
    // ends 0, then back substitution.
    const double s2 = sp.s * sp.s;
    std::vector<double> diag(n, 0.0), rhs(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      diag[i] = 4.0;
      rhs[i] = 6.0 * (values[i + 1] - 2.0 * values[i] + values[i - 1]) / s2;
    }
    // Row 1 has no unknown to its left, because the end derivative is 0, so elimination starts at
    // row 2. The diagonal runs 4, 3.75, 3.733… and stays well above zero, so no pivoting is
    // needed.
    for (std::size_t i = 2; i + 1 < n; ++i) {
      const double f = 1.0 / diag[i - 1];
      diag[i] -= f;
      rhs[i] -= f * rhs[i - 1];
    }
    for (std::size_t i = n - 2; i >= 1; --i) {
      // The last inner row has the zero end derivative as its right neighbour. For values 0, 1, 0
      // the spacing is 0.5, rhs[1] is −48 and m[1] becomes −12.
      const double next = (i + 2 < n) ? sp.m[i + 1] : 0.0;
      sp.m[i] = (rhs[i] - next) / diag[i];
      if (i == 1) break;
    }
  }
  sp.y = std::move(values);
  return sp;
}

double spline_value(const NaturalCubicSpline& sp, double x) {
  const std::size_t n = sp.y.size();
  if (n < 2) return n == 1 ? sp.y[0] : 1.0;
  const double q = x / sp.s;
  std::size_t i = 0;
  // The clamp comes before the cast, since converting a double too large for size_t is undefined.
  // Negative and NaN positions stay on piece 0, so i + 1 is a valid index in each case.
  if (q > 0) i = q >= double(n - 2) ? n - 2 : std::size_t(q);
  const double t = x - double(i) * sp.s;
  const double u = sp.s - t;
  const double mi = sp.m[i], mj = sp.m[i + 1];
  return (mi * u * u * u + mj * t * t * t) / (6.0 * sp.s) + (sp.y[i] / sp.s - mi * sp.s / 6.0) * u +
         (sp.y[i + 1] / sp.s - mj * sp.s / 6.0) * t;
}

double scaled_spline_value(const NaturalCubicSpline& sp, double x) {
  return spline_value(sp, x) / sp.divisor;
}

std::optional<OddPolynomial> fit_odd_polynomial(const std::array<double, 4>& b,
                                                const std::array<double, 4>& t, double x) {
  if (!(x > 0) || !std::isfinite(x)) return std::nullopt;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!std::isfinite(b[k]) || !std::isfinite(t[k])) return std::nullopt;
    // Strict increase keeps the divisor b[k] − pb in `profile` above zero.
    if (k > 0 && !(b[k] > b[k - 1])) return std::nullopt;
  }
  // A first breakpoint of 0 is allowed: the samples lie above 0, so the segment of zero length is
  // passed over without a division.
  if (!(b[0] >= 0)) return std::nullopt;
  const auto profile = [&](double d) {
    double pb = 0, pt = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (d < b[k]) return pt + (d - pb) / (b[k] - pb) * (t[k] - pt);
      pb = b[k];
      pt = t[k];
    }
    return t[3];
  };
  Matrix4x5 m{};
  for (int i = 1; i <= 256; ++i) {
    const double w = double(i) / 256.0;
    // Dividing by x makes the target a ratio. When t equals b and x is at most b[3], a equals w
    // and the fit comes out near (1, 0, 0, 0).
    const double a = profile(x * w) / x;
    const double w2 = w * w;
    const std::array<double, 4> pw{w, w * w2, w * w2 * w2, w * w2 * w2 * w2};
    // Adds this sample to the normal equations: sums of power products on the left, and the target
    // times each power in column 4.
    for (std::size_t p = 0; p < 4; ++p) {
      for (std::size_t q = 0; q < 4; ++q) m[p][q] += pw[p] * pw[q];
      m[p][4] += a * pw[p];
    }
  }
  const auto c = solve_linear4(m);
  if (!c) return std::nullopt;
  return OddPolynomial{*c, x};
}

std::optional<std::array<double, 4>> solve_linear4(Matrix4x5 a) {
  double largest = 0;
  for (const auto& row : a) {
    for (double v : row) {
      if (!std::isfinite(v)) return std::nullopt;
    }
    for (std::size_t j = 0; j < 4; ++j) largest = std::max(largest, std::abs(row[j]));
  }
  // The threshold follows the size of the coefficients, so scaling the whole system does not
  // change the verdict. The absolute minimum catches an all-zero matrix, whose relative threshold
  // would be 0 and let a zero pivot through.
  const double floor = std::max(1e-300, largest * 1e-13);
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < 4; ++r) {
      if (std::abs(a[r][k]) >= std::abs(a[pivot][k])) pivot = r;
    }
    if (!(std::abs(a[pivot][k]) >= floor)) return std::nullopt;
    std::swap(a[k], a[pivot]);
    for (std::size_t r = k + 1; r < 4; ++r) {
      const double f = a[r][k] / a[k][k];
      for (std::size_t c = k; c < 5; ++c) a[r][c] -= f * a[k][c];
    }
  }
  std::array<double, 4> x{};
  // Tests before it decrements, so the unsigned k visits 3, 2, 1, 0 and stops without wrapping.
  for (std::size_t k = 4; k-- > 0;) {
    double sum = a[k][4];
    for (std::size_t c = k + 1; c < 4; ++c) sum -= a[k][c] * x[c];
    x[k] = sum / a[k][k];
    if (!std::isfinite(x[k])) return std::nullopt;
  }
  return x;
}

// An empty list gives false, and so does a NaN entry, because its comparison fails.
bool differs_from_one(const std::vector<float>& values, float tolerance) {
  return std::any_of(values.begin(), values.end(),
                     [&](float v) { return std::abs(v - 1.0f) > tolerance; });
}

std::optional<tiff::IfdMap> read_ifd0(tiff::IfdReader& reader) {
  auto ifd = tiff::read_ifd(reader, reader.first_ifd_offset);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

std::string read_make_lowercase(tiff::IfdReader& reader) {
  auto ifd0 = read_ifd0(reader);
  if (!ifd0) return {};
  std::string make = tag_text(reader, *ifd0, tiff::kTagMake);
  for (char& ch : make) {
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
    // intact.
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  return make;
}

std::optional<tiff::IfdMap> read_pointed_ifd(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                             uint16_t tag,
                                             std::initializer_list<uint16_t> extra_types) {
  auto it = ifd.find(tag);
  if (it == ifd.end()) return std::nullopt;
  const uint16_t type = it->second.field_type;
  const bool allowed = type == tiff::kTypeLong || type == tiff::kTypeIfd ||
                       std::find(extra_types.begin(), extra_types.end(), type) != extra_types.end();
  // The type is checked before the value is followed, so an entry of another type is not taken for
  // a directory offset.
  if (!allowed) return std::nullopt;
  auto sub = tiff::read_ifd(reader, it->second.offset(reader.order()));
  if (!sub) return std::nullopt;
  return std::move(*sub);
}

std::optional<std::vector<uint8_t>> tag_bytes(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                              uint16_t tag) {
  auto it = ifd.find(tag);
  if (it == ifd.end()) return std::nullopt;
  auto bytes = tiff::entry_data_bytes(reader, it->second);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<float>> tag_floats(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                             uint16_t tag) {
  auto it = ifd.find(tag);
  if (it == ifd.end()) return std::nullopt;
  return tiff::entry_as_floats(reader, it->second);
}

std::string tag_text(tiff::IfdReader& reader, const tiff::IfdMap& ifd, uint16_t tag) {
  auto bytes = tag_bytes(reader, ifd, tag);
  if (!bytes) return {};
  return tiff::utf8_lossy(base::ByteView(bytes->data(), bytes->size()));
}

uint32_t saturating_u32(float value) {
  if (!(value > 0)) return 0;
  // The bound is 2³², because 2³² − 1 has no exact float. The cast below would be undefined from
  // here up; the largest float that reaches it is 4294967040.
  if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(value);
}

LensCorrection builtin_record(std::string name, bool file_correction) {
  LensCorrection c;
  c.name = std::move(name);
  c.centre_x = 0.5f;
  c.centre_y = 0.5f;
  c.stored_in_file = file_correction;
  return c;
}

LensCorrection model_record(std::string name, std::array<float, 2> centre, ModelTables tables) {
  // Records made from a model are marked as stored in the file; parts without a table keep the
  // state builtin_record gave them.
  LensCorrection out = builtin_record(std::move(name), true);
  out.centre_x = centre[0];
  out.centre_y = centre[1];
  out.distortion = std::move(tables.distortion);
  if (tables.aberration) {
    out.ca_red = std::move(tables.aberration->first);
    out.ca_blue = std::move(tables.aberration->second);
  }
  return out;
}

}  // namespace trevanoke::decode::lens
