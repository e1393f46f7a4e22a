// The local repairs of a recipe: spot removals (heal, clone, generated patches) and red-eye
// corrections, with their checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/field_visit.h"
#include "trevanoke/model/mask.h"

namespace trevanoke::model {

// How a spot is filled: from the source area at `offset` (heal, clone) or from its stored
// generated pixels.
enum class RetouchMode : std::uint8_t { kHeal, kClone, kGenerate };
inline constexpr std::string_view kRetouchModeNames[] = {"Heal", "Clone", "Generate"};

// A round spot.
struct RetouchSpot {
  MaskPoint center{};
  float radius = 0.0f;
  static constexpr base::json::RecordShape json_shape{"variant RetouchShape::Spot",
                                                      base::json::UnknownKeys::kIgnore,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("center", self.center));
    v(field("radius", self.radius));
  }
  friend bool operator==(const RetouchSpot&, const RetouchSpot&) = default;
};

// A spot painted along one path.
struct RetouchBrush {
  PointList points;
  float radius = 0.0f;
  static constexpr base::json::RecordShape json_shape{"variant RetouchShape::Brush",
                                                      base::json::UnknownKeys::kIgnore,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("points", self.points));
    v(field("radius", self.radius));
  }
  friend bool operator==(const RetouchBrush&, const RetouchBrush&) = default;
};

// A spot painted along several paths with one radius (generated spots only).
struct RetouchStrokes {
  SharedList<PointList> strokes;
  float radius = 0.0f;
  static constexpr base::json::RecordShape json_shape{"variant RetouchShape::Strokes",
                                                      base::json::UnknownKeys::kIgnore,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("strokes", self.strokes));
    v(field("radius", self.radius));
  }
  friend bool operator==(const RetouchStrokes&, const RetouchStrokes&) = default;
};

// Where a spot is. The variants, in order: Spot, Brush, Strokes.
struct RetouchShape {
  using Spot = RetouchSpot;
  using Brush = RetouchBrush;
  using Strokes = RetouchStrokes;

  using Variant = std::variant<Spot, Brush, Strokes>;
  Variant value;

  RetouchShape() = default;
  template <class S>
  requires std::is_constructible_v<Variant, S&&> RetouchShape(S&& s)
      : value(std::forward<S>(s)) {}  // NOLINT: a shape from its variant

  // "Spot", "Brush" or "Strokes".
  std::string_view variant_name() const;
  friend bool operator==(const RetouchShape&, const RetouchShape&) = default;
};

// The saved form of a shape (retouch_json.cpp): {"Variant": {fields}}.
base::json::JsonResult<RetouchShape> json_read(base::json::Tag<RetouchShape>,
                                               const base::json::Value& v);
void json_write(base::json::Writer& w, const RetouchShape& shape);

// The generated pixels of a Generate spot: a recipe asset of three half-precision channels.
struct RetouchPatch {
  std::string id;               // content id
  std::uint32_t width = 0;      // 1..2048
  std::uint32_t height = 0;     // 1..2048
  std::array<float, 4> rect{};  // left, top, right, bottom in normalised image coordinates
  std::string generator;        // provenance
  std::string model;            // provenance
  bool ai_denoise = false;      // kept with the patch
  std::optional<std::string> summary;

  static constexpr base::json::RecordShape json_shape{
      "RetouchPatch", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("id", self.id));
    v(field("width", self.width));
    v(field("height", self.height));
    v(field("rect", self.rect));
    v(field("generator", self.generator));
    v(field("model", self.model));
    v(field("ai_denoise", self.ai_denoise).defaulted().omit_default());
    v(field("summary", self.summary).defaulted().omit_default());
  }
  friend bool operator==(const RetouchPatch&, const RetouchPatch&) = default;
};

// One spot removal.
struct RetouchOp {
  RetouchMode mode = RetouchMode::kHeal;
  RetouchShape shape;
  float feather = 0.0f;               // softness of the edge, 0..1
  float opacity = 1.0f;               // strength of the repair, 0..1
  MaskPoint offset{};                 // source = spot + offset; (0, 0) for a generated spot
  std::optional<RetouchPatch> patch;  // Generate spots only

  static constexpr base::json::RecordShape json_shape{"RetouchOp", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("mode", self.mode).names(kRetouchModeNames));
    v(field("shape", self.shape));
    v(field("feather", self.feather));
    v(field("opacity", self.opacity));
    v(field("offset", self.offset));
    v(field("patch", self.patch).defaulted().omit_default());
  }
  friend bool operator==(const RetouchOp&, const RetouchOp&) = default;
};

// What kind of eye a red-eye correction repairs. The variants, in order: Red, Pet.
struct RedEyeKind {
  struct Red {
    friend bool operator==(const Red&, const Red&) = default;
  };
  // A pet's eye; the catch light to keep, in the ellipse's own normalised frame (u, v).
  struct Pet {
    std::optional<MaskPoint> catchlight;
    static constexpr base::json::RecordShape json_shape{"variant RedEyeKind::Pet",
                                                        base::json::UnknownKeys::kIgnore};
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v(field("catchlight", self.catchlight));
    }
    friend bool operator==(const Pet&, const Pet&) = default;
  };

  using Variant = std::variant<Red, Pet>;
  Variant value;

  RedEyeKind() = default;
  template <class S>
  requires std::is_constructible_v<Variant, S&&> RedEyeKind(S&& s)
      : value(std::forward<S>(s)) {}  // NOLINT: a kind from its variant

  bool is_pet() const { return value.index() == 1; }
  friend bool operator==(const RedEyeKind&, const RedEyeKind&) = default;
};

// The saved form of a kind (retouch_json.cpp): "Red" or {"Pet": {"catchlight": ..}}.
base::json::JsonResult<RedEyeKind> json_read(base::json::Tag<RedEyeKind>,
                                             const base::json::Value& v);
void json_write(base::json::Writer& w, const RedEyeKind& kind);

// One red-eye correction: an ellipse around the eye and how its pupil is darkened.
struct RedEyeOp {
  RedEyeKind kind;                // defaults to Red when read
  MaskPoint center{};             // centre of the ellipse
  std::array<float, 2> radius{};  // semi-axes along x and y
  float correlation = 0.0f;       // tilt as the correlation of x and y offsets, -0.95..0.95
  float pupil_size = 0.0f;        // 0..1
  float darken = 0.0f;            // 0..1

  static constexpr base::json::RecordShape json_shape{"RedEyeOp", base::json::UnknownKeys::kIgnore,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("kind", self.kind).defaulted());
    v(field("center", self.center));
    v(field("radius", self.radius));
    v(field("correlation", self.correlation).defaulted());
    v(field("pupil_size", self.pupil_size));
    v(field("darken", self.darken));
  }
  friend bool operator==(const RedEyeOp&, const RedEyeOp&) = default;
};

// The first failing check's fixed sentence, e.g. "Invalid spot removal settings", "A generated
// spot has no patch", "Invalid spot".
base::Status validate_retouch_op(const RetouchOp& op);

// "Invalid red eye correction" when any bound fails.
base::Status validate_red_eye(const RedEyeOp& op);

}  // namespace trevanoke::model
