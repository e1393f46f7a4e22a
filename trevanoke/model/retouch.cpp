#include "trevanoke/model/retouch.h"

#include <cmath>
#include <cstdint>

#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::model {
namespace {

base::Status invalid(const char* message) {
  return base::fail(base::ErrorKind::kInvalid, message);
}

bool in_range(float x, float lo, float hi) {
  return std::isfinite(x) && x >= lo && x <= hi;
}
bool magnitude_at_most(float x, float m) {
  return std::isfinite(x) && std::fabs(x) <= m;
}
bool point_within(const MaskPoint& p, float m) {
  return magnitude_at_most(p[0], m) && magnitude_at_most(p[1], m);
}

// Decodes the next code point of valid UTF-8 at s[i], advancing i; -1 for invalid input.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() - i < len) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return static_cast<std::int32_t>(cp);
}

bool is_control(std::int32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// 1..256 bytes of valid UTF-8 without control characters.
bool provenance_ok(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t cp = next_code_point(s, i);
    if (cp < 0 || is_control(cp)) return false;
  }
  return true;
}

// As provenance_ok, and not beginning or ending with white space.
bool summary_ok(std::string_view s) {
  if (!provenance_ok(s)) return false;
  std::size_t i = 0;
  std::int32_t first = next_code_point(s, i);
  std::int32_t last = first;
  while (i < s.size()) last = next_code_point(s, i);
  return !is_white_space(first) && !is_white_space(last);
}

base::Status check_generated(const RetouchOp& op) {
  if (!op.patch) return invalid("A generated spot has no patch");
  if (op.offset[0] != 0.0f || op.offset[1] != 0.0f) {
    return invalid("A generated spot copies from nowhere");
  }
  const RetouchPatch& p = *op.patch;
  const auto& r = p.rect;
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
  if (p.summary && !summary_ok(*p.summary)) return invalid("Invalid generated patch summary");
  return {};
}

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
  const auto& spot = std::get<RetouchShape::Spot>(op.shape.value);
  if (!point_within(spot.center, 2.0f) || !in_range(spot.radius, 0.0001f, 0.5f)) {
    return invalid("Invalid spot");
  }
  return {};
}

}  // namespace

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
  if (ok) {
    if (const auto* pet = std::get_if<RedEyeKind::Pet>(&op.kind.value); pet && pet->catchlight) {
      const float cx = (*pet->catchlight)[0];
      const float cy = (*pet->catchlight)[1];
      const float rho = op.correlation;
      const float q = (cx * cx - 2.0f * rho * cx * cy + cy * cy) / (1.0f - rho * rho);
      ok = std::isfinite(cx) && std::isfinite(cy) && q <= 1.0001f;
    }
  }
  if (!ok) return invalid("Invalid red eye correction");
  return {};
}

}  // namespace trevanoke::model
