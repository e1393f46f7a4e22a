/*
 * Checks one spot removal or one red-eye correction against fixed bounds and returns the sentence
 * of the first check that fails. A spot goes through its common settings, then its patch, then its
 * shape, so an op with several faults reports the earliest stage. The helpers read the op without
 * changing it, and some rely on tests made before them.
 */
#include "trevanoke/model/retouch.h"

#include <cmath>
#include <cstdint>

#include "trevanoke/base/text.h"
#include "trevanoke/model/check_support.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::model {
namespace {

using namespace check_support;

// 1..256 bytes of valid UTF-8 without control characters.
bool provenance_ok(std::string_view s) {
  return !s.empty() && s.size() <= 256 && base::is_valid_utf8(s) && !base::has_control_character(s);
}

// As provenance_ok, and not beginning or ending with white space.
bool summary_ok(std::string_view s) {
  return provenance_ok(s) && base::trim(s).size() == s.size();
}

// Runs for kGenerate ops. The patch is tested for presence first, since everything after the
// offset test reads through it.
base::Status check_generated(const RetouchOp& op) {
  if (!op.patch) return invalid("A generated spot has no patch");
  if (op.offset[0] != 0.0f || op.offset[1] != 0.0f) {
    return invalid("A generated spot copies from nowhere");
  }
  const RetouchPatch& p = *op.patch;
  const auto& r = p.rect;
  // The strict comparisons refuse a rectangle without area: left 0.2 with right 0.2 fails although
  // both lie in 0..1.
  if (!in_range(r[0], 0.0f, 1.0f) || !in_range(r[1], 0.0f, 1.0f) || !in_range(r[2], 0.0f, 1.0f) ||
      !in_range(r[3], 0.0f, 1.0f) || !(r[2] > r[0]) || !(r[3] > r[1])) {
    return invalid("Invalid generated patch placement");
  }
  if (p.width < 1 || p.width > 2048 || p.height < 1 || p.height > 2048) {
    return invalid("A generated patch is at most 2048 pixels along either side");
  }
  if (!is_valid_asset_id(p.id)) return invalid("Invalid generated patch id");
  if (!provenance_ok(p.generator) || !provenance_ok(p.model)) {
    return invalid("Invalid generated patch provenance");
  }
  // A missing summary passes, but a present one must hold text: an empty string fails in
  // provenance_ok.
  if (p.summary && !summary_ok(*p.summary)) return invalid("Invalid generated patch summary");
  return {};
}

// An empty path passes here, so callers test for emptiness themselves.
bool path_ok(const PointList& points) {
  for (const MaskPoint& p : points) {
    if (!point_within(p, 2.0f)) return false;
  }
  return true;
}

base::Status check_shape(const RetouchOp& op) {
  if (const auto* strokes = std::get_if<RetouchShape::Strokes>(&op.shape.value)) {
    if (op.mode != RetouchMode::kGenerate) {
      return invalid("Only a generated spot is painted in several strokes");
    }
    bool ok = !strokes->strokes.empty();
    // The 4096 points are shared by all strokes: two strokes of 3000 points each pass singly, but
    // the second brings the total to 6000 and fails.
    std::size_t total = 0;
    for (const PointList& stroke : strokes->strokes) {
      if (!ok) break;
      total += stroke.size();
      ok = !stroke.empty() && path_ok(stroke) && total <= 4096;
    }
    if (!ok || !in_range(strokes->radius, 0.0001f, 0.5f)) {
      return invalid("Invalid strokes of a generated spot");
    }
    return {};
  }
  if (const auto* brush = std::get_if<RetouchShape::Brush>(&op.shape.value)) {
    if (brush->points.empty() || brush->points.size() > 4096 || !path_ok(brush->points) ||
        !in_range(brush->radius, 0.0001f, 0.5f)) {
      return invalid("Invalid spot removal brush");
    }
    return {};
  }
  // Spot is the one alternative left after the two returns above, so std::get finds it.
  const auto& spot = std::get<RetouchShape::Spot>(op.shape.value);
  if (!point_within(spot.center, 2.0f) || !in_range(spot.radius, 0.0001f, 0.5f)) {
    return invalid("Invalid spot");
  }
  return {};
}

}  // namespace

// The names stand in the order of the alternatives in Variant, because index() selects them.
std::string_view RetouchShape::variant_name() const {
  static constexpr std::string_view kNames[] = {"Spot", "Brush", "Strokes"};
  return kNames[value.index()];
}

base::Status validate_retouch_op(const RetouchOp& op) {
  if (!in_range(op.feather, 0.0f, 1.0f) || !in_range(op.opacity, 0.0f, 1.0f) ||
      !point_within(op.offset, 2.0f)) {
    return invalid("Invalid spot removal settings");
  }
  if (op.mode == RetouchMode::kGenerate) {
    TREVANOKE_TRY(check_generated(op));
  } else if (op.patch) {
    return invalid("Only a generated spot has a patch");
  }
  return check_shape(op);
}

base::Status validate_red_eye(const RedEyeOp& op) {
  bool ok = point_within(op.center, 2.0f) && in_range(op.radius[0], 0.0001f, 0.25f) &&
            in_range(op.radius[1], 0.0001f, 0.25f) && magnitude_at_most(op.correlation, 0.95f) &&
            in_range(op.pupil_size, 0.0f, 1.0f) && in_range(op.darken, 0.0f, 1.0f);
  // Runs after the bounds hold, so correlation is within 0.95 and the divisor below is at least
  // 0.0975, never zero.
  if (ok) {
    if (const auto* pet = std::get_if<RedEyeKind::Pet>(&op.kind.value); pet && pet->catchlight) {
      const float cx = (*pet->catchlight)[0];
      const float cy = (*pet->catchlight)[1];
      const float rho = op.correlation;
      // Squared distance in the tilted ellipse's measure, 1 being the edge. With rho 0.5 the point
      // (1, 0) gives 1 / 0.75 = 1.33 and is refused; with rho 0 it gives 1 and passes. The extra
      // 0.0001 absorbs rounding at the edge.
      const float q = (cx * cx - 2.0f * rho * cx * cy + cy * cy) / (1.0f - rho * rho);
      ok = std::isfinite(cx) && std::isfinite(cy) && q <= 1.0001f;
    }
  }
  if (!ok) return invalid("Invalid red eye correction");
  return {};
}

}  // namespace trevanoke::model
