// The masks of a recipe: mask shapes (brush, gradients, colour and lightness ranges, stored
// rasters), the components and groups built from them, the local adjustment a group applies,
// and their checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/field_visit.h"

namespace trevanoke::model {

// A point (x, y) in normalised image coordinates: the image spans 0..1 on both axes.
using MaskPoint = std::array<float, 2>;
// An Oklab colour (L, a, b).
using OklabColor = std::array<float, 3>;

// An immutable list shared by reference count: copying a shape, an operation or a whole recipe
// shares the items instead of copying them; the list is freed with its last holder (the count
// is atomic). Equality compares the items.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  explicit SharedList(std::vector<T> items)
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {
  }
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* begin() const { return items_ ? items_->data() : nullptr; }
  const T* end() const { return items_ ? items_->data() + items_->size() : nullptr; }
  const T& operator[](std::size_t i) const {
    TREVANOKE_DASSERT(i < size());
    return (*items_)[i];
  }
  const std::vector<T>& items() const {
    static const std::vector<T> kEmpty;
    return items_ ? *items_ : kEmpty;
  }
  // True when both hold the same storage (a copy shares it).
  bool shares_storage_with(const SharedList& other) const { return items_ == other.items_; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items() == b.items();
  }

 private:
  std::shared_ptr<const std::vector<T>> items_;
};

using PointList = SharedList<MaskPoint>;

// A shared list is saved as the array of its items.
template <class T>
base::json::JsonResult<SharedList<T>> json_read(base::json::Tag<SharedList<T>>,
                                                const base::json::Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<T> items,
                             base::json::read_list(v, base::json::read_value<T>));
  return SharedList<T>(std::move(items));
}
template <class T>
void json_write(base::json::Writer& w, const SharedList<T>& list) {
  base::json::write_value(w, list.items());
}

// How a component's coverage c joins the mask m built from the components before it.
enum class MaskOp : std::uint8_t {
  kAdd,        // m = max(m, c)
  kSubtract,   // m = max(m - c, 0)
  kIntersect,  // m = min(m, c)
};
inline constexpr std::string_view kMaskOpNames[] = {"Add", "Subtract", "Intersect"};

// One stroke of a brush shape.
struct BrushStroke {
  PointList points;        // the stroke's path
  float radius = 0.0f;     // normalised length
  float feather = 0.0f;    // fraction of the radius over which the brush fades, 0..1
  float flow = 0.0f;       // coverage added (or removed when erasing) where it passes, 0..1
  float density = 0.0f;    // the most coverage a painting stroke builds up, 0..1
  bool erase = false;      // removes coverage instead of adding it
  bool auto_mask = false;  // confined to pixels resembling the colour along the stroke

  static constexpr base::json::RecordShape json_shape{
      "BrushStroke", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("points", self.points));
    v(field("radius", self.radius));
    v(field("feather", self.feather));
    v(field("flow", self.flow));
    v(field("density", self.density));
    v(field("erase", self.erase));
    v(field("auto_mask", self.auto_mask));
  }
  friend bool operator==(const BrushStroke&, const BrushStroke&) = default;
};

// One colour sample of a colour-range shape: a point sample (one colour) or an area sample (a
// list of colours). The evaluator treats every colour alike; the forms differ in grouping and
// JSON form (an area sample needs saved-recipe version 16).
struct StoredSample {
  struct Area {
    std::vector<OklabColor> colors;
    friend bool operator==(const Area&, const Area&) = default;
  };
  std::variant<OklabColor, Area> value;

  bool is_area() const { return value.index() == 1; }
  friend bool operator==(const StoredSample&, const StoredSample&) = default;
};

// The saved form of a sample (mask_json.cpp): a bare colour or {"area": [colours]}.
base::json::JsonResult<StoredSample> json_read(base::json::Tag<StoredSample>,
                                               const base::json::Value& v);
void json_write(base::json::Writer& w, const StoredSample& sample);

// What produced a stored mask raster; kept and written back unchanged.
struct BitmapSource {
  std::string feature;
  std::string model;
  std::string input;

  static constexpr base::json::RecordShape json_shape{
      "BitmapSource", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("feature", self.feature));
    v(field("model", self.model));
    v(field("input", self.input));
  }
  friend bool operator==(const BitmapSource&, const BitmapSource&) = default;
};

// Coverage read from a stored raster: a recipe asset of 8-bit coverage in one channel.
struct BitmapMask {
  std::string id;           // the raster's content id
  std::uint32_t width = 0;  // the raster's size in pixels
  std::uint32_t height = 0;
  std::uint32_t sampling = 1;  // must be 1
  std::optional<BitmapSource> source;

  static constexpr base::json::RecordShape json_shape{
      "BitmapMask", base::json::UnknownKeys::kIgnore, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("id", self.id));
    v(field("width", self.width));
    v(field("height", self.height));
    v(field("sampling", self.sampling));
    v(field("source", self.source).defaulted().omit_default());
  }
  friend bool operator==(const BitmapMask&, const BitmapMask&) = default;
};

// The shape of one mask component. The variants, in order: Brush, Linear, Radial, ColorRange,
// LuminanceRange, Bitmap.
struct MaskShape {
  // Coverage painted by the strokes.
  struct Brush {
    std::vector<BrushStroke> strokes;
    static constexpr base::json::RecordShape json_shape{
        "variant MaskShape::Brush", base::json::UnknownKeys::kIgnore,
        base::json::Presence::kRequired, /*accept_array=*/false};
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v(field("strokes", self.strokes));
    }
    friend bool operator==(const Brush&, const Brush&) = default;
  };
  // Full coverage at `from` fading to none at `to`.
  struct Linear {
    MaskPoint from{};
    MaskPoint to{};
    static constexpr base::json::RecordShape json_shape{
        "variant MaskShape::Linear", base::json::UnknownKeys::kIgnore,
        base::json::Presence::kRequired, /*accept_array=*/false};
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v(field("from", self.from));
      v(field("to", self.to));
    }
    friend bool operator==(const Linear&, const Linear&) = default;
  };
  // An ellipse with semi-axes `radii` rotated by `angle` degrees; full coverage within the
  // fraction 1 - feather of its size.
  struct Radial {
    MaskPoint center{};
    std::array<float, 2> radii{};
    float angle = 0.0f;
    float feather = 0.0f;
    static constexpr base::json::RecordShape json_shape{
        "variant MaskShape::Radial", base::json::UnknownKeys::kIgnore,
        base::json::Presence::kRequired, /*accept_array=*/false};
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v(field("center", self.center));
      v(field("radii", self.radii));
      v(field("angle", self.angle));
      v(field("feather", self.feather));
    }
    friend bool operator==(const Radial&, const Radial&) = default;
  };
  // Pixels whose colour is near a sampled one; `amount` widens the range (0..1).
  struct ColorRange {
    std::vector<StoredSample> samples;
    float amount = 0.0f;
    static constexpr base::json::RecordShape json_shape{
        "variant MaskShape::ColorRange", base::json::UnknownKeys::kIgnore,
        base::json::Presence::kRequired, /*accept_array=*/false};
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v(field("samples", self.samples));
      v(field("amount", self.amount));
    }
    friend bool operator==(const ColorRange&, const ColorRange&) = default;
  };
  // Full coverage for an Oklab lightness from low to high, fading linearly over falloff
  // (below, above).
  struct LuminanceRange {
    float low = 0.0f;
    float high = 0.0f;
    std::array<float, 2> falloff{};
    static constexpr base::json::RecordShape json_shape{
        "variant MaskShape::LuminanceRange", base::json::UnknownKeys::kIgnore,
        base::json::Presence::kRequired, /*accept_array=*/false};
    TREVANOKE_FIELD_VISITORS
    template <class Self, class V>
    static void visit_fields_of(Self& self, V& v) {
      v(field("low", self.low));
      v(field("high", self.high));
      v(field("falloff", self.falloff));
    }
    friend bool operator==(const LuminanceRange&, const LuminanceRange&) = default;
  };
  using Bitmap = BitmapMask;

  using Variant = std::variant<Brush, Linear, Radial, ColorRange, LuminanceRange, Bitmap>;
  Variant value;

  MaskShape() = default;
  template <class S>
  requires std::is_constructible_v<Variant, S&&> MaskShape(S&& s)
      : value(std::forward<S>(s)) {}  // NOLINT: a shape from its variant

  // The variant's name as saved: "Brush", "Linear", "Radial", "ColorRange", "LuminanceRange"
  // or "Bitmap".
  std::string_view variant_name() const;
  friend bool operator==(const MaskShape&, const MaskShape&) = default;
};

// The saved form of a shape (mask_json.cpp): {"Variant": {fields}}.
base::json::JsonResult<MaskShape> json_read(base::json::Tag<MaskShape>, const base::json::Value& v);
void json_write(base::json::Writer& w, const MaskShape& shape);

// One shape of a group, combined with the mask built so far.
struct MaskComponent {
  MaskOp op = MaskOp::kAdd;
  bool invert = false;   // the shape's coverage is inverted before it joins
  float opacity = 1.0f;  // multiplies the shape's coverage, 0..1
  MaskShape shape;
  bool invert_after = false;  // the mask so far is inverted after this component joined

  static constexpr base::json::RecordShape json_shape{
      "MaskComponent", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("op", self.op).names(kMaskOpNames));
    v(field("invert", self.invert));
    v(field("opacity", self.opacity));
    v(field("shape", self.shape));
    v(field("invert_after", self.invert_after).defaulted().omit_default());
  }
  friend bool operator==(const MaskComponent&, const MaskComponent&) = default;
};

// The local offsets a group applies: slider values / 100, except exposure (stops) and hue
// (degrees). All zero changes nothing.
struct LocalAdjust {
  float temperature = 0.0f;
  float tint = 0.0f;
  float exposure = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  float texture = 0.0f;
  float clarity = 0.0f;
  float dehaze = 0.0f;
  float hue = 0.0f;
  float saturation = 0.0f;
  float sharpness = 0.0f;
  float noise = 0.0f;
  std::array<float, 2> color{};  // tint colour: hue as a fraction of a turn, strength

  static constexpr base::json::RecordShape json_shape{"LocalAdjust",
                                                      base::json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  friend bool operator==(const LocalAdjust&, const LocalAdjust&) = default;

  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("temperature", self.temperature));
    v(field("tint", self.tint));
    v(field("exposure", self.exposure));
    v(field("contrast", self.contrast));
    v(field("highlights", self.highlights));
    v(field("shadows", self.shadows));
    v(field("whites", self.whites));
    v(field("blacks", self.blacks));
    v(field("texture", self.texture));
    v(field("clarity", self.clarity));
    v(field("dehaze", self.dehaze));
    v(field("hue", self.hue));
    v(field("saturation", self.saturation));
    v(field("sharpness", self.sharpness));
    v(field("noise", self.noise));
    v(field("color", self.color));
  }
};

// One local adjustment: a mask made of components and the adjustment applied where it reaches.
struct MaskGroup {
  std::string name;                       // at most 256 bytes of UTF-8
  std::vector<MaskComponent> components;  // at most 32, combined in list order
  bool invert = false;                    // inverts the combined mask
  float amount = 1.0f;                    // strength of the whole adjustment, 0..2
  LocalAdjust adjust;
  bool hidden = false;  // kept, saved and validated, but changes nothing

  static constexpr base::json::RecordShape json_shape{"MaskGroup",
                                                      base::json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("name", self.name));
    v(field("components", self.components));
    v(field("invert", self.invert));
    v(field("amount", self.amount));
    v(field("adjust", self.adjust));
    v(field("hidden", self.hidden));
  }
  friend bool operator==(const MaskGroup&, const MaskGroup&) = default;
};

// Checks a whole group: component count, amount, name length, each component's opacity and
// shape in order, then the adjustment. The first failure's fixed sentence, e.g. "Too many mask
// components", "Invalid radial gradient", "Invalid mask adjustment".
base::Status validate_mask_group(const MaskGroup& group);

// Checks one shape alone (the shape step of validate_mask_group).
base::Status validate_mask_shape(const MaskShape& shape);

// "Invalid mask adjustment" when a value is not finite or outside its range.
base::Status validate_mask_adjustment(const LocalAdjust& adjust);

// Whether the group changes any pixel: not hidden, with components, a positive amount and some
// non-zero value among the fifteen scalars and the tint strength (NaN counts as non-zero). The
// render paths skip groups that fail it before planning mask work.
bool correction_has_effect(const MaskGroup& group);
inline bool mask_group_has_effect(const MaskGroup& group) {
  return correction_has_effect(group);
}

}  // namespace trevanoke::model
