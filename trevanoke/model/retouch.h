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

// A round spot.
struct RetouchSpot {
  MaskPoint center{};
  float radius = 0.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("center", self.center);
    v("radius", self.radius);
  }
  friend bool operator==(const RetouchSpot&, const RetouchSpot&) = default;
};

// A spot painted along one path.
struct RetouchBrush {
  PointList points;
  float radius = 0.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("points", self.points);
    v("radius", self.radius);
  }
  friend bool operator==(const RetouchBrush&, const RetouchBrush&) = default;
};

// A spot painted along several paths with one radius (generated spots only).
struct RetouchStrokes {
  SharedList<PointList> strokes;
  float radius = 0.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("strokes", self.strokes);
    v("radius", self.radius);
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

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("width", self.width);
    v("height", self.height);
    v("rect", self.rect);
    v("generator", self.generator);
    v("model", self.model);
    v("ai_denoise", self.ai_denoise);
    v("summary", self.summary);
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

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("mode", self.mode);
    v("shape", self.shape);
    v("feather", self.feather);
    v("opacity", self.opacity);
    v("offset", self.offset);
    v("patch", self.patch);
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
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v("catchlight", self.catchlight);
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

// One red-eye correction: an ellipse around the eye and how its pupil is darkened.
// The saved form of an operation (retouch_json.cpp).
base::json::JsonResult<RetouchOp> json_read(base::json::Tag<RetouchOp>, const base::json::Value& v);
void json_write(base::json::Writer& w, const RetouchOp& op);

struct RedEyeOp {
  RedEyeKind kind;                // defaults to Red when read
  MaskPoint center{};             // centre of the ellipse
  std::array<float, 2> radius{};  // semi-axes along x and y
  float correlation = 0.0f;       // tilt as the correlation of x and y offsets, -0.95..0.95
  float pupil_size = 0.0f;        // 0..1
  float darken = 0.0f;            // 0..1

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("kind", self.kind);
    v("center", self.center);
    v("radius", self.radius);
    v("correlation", self.correlation);
    v("pupil_size", self.pupil_size);
    v("darken", self.darken);
  }
  friend bool operator==(const RedEyeOp&, const RedEyeOp&) = default;
};

// The first failing check's fixed sentence, e.g. "Invalid spot removal settings", "A generated
// spot has no patch", "Invalid spot".
base::Status validate_retouch_op(const RetouchOp& op);

// "Invalid red eye correction" when any bound fails.
base::Status validate_red_eye(const RedEyeOp& op);

}  // namespace trevanoke::model
