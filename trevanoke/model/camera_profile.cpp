/*
 * Builds and compares parts of a camera profile and checks a whole profile before use. The checks
 * nest: the profile check runs the look check, which runs the settings check, and both pass their
 * HSV tables to the same table check. The first failed rule ends the check with its message, and
 * no value is clamped or altered on the way.
 */
#include "trevanoke/model/camera_profile.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/model/check_support.h"

namespace trevanoke::model {
namespace {

using namespace check_support;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Looks at the values only; the length of the curve is not tested here.
bool sampled_curve_valid(const SampledCurve& c) {
  return std::all_of(c.begin(), c.end(), [](float v) { return in_range(v, 0.0f, 1.0f); });
}

// Determinant by expansion along the first row, in single precision.
float determinant(const Matrix3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace

SampledCurve identity_sampled_curve() {
  SampledCurve c(kSampledCurveSize);
  // Dividing by 4096, one less than the sample count, makes the last sample exactly 1.
  for (std::size_t i = 0; i < kSampledCurveSize; ++i) c[i] = static_cast<float>(i) / 4096.0f;
  return c;
}

// Compares tables by content, so two separately decoded copies are equal. The pointer test first
// spares that work for a shared table and also covers two null ones.
bool operator==(const RgbLook& a, const RgbLook& b) {
  if (a.look_amount != b.look_amount || a.amount != b.amount) return false;
  if (a.table == b.table) return true;
  if (!a.table || !b.table) return false;
  return *a.table == *b.table;
}

RgbLook make_rgb_look(std::shared_ptr<const RgbTable> table, float look_amount) {
  RgbLook look;
  look.look_amount = look_amount;
  look.amount = look_amount;
  // Without a table there is no range and `amount` stays the look amount. With a range of 0 to 1,
  // a look amount of 1.5 gives `amount` 1 while `look_amount` keeps 1.5. The range must be read
  // before the pointer is moved away below.
  if (table) {
    look.amount = std::clamp(look_amount, table->min_amount, table->max_amount);
  }
  look.table = std::move(table);
  return look;
}

bool camera_profile_eq(const CameraProfile& a, const CameraProfile& b) {
  return a == b;
}

base::Status validate_profile_table(const Table& t) {
  const auto [hd, sd, vd] = t.dims;
  if (hd < 1 || hd > 256 || sd < 2 || sd > 256 || vd < 1 || vd > 256) {
    return invalid("Invalid profile table dimensions");
  }
  // The limits on the divisions do not imply the entry limit: 256 × 256 × 16 passes them but makes
  // 1,048,576 entries and is refused.
  const std::uint64_t count = std::uint64_t{hd} * sd * vd;
  if (t.data.size() != count || count > 1000000) return invalid("Invalid profile table length");
  for (const HsvEntry& e : t.data) {
    if (!magnitude_at_most(e.hue_shift, 360.0f) || !in_range(e.saturation_scale, 0.0f, 10.0f) ||
        !in_range(e.value_scale, 0.0f, 10.0f)) {
      return invalid("Invalid profile table value");
    }
  }
  return {};
}

base::Status validate_look_settings(const LookSettings& s) {
  if (s.toning) {
    const Toning& t = *s.toning;
    if (!in_range(t.shadows[0], 0, 1) || !in_range(t.shadows[1], 0, 1) ||
        !in_range(t.highlights[0], 0, 1) || !in_range(t.highlights[1], 0, 1) ||
        !in_range(t.balance, -1, 1)) {
      return invalid("Invalid profile split toning");
    }
  }
  if (s.vignette) {
    const Vignette& v = *s.vignette;
    if (!in_range(v.amount, -2, 2) || !in_range(v.midpoint, 0, 1) || !in_range(v.feather, 0, 1) ||
        !in_range(v.highlights, 0, 1) || !in_range(v.roundness, -1, 1) || v.style < 1 ||
        v.style > 3) {
      return invalid("Invalid profile vignette");
    }
  }
  // Phrased as the negation of the wanted order, so a NaN split fails too. Equal neighbours are
  // refused, as are splits at 0 or 1.
  if (!(0.0f < s.splits[0] && s.splits[0] < s.splits[1] && s.splits[1] < s.splits[2] &&
        s.splits[2] < 1.0f)) {
    return invalid("Invalid profile parametric splits");
  }
  if (!magnitude_at_most(s.exposure, 10.0f)) return invalid("Invalid profile settings");
  // Everything but exposure shares the limit of 2 in magnitude, so the values are pooled into one
  // list. A new setting has to be added here to be checked.
  std::vector<float> others = {s.saturation, s.whites, s.vibrance, s.texture, s.shadow_tint};
  for (const auto& pair : s.calibration) others.insert(others.end(), pair.begin(), pair.end());
  for (const auto& triple : s.hsl) others.insert(others.end(), triple.begin(), triple.end());
  others.insert(others.end(), s.parametric.begin(), s.parametric.end());
  for (float v : others) {
    if (!magnitude_at_most(v, 2.0f)) return invalid("Invalid profile settings");
  }
  return {};
}

base::Status validate_enhanced_look(const Enhanced& e) {
  TREVANOKE_TRY(validate_look_settings(e.settings));
  if (e.uuid.size() != 32 || !std::all_of(e.uuid.begin(), e.uuid.end(), is_hex_digit)) {
    return invalid("Invalid look UUID");
  }
  for (float v : {e.highlights, e.shadows, e.clarity, e.contrast, e.blacks}) {
    if (!magnitude_at_most(v, 1.0f)) return invalid("Invalid profile tone adjustment");
  }
  // A look needs an HSV table or an RGB table and may have both.
  if (e.table) {
    TREVANOKE_TRY(validate_profile_table(*e.table));
  } else if (!e.rgb) {
    return invalid("Look has no table");
  }
  if (e.rgb) {
    if (!in_range(e.rgb->look_amount, 0, 2) || !in_range(e.rgb->amount, 0, 4)) {
      return invalid("Invalid RGB table amount");
    }
  }
  if (e.amount) {
    // The bounds meet at 1, so an accepted range always contains the amount 1.
    if (!in_range(e.amount->table_min, 0, 1) || !in_range(e.amount->table_max, 1, 2)) {
      return invalid("Invalid look amount bounds");
    }
  }
  if (!sampled_curve_valid(e.curve)) return invalid("Invalid look curve");
  if (e.channels) {
    for (const SampledCurve& c : *e.channels) {
      if (!sampled_curve_valid(c)) return invalid("Invalid look curve");
    }
  }
  return {};
}

base::Status validate_camera_profile(const CameraProfile& p) {
  if (p.enhanced) {
    if (p.enhanced->base_name.empty()) return invalid("Missing look base profile");
    TREVANOKE_TRY(validate_enhanced_look(*p.enhanced));
  }
  // Lengths are in bytes, so a name in a multi-byte script reaches the limit with fewer
  // characters.
  if (p.name.empty() || p.name.size() > 1023 || p.camera.empty() || p.camera.size() > 1023) {
    return invalid("Invalid profile identity");
  }
  if (!in_range(p.kelvin1, 1500, 25000) || !in_range(p.kelvin2, 1500, 25000)) {
    return invalid("Unsupported profile illuminant");
  }
  auto matrix_ok = [](const Matrix3& m) {
    return std::all_of(m.begin(), m.end(),
                       [](float v) { return std::isfinite(v) && std::fabs(v) < 10.0f; });
  };
  if ((p.color1 && !matrix_ok(*p.color1)) || (p.color2 && !matrix_ok(*p.color2)) ||
      !matrix_ok(p.forward1) || !matrix_ok(p.forward2)) {
    return invalid("Invalid profile matrix");
  }
  if (p.color2 && !p.color1) return invalid("Second color matrix requires the first");
  for (const auto* m : {&p.color1, &p.color2}) {
    // The negated comparison also refuses a NaN determinant. A diagonal matrix of 0.001 has
    // determinant 1e-9 and counts as singular. The forward matrices are not tested for this, so
    // their all-zero default passes.
    if (*m && !(std::fabs(determinant(**m)) > 1e-8f))
      return invalid("Singular profile color matrix");
  }
  if (!magnitude_at_most(p.exposure, 5.0f)) return invalid("Invalid profile exposure");
  for (const auto* t : {&p.hue1, &p.hue2, &p.look}) {
    if (*t) TREVANOKE_TRY(validate_profile_table(**t));
  }
  // The rule applies only when both hue tables exist; the look table may have its own divisions
  // and encoding.
  if (p.hue1 && p.hue2 && (p.hue1->dims != p.hue2->dims || p.hue1->srgb != p.hue2->srgb)) {
    return invalid("Inconsistent profile tables");
  }
  if (p.tone.size() < 2 || p.tone.size() > 65536) return invalid("Invalid profile tone curve");
  for (std::size_t i = 0; i < p.tone.size(); ++i) {
    const CurvePoint& q = p.tone[i];
    if (!in_range(q.x, 0, 1) || !in_range(q.y, 0, 1)) return invalid("Invalid profile tone curve");
    // Inputs must strictly rise while outputs may stay level but not fall. Points at x 0, 0.5, 0.5
    // are refused for the repeated input. The curve need not start at 0 or end at 1.
    if (i > 0 && (!(q.x > p.tone[i - 1].x) || q.y < p.tone[i - 1].y)) {
      return invalid("Invalid profile tone curve");
    }
  }
  return {};
}

}  // namespace trevanoke::model
