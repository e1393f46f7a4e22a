/*
 * Turns the structured values of a settings block into recipe records in two steps.
 * import_local_corrections looks lists up by key and hands their entries to read_area,
 * read_circle, read_red_eye or read_correction, which fetch values through the member helpers and
 * map positions into the displayed photo through one LocalFrame. A reader returns a finished
 * record or a failure text, so a failed entry costs one message while the rest of its list still
 * goes in. put_local_corrections then moves the lists that are present into the recipe. Nothing is
 * kept between calls, and the frame has to come from the same photo as the settings.
 */
#include "trevanoke/interop/local_corrections.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/model/crop_frame.h"

namespace trevanoke::interop {
namespace {

using model::MaskPoint;
using Fail = std::unexpected<std::string>;

// Null both for a value that is not a struct and for a struct without the name, so callers can
// probe a text or list entry without checking its kind first.
const CrsValue* member(const CrsValue& v, std::string_view name) {
  return v.kind == CrsValue::Kind::kStruct ? v.field(name) : nullptr;
}

// Gives the address of the member's own text, not a copy, so the result must not outlive the value
// it was read from.
const std::string* member_text(const CrsValue& v, std::string_view name) {
  const CrsValue* m = member(v, name);
  return m && m->kind == CrsValue::Kind::kText ? &m->text : nullptr;
}

// Missing, malformed, infinite and NaN values all come back as nullopt. A value_or at the call
// site therefore covers bad text as well as absence, and the arithmetic built on this function
// starts from finite input.
std::optional<float> member_number(const CrsValue& v, std::string_view name) {
  const std::string* t = member_text(v, name);
  if (!t) return std::nullopt;
  auto f = base::parse_f32(base::trim(*t));
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return *f;
}

// Three-way result: "1" or "true" in any letter case, "0" or "false", and nullopt for the rest.
// Callers compare with == true or == false, so an absent or unreadable flag matches neither.
std::optional<bool> member_bool(const CrsValue& v, std::string_view name) {
  const std::string* t = member_text(v, name);
  if (!t) return std::nullopt;
  const std::string s = base::ascii_lowercase(base::trim(*t));
  if (s == "1" || s == "true") return true;
  if (s == "0" || s == "false") return false;
  return std::nullopt;
}

// Drops the fraction toward zero, so "2.7" gives 2 and "-0.5" gives 0; a missing or unreadable
// number also gives 0.
std::int32_t member_int(const CrsValue& v, std::string_view name) {
  const auto n = member_number(v, name);
  if (!n) return 0;
  const double t = std::trunc(static_cast<double>(*n));
  // The clamp comes before the cast because converting a floating value outside the int32 range is
  // undefined. It is done in double, which holds both limits exactly where float cannot.
  return static_cast<std::int32_t>(
      std::clamp(t, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Tells whether a key carries anything. Blank text and empty containers count as absent, so the
// import leaves the matching recipe list alone for them.
bool has_content(const CrsValue* v) {
  if (!v) return false;
  switch (v->kind) {
    case CrsValue::Kind::kText:
      return !base::trim(v->text).empty();
    case CrsValue::Kind::kList:
      return !v->list.empty();
    case CrsValue::Kind::kStruct:
      return !v->fields.empty();
  }
  return false;
}

MaskPoint shown(MaskPoint p, const LocalFrame& f) {
  return stored_to_displayed(p, f.orientation);
}

// Both numbers are read before the mapping, since an orientation with a quarter turn mixes x and
// y. When both are missing, the message names x.
std::expected<MaskPoint, std::string> member_point(const CrsValue& v, const LocalFrame& f,
                                                   std::string_view x_name,
                                                   std::string_view y_name) {
  const auto x = member_number(v, x_name);
  if (!x) return Fail(fmt::format("No {}", x_name));
  const auto y = member_number(v, y_name);
  if (!y) return Fail(fmt::format("No {}", y_name));
  return shown({*x, *y}, f);
}

// Numbers every one of which must be there, the first missing one named ("No {name}").
template <std::size_t N>
std::expected<std::array<float, N>, std::string> required_numbers(const CrsValue& v,
                                                                  const char* const (&names)[N]) {
  // Values land in the order of the names, and callers take them apart by position, so a reordered
  // name table needs the same change where the result is unpacked.
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto n = member_number(v, names[i]);
    if (!n) return Fail(fmt::format("No {}", names[i]));
    out[i] = *n;
  }
  return out;
}

// Fixes the type to float so that call sites can pass plain integers as limits; std::clamp itself
// would refuse a mix of float and int.
float clamp(float v, float lo, float hi) {
  return std::clamp(v, lo, hi);
}

// The longest prefix of at most 256 bytes that ends between two characters.
std::string cut_name(std::string_view name) {
  if (name.size() <= 256) return std::string(name);
  // name[end] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back. With a three-byte character at bytes 255 to 257,
  // byte 256 is a continuation and 255 is not, so 255 bytes remain.
  std::size_t end = 256;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// ----- masks

model::MaskComponent luminance_component(float lo_falloff, float low, float high, float hi_falloff,
                                         model::MaskOp op) {
  model::MaskComponent c;
  c.op = op;
  model::MaskShape::LuminanceRange range;
  range.low = low;
  range.high = high;
  range.falloff = {lo_falloff, hi_falloff};
  c.shape = range;
  return c;
}

// Reads a luminance range in either of two notations, the four-number LumRange text or the
// separate LumMin, LumMax and LumFeather. Type must be 2; a missing Type reads as 0 and so gets
// the depth message.
std::expected<model::MaskComponent, std::string> range_component(const CrsValue& fields,
                                                                 model::MaskOp op) {
  const std::int32_t type = member_int(fields, "Type");
  if (type == 1) return Fail("Color range masks are not imported");
  if (type != 2) return Fail("Depth range masks need AI (not supported)");
  float lo_falloff, low, high, hi_falloff;
  if (const std::string* range = member_text(fields, "LumRange")) {
    std::vector<float> p;
    for (std::string_view token : base::split_white_space(*range)) {
      if (auto v = base::parse_f32(token)) p.push_back(*v);
    }
    // Tokens that do not parse were dropped above, so "a 0.3 0.7 0.9" leaves three numbers and
    // fails here. The check also guards the fixed indexes below.
    if (p.size() != 4) return Fail("invalid luminance range");
    // The four numbers are outer low, inner low, inner high and outer high. "0.1 0.3 0.7 0.9"
    // gives low 0.3 and high 0.7 with a falloff of about 0.2 on both sides.
    lo_falloff = p[1] - p[0];
    low = p[1];
    high = p[2];
    hi_falloff = p[3] - p[2];
  } else {
    // One feather serves both edges, scaled to at most 0.2 of the range; the default of 0.5 gives
    // a falloff of 0.1.
    lo_falloff = hi_falloff =
        clamp(member_number(fields, "LumFeather").value_or(0.5f), 0, 1) * 0.2f;
    low = member_number(fields, "LumMin").value_or(0.0f);
    high = member_number(fields, "LumMax").value_or(1.0f);
  }
  // Numbers given out of order make a negative falloff, which becomes 0 here.
  lo_falloff = clamp(lo_falloff, 0, 1);
  hi_falloff = clamp(hi_falloff, 0, 1);
  low = clamp(low, 0, 1);
  // Keeps high from dropping below low: low 0.8 with high 0.5 becomes 0.8 and 0.8, an empty span
  // rather than a reversed one.
  high = std::max(clamp(high, 0, 1), low);
  return luminance_component(lo_falloff, low, high, hi_falloff, op);
}

// One mask of a correction: a component, nothing (an inactive mask), or the failure.
std::expected<std::optional<model::MaskComponent>, std::string> read_mask(const CrsValue& m,
                                                                          const LocalFrame& f) {
  // Only an explicit false skips the mask; a missing flag counts as active. The test comes before
  // the others, so an inactive mask of an unsupported kind does not fail its correction.
  if (member_bool(m, "MaskActive") == false) return std::nullopt;
  if (m.kind != CrsValue::Kind::kStruct) return Fail("unsupported mask ");
  model::MaskComponent c;
  const std::int32_t blend = member_int(m, "MaskBlendMode");
  // The number is cast straight to MaskOp, so the bounds here must follow that enum. A missing
  // mode reads as 0.
  if (blend < 0 || blend > 2) return Fail(fmt::format("unknown mask blend mode {}", blend));
  c.op = static_cast<model::MaskOp>(blend);
  const std::string* what = member_text(m, "What");
  if (!what) return Fail("unsupported mask ");
  c.invert = member_bool(m, "MaskInverted").value_or(false);
  if (*what == "Mask/Paint") {
    auto dabs = read_brush_dabs(m);
    if (!dabs) return Fail(dabs.error());
    const auto radius = member_number(m, "Radius");
    if (!radius) return Fail("No brush radius");
    model::MaskShape::Brush brush;
    // MaskValue does two jobs: exactly 0 marks an erasing stroke, and another value is the density
    // of a painting one. An erasing stroke gets density 1, as a density of 0 would carry over from
    // the value otherwise.
    const float value = member_number(m, "MaskValue").value_or(1.0f);
    for (const auto& stroke : dabs->strokes) {
      model::BrushStroke s;
      std::vector<MaskPoint> points;
      // Dabs arrive in stored positions and are mapped one by one, because read_brush_dabs knows
      // nothing of the frame.
      for (const MaskPoint& p : stroke) points.push_back(shown(p, f));
      s.points = model::PointList(std::move(points));
      s.radius = clamp(*radius, 0.0001f, 0.5f);
      s.erase = value == 0.0f;
      s.density = s.erase ? 1.0f : clamp(value, 0, 1);
      // CenterWeight runs opposite to feather: a weight of 0.2 gives a feather of 0.8. When it is
      // missing, both are 0.5.
      s.feather = clamp(1.0f - member_number(m, "CenterWeight").value_or(0.5f), 0, 1);
      s.flow = clamp(member_number(m, "Flow").value_or(1.0f), 0, 1);
      brush.strokes.push_back(std::move(s));
    }
    c.shape = std::move(brush);
  } else if (*what == "Mask/Gradient") {
    // The Full point goes in first and the Zero point second. The order carries the direction of
    // the gradient, so swapping them would reverse it.
    auto from = member_point(m, f, "FullX", "FullY");
    if (!from) return Fail(from.error());
    auto to = member_point(m, f, "ZeroX", "ZeroY");
    if (!to) return Fail(to.error());
    c.shape = model::MaskShape::Linear{*from, *to};
  } else if (*what == "Mask/CircularGradient") {
    // Flipped toggles the inversion already read from MaskInverted, so a mask with both set ends
    // up not inverted.
    c.invert = c.invert != (member_bool(m, "Flipped") == true);
    static constexpr const char* kEdges[] = {"Top", "Left", "Bottom", "Right"};
    auto edges = required_numbers(m, kEdges);
    if (!edges) return Fail(edges.error());
    const std::array<float, 4> edge = *edges;
    const auto roundness = member_number(m, "Roundness");
    const auto midpoint = member_number(m, "Midpoint");
    // Absent values pass, as do 0 for Roundness and 50 for Midpoint. Anything else would change
    // the shape in a way the record does not carry, so the mask fails instead of being
    // approximated.
    if ((roundness && *roundness != 0.0f) || (midpoint && *midpoint != 50.0f)) {
      return Fail("radial Roundness and Midpoint other than the defaults are not supported");
    }
    const auto [top, left, bottom, right] = edge;
    model::MaskShape::Radial r;
    // The centre is the middle of the stored edges, found before mapping: Left 0.2, Right 0.6, Top
    // 0.3 and Bottom 0.5 give (0.4, 0.4).
    r.center = shown({(left + right) / 2.0f, (top + bottom) / 2.0f}, f);
    // Half of each extent, scaled by the aspect factors so that both radii are in units of the
    // longer side. With ax 1, Left 0.2 and Right 0.6 give 0.2. fabs accepts swapped edges, and the
    // lower limit keeps a flat box from giving a zero radius. The radii stay on the ellipse's own
    // axes; the angle below carries the quarter turns.
    r.radii = {clamp(std::fabs((right - left) / 2.0f * f.ax), 0.0001f, 4),
               clamp(std::fabs((bottom - top) / 2.0f * f.ay), 0.0001f, 4)};
    // The photo's turns add 90 degrees each and the stored angle is subtracted: one turn with
    // Angle 30 gives 60. A mirrored photo reverses the sense of rotation, so the sign flips after
    // the sum, here to -60.
    float angle =
        static_cast<float>(f.orientation.turns) * 90.0f - member_number(m, "Angle").value_or(0.0f);
    if (f.orientation.mirrored) angle = -angle;
    // Wraps into -180 up to but not including 180. For 270, 450 leaves 90 and the result is -90.
    // fmod keeps the sign of its input, hence the extra 360 for negative remainders.
    float wrapped = std::fmod(angle + 180.0f, 360.0f);
    if (wrapped < 0.0f) wrapped += 360.0f;
    r.angle = wrapped - 180.0f;
    const auto feather = member_number(m, "Feather");
    r.feather = clamp(feather ? *feather / 100.0f : 0.5f, 0, 1);
    c.shape = r;
  } else if (*what == "Mask/RangeMask") {
    const CrsValue* range = member(m, "CorrectionRangeMask");
    // The range values may sit in a nested struct or directly on the mask, so the mask itself is
    // the fallback source.
    auto r = range_component(range && range->kind == CrsValue::Kind::kStruct ? *range : m, c.op);
    if (!r) return Fail(r.error());
    // range_component sets the operation but knows nothing of MaskInverted, so the inversion is
    // copied over from the component begun above.
    r->invert = c.invert;
    return std::optional(std::move(*r));
  } else if (*what == "Mask/Image") {
    static constexpr const char* kKinds[] = {
        "AI", "Select Subject", "Select Sky", "People", "Object", "AI", "Background"};
    const std::int32_t sub = member_int(m, "MaskSubType");
    // Keeps the index inside the table; 0, a missing subtype and numbers above 6 get the general
    // "AI" wording. The branch fails for each subtype, and the name serves only the message.
    const char* kind = sub >= 1 && sub <= 6 ? kKinds[sub] : "AI";
    return Fail(fmt::format("{} masks need AI (not supported)", kind));
  } else {
    return Fail(fmt::format("unsupported mask {}", *what));
  }
  return std::optional(std::move(c));
}

constexpr std::size_t kMaxGroups = 16;

// Builds one mask group. The result is a group, nothing when no component is left, or a failure; a
// single unsupported mask or setting fails the whole correction, so a group is not imported with
// part of its effect missing.
std::expected<std::optional<model::MaskGroup>, std::string> read_correction(const CrsValue& item,
                                                                            const LocalFrame& f) {
  model::MaskGroup g;
  if (const std::string* name = member_text(item, "CorrectionName")) g.name = cut_name(*name);
  g.amount = clamp(member_number(item, "CorrectionAmount").value_or(1.0f), 0, 2);
  // Switched-off corrections are still imported, as hidden groups. This differs from an inactive
  // mask inside a correction, which is dropped.
  g.hidden = member_bool(item, "CorrectionActive") == false;
  for (const char* retired : {"LocalMoire", "LocalDefringe", "LocalGrain", "LocalExposure",
                              "LocalBrightness", "LocalContrast", "LocalClarity"}) {
    // These settings have no counterpart in the record, so a non-zero value fails the correction.
    // A stored 0 has no effect and passes.
    if (auto v = member_number(item, retired); v && *v != 0.0f) {
      return Fail(fmt::format("{} is not supported", retired));
    }
  }
  for (const char* curve : {"MainCurve", "RedCurve", "GreenCurve", "BlueCurve"}) {
    const CrsValue* list = member(item, curve);
    if (!list || list->kind != CrsValue::Kind::kList) continue;
    std::vector<float> numbers;
    for (const CrsValue& point : list->list) {
      if (point.kind != CrsValue::Kind::kText) continue;
      for (std::string_view piece : split_crs_list(point.text)) {
        if (auto v = base::parse_f32(piece)) numbers.push_back(*v);
      }
    }
    // The points are flattened into one run of numbers, so "0, 0" and "255, 255" become 0, 0, 255,
    // 255, the straight line that changes nothing. That curve and an empty one pass.
    if (!numbers.empty() && numbers != std::vector<float>{0, 0, 255, 255}) {
      return Fail("local tone curves are not supported");
    }
  }
  // A missing or unreadable slider reads as 0, so corrections need to list only the sliders they
  // use.
  auto n = [&](const char* key) { return member_number(item, key).value_or(0.0f); };
  model::LocalAdjust& a = g.adjust;
  a.temperature = clamp(n("LocalTemperature"), -1, 1);
  a.tint = clamp(n("LocalTint"), -1, 1);
  // Stored exposure is a fraction of four: 0.25 becomes 1.0. LocalHue below is scaled in the same
  // way, by 180, so 0.5 becomes 90.
  a.exposure = clamp(n("LocalExposure2012") * 4.0f, -4, 4);
  a.contrast = clamp(n("LocalContrast2012"), -1, 1);
  a.highlights = clamp(n("LocalHighlights2012"), -1, 1);
  a.shadows = clamp(n("LocalShadows2012"), -1, 1);
  a.whites = clamp(n("LocalWhites2012"), -1, 1);
  a.blacks = clamp(n("LocalBlacks2012"), -1, 1);
  a.texture = clamp(n("LocalTexture"), -1, 1);
  a.clarity = clamp(n("LocalClarity2012"), -1, 1);
  a.dehaze = clamp(n("LocalDehaze"), -1, 1);
  a.hue = clamp(n("LocalHue") * 180.0f, -180, 180);
  a.saturation = clamp(n("LocalSaturation"), -1, 1);
  a.sharpness = clamp(n("LocalSharpness"), -1, 1);
  a.noise = clamp(n("LocalLuminanceNoise"), -1, 1);
  // Turns degrees into a fraction of the colour circle. 540 gives 1.5 and then 0.5; -90 gives
  // -0.25, which the next line lifts to 0.75.
  float hue = std::fmod(n("LocalToningHue") / 360.0f, 1.0f);
  if (hue < 0.0f) hue += 1.0f;
  a.color = {hue, clamp(n("LocalToningSaturation"), 0, 1)};
  if (const CrsValue* masks = member(item, "CorrectionMasks");
      masks && masks->kind == CrsValue::Kind::kList) {
    for (const CrsValue& m : masks->list) {
      auto c = read_mask(m, f);
      if (!c) return Fail(c.error());
      if (!*c) continue;
      auto* brush = std::get_if<model::MaskShape::Brush>(&(*c)->shape.value);
      // Adjoining brush masks with the same operation and inversion become one component, with
      // strokes in their original order. Only the last component is compared, so a gradient
      // between two brushes keeps them apart and the order of operations is preserved.
      if (brush && !g.components.empty()) {
        model::MaskComponent& last = g.components.back();
        auto* last_brush = std::get_if<model::MaskShape::Brush>(&last.shape.value);
        if (last_brush && last.op == (*c)->op && last.invert == (*c)->invert) {
          for (auto& s : brush->strokes) last_brush->strokes.push_back(std::move(s));
          continue;
        }
      }
      g.components.push_back(std::move(**c));
    }
  }
  // A range set on the correction as a whole limits what its masks select, so it is appended after
  // them with the intersect operation.
  if (const CrsValue* range = member(item, "CorrectionRangeMask");
      range && range->kind == CrsValue::Kind::kStruct) {
    const std::int32_t type = member_int(*range, "Type");
    // Type 0, which is also what a missing Type reads as, means no range here and adds nothing. In
    // range_component the same 0 is a failure, because there the mask itself claims to be a range.
    if (type == 2) {
      const float falloff = clamp(member_number(*range, "LumFeather").value_or(0.5f), 0, 1) * 0.2f;
      g.components.push_back(
          luminance_component(falloff, clamp(member_number(*range, "LumMin").value_or(0.0f), 0, 1),
                              clamp(member_number(*range, "LumMax").value_or(1.0f), 0, 1), falloff,
                              model::MaskOp::kIntersect));
    } else if (type == 1) {
      return Fail("Color range masks are not imported");
    } else if (type != 0) {
      return Fail("Depth range masks need AI (not supported)");
    }
  }
  // Happens when the masks are absent or all inactive and no range was added. The caller passes
  // over it without a message, since nothing was refused.
  if (g.components.empty()) return std::nullopt;
  if (auto ok = model::validate_mask_group(g); !ok) return Fail(ok.error().message);
  return std::optional(std::move(g));
}

// ----- spots and red eyes

std::expected<model::RetouchOp, std::string> read_area(const CrsValue& item, const LocalFrame& f) {
  model::RetouchOp op;
  if (const std::string* type = member_text(item, "SpotType")) {
    if (*type == "clone") {
      op.mode = model::RetouchMode::kClone;
    } else if (*type != "heal") {
      // A missing type and "heal" both keep the mode a new RetouchOp starts with. Other types fail
      // here, before the geometry is read, so the message names the type.
      return Fail(fmt::format("{} spots need AI (not supported)", *type));
    }
  }
  const auto sx = member_number(item, "SourceX");
  const auto sy = member_number(item, "OffsetY");
  if (!sx || !sy) return Fail("No source");
  const CrsValue* masks = member(item, "Masks");
  if (!masks || masks->kind != CrsValue::Kind::kList || masks->list.empty()) {
    return Fail("No spot shape");
  }
  // front() is valid because an empty list has already failed above.
  const CrsValue& m = masks->list.front();
  const std::string* what = m.kind == CrsValue::Kind::kStruct ? member_text(m, "What") : nullptr;
  if (!what) return Fail("Unsupported spot shape ?");
  MaskPoint anchor;
  if (*what == "Mask/Circle" || *what == "Mask/Ellipse") {
    const auto x = member_number(m, "X");
    if (!x) return Fail("No X");
    const auto y = member_number(m, "Y");
    if (!y) return Fail("No Y");
    const auto size = member_number(m, "SizeX");
    if (!size) return Fail("No size");
    anchor = shown({*x, *y}, f);
    op.shape = model::RetouchSpot{anchor, *size};
  } else if (*what == "Mask/Paint") {
    auto dabs = read_brush_dabs(m);
    if (!dabs) return Fail(dabs.error());
    std::vector<MaskPoint> points;
    for (const auto& stroke : dabs->strokes) {
      for (const MaskPoint& p : stroke) points.push_back(shown(p, f));
    }
    // There is a first point because read_brush_dabs fails rather than return no strokes, and the
    // strokes it returns are not empty.
    anchor = points.front();
    model::RetouchBrush brush;
    brush.points = model::PointList(std::move(points));
    // The strokes were joined into one list of points with a single radius, so the largest radius
    // met while reading covers them all.
    brush.radius = dabs->largest_radius;
    op.shape = std::move(brush);
  } else {
    return Fail(fmt::format("Unsupported spot shape {}", *what));
  }
  const MaskPoint source = shown({*sx, *sy}, f);
  // Both ends are mapped before subtracting, which puts the offset in displayed directions. An
  // anchor at (0.4, 0.5) and a source at (0.6, 0.5) give (0.2, 0).
  op.offset = {source[0] - anchor[0], source[1] - anchor[1]};
  float feather = member_number(item, "Feather").value_or(0.0f);
  // Accepts both a fraction and a percentage: 0.5 stays, 50 becomes 0.5, and exactly 1 is taken as
  // the full fraction.
  if (feather > 1.0f) feather /= 100.0f;
  op.feather = clamp(feather, 0, 1);
  op.opacity = clamp(member_number(item, "Opacity").value_or(1.0f), 0, 1);
  if (auto ok = model::validate_retouch_op(op); !ok) return Fail(ok.error().message);
  return op;
}

// An entry written as text, "name = value, name = value, ...", as a map of its named texts: split
// at commas, each piece at its first "=", both sides trimmed; a piece without "=" is ignored and
// a repeated name keeps its last value.
CrsValue flat_text_entry(std::string_view text) {
  CrsValue flat;
  flat.kind = CrsValue::Kind::kStruct;
  for (std::string_view piece : split_crs_list(text)) {
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      flat.set_field(
          std::string(base::trim(piece.substr(0, eq))),
          CrsValue{CrsValue::Kind::kText, std::string(base::trim(piece.substr(eq + 1))), {}, {}});
    }
  }
  return flat;
}

// Reads the older circle entries, stored either as a struct or as one text. Both forms end in the
// same lookups by name, so the checks are written once.
std::expected<model::RetouchOp, std::string> read_circle(const CrsValue& entry,
                                                         const LocalFrame& f) {
  // Lightroom's sidecars write each circle as one text of named values.
  const CrsValue flat =
      entry.kind == CrsValue::Kind::kText ? flat_text_entry(entry.text) : CrsValue{};
  // Refers to flat without copying, so flat has to stay alive for as long as item and the texts
  // found through it are used.
  const CrsValue& item = entry.kind == CrsValue::Kind::kText ? flat : entry;
  const auto cx = member_number(item, "centerX");
  const auto cy = member_number(item, "centerY");
  if (!cx || !cy) return Fail("No centre");
  const auto sx = member_number(item, "sourceX");
  const auto sy = member_number(item, "sourceY");
  if (!sx || !sy) return Fail("No source");
  model::RetouchOp op;
  const std::string* type = member_text(item, "spotType");
  // Anything other than "clone", including a missing type, heals; unlike read_area, no type is
  // refused here.
  op.mode = type && *type == "clone" ? model::RetouchMode::kClone : model::RetouchMode::kHeal;
  const auto radius = member_number(item, "radius");
  if (!radius) return Fail("No radius");
  const MaskPoint centre = shown({*cx, *cy}, f);
  const MaskPoint source = shown({*sx, *sy}, f);
  op.shape = model::RetouchSpot{centre, *radius};
  op.offset = {source[0] - centre[0], source[1] - centre[1]};
  op.opacity = clamp(member_number(item, "opacity").value_or(1.0f), 0, 1);
  if (auto ok = model::validate_retouch_op(op); !ok) return Fail(ok.error().message);
  return op;
}

// Brings the struct form and the text form of a red-eye entry to one flat set of names, so
// read_red_eye needs a single path. Members that are missing are left out, and read_red_eye then
// applies its default or names the gap.
CrsValue flat_red_eye(const CrsValue& entry) {
  CrsValue flat;
  flat.kind = CrsValue::Kind::kStruct;
  auto put = [&](std::string name, const std::string& text) {
    flat.set_field(std::move(name), CrsValue{CrsValue::Kind::kText, text, {}, {}});
  };
  if (entry.kind == CrsValue::Kind::kStruct) {
    const CrsValue* pupil = member(entry, "pupil");
    const CrsValue* ellipse = pupil ? member(*pupil, "ellipse") : nullptr;
    if (ellipse && ellipse->kind == CrsValue::Kind::kStruct) {
      // The nested ellipse's names change to the short ones read_red_eye asks for. Text entries
      // are not renamed, so they must already use x, y, width and height.
      const std::pair<const char*, const char*> names[] = {{"centerX", "x"},
                                                           {"centerY", "y"},
                                                           {"sizeX", "width"},
                                                           {"sizeY", "height"},
                                                           {"alpha", "alpha"}};
      for (const auto& [from, to] : names) {
        if (const std::string* t = member_text(*ellipse, from)) put(to, *t);
      }
    }
    for (const char* name : {"pupilSize", "pupilDarkenAmount", "adaptivePupilColor",
                             "showPetEyeHighlight", "highlightX", "highlightY"}) {
      if (const std::string* t = member_text(entry, name)) put(name, *t);
    }
  } else if (entry.kind == CrsValue::Kind::kText) {
    flat = flat_text_entry(entry.text);
  }
  return flat;
}

std::expected<model::RedEyeOp, std::string> read_red_eye(const CrsValue& entry,
                                                         const LocalFrame& f) {
  const CrsValue e = flat_red_eye(entry);
  model::RedEyeOp op;
  op.kind = model::RedEyeKind::Red{};
  if (member_bool(e, "adaptivePupilColor") == true) {
    model::RedEyeKind::Pet pet;
    if (member_bool(e, "showPetEyeHighlight") == true) {
      const float hx = member_number(e, "highlightX").value_or(0.591f);
      const float hy = member_number(e, "highlightY").value_or(0.424f);
      // Limiting alpha to 0.95 either way keeps 1 - a * a at 0.0975 or more, so the division below
      // cannot meet zero.
      const float a = clamp(member_number(e, "alpha").value_or(0.0f), -0.95f, 0.95f);
      const float u = 2.0f * hx - 1.0f;
      const float v = 2.0f * hy - 1.0f;
      // u and v place the highlight in the pupil's box from -1 to 1, and q is at most 1 inside the
      // tilted ellipse. The defaults give u 0.182 and v -0.152, so q is about 0.056 with alpha 0.
      // A highlight at the box corner (1, 1) gives 2 and is dropped, while the eye is still
      // imported.
      const float q = (u * u - 2.0f * a * u * v + v * v) / (1.0f - a * a);
      if (q <= 1.0001f) {
        const MaskPoint p = shown({hx, hy}, f);
        // The mapping works on positions from 0 to 1, so the highlight is turned in that range and
        // only then rescaled to -1 to 1 around the centre.
        pet.catchlight = MaskPoint{2.0f * p[0] - 1.0f, 2.0f * p[1] - 1.0f};
      }
    }
    op.kind = pet;
  }
  static constexpr const char* kShape[] = {"x", "y", "width", "height"};
  auto shape = required_numbers(e, kShape);
  if (!shape) return Fail(shape.error());
  const std::array<float, 4> v = *shape;
  const float alpha = member_number(e, "alpha").value_or(0.0f);
  // From 1 upward the ellipse collapses into a line, so it is refused. Smaller values pass and are
  // limited below: 0.98 is stored as 0.95.
  if (std::fabs(alpha) >= 1.0f) return Fail("Invalid red eye shape");
  const float rx = v[2] * f.ax;
  const float ry = v[3] * f.ay;
  const bool odd = f.orientation.turns % 2 == 1;
  // A quarter turn exchanges width and height. There is no angle to carry the turn, as the radial
  // mask has, so the radii themselves swap.
  op.radius = odd ? std::array<float, 2>{ry, rx} : std::array<float, 2>{rx, ry};
  // A quarter turn flips the direction of the tilt, and so does mirroring. An alpha of 0.3 becomes
  // -0.3 with one of them and returns to 0.3 with both.
  float correlation = odd ? -alpha : alpha;
  if (f.orientation.mirrored) correlation = -correlation;
  op.center = shown({v[0], v[1]}, f);
  op.correlation = clamp(correlation, -0.95f, 0.95f);
  op.pupil_size = clamp(member_number(e, "pupilSize").value_or(0.5f), 0, 1);
  op.darken = clamp(member_number(e, "pupilDarkenAmount").value_or(0.5f), 0, 1);
  if (auto ok = model::validate_red_eye(op); !ok) return Fail(ok.error().message);
  return op;
}

}  // namespace

// Derives the aspect factors from the cropped size, or from the full size where the crop is zero
// or larger. A 6000 by 4000 photo gives ax 1 and ay about 0.667. The sides are taken as stored,
// before the orientation turns them.
LocalFrame LocalFrame::of(const model::PhotoDetails& photo) {
  LocalFrame f;
  f.orientation = model::exif_orientation(photo.orientation);
  auto side = [](std::uint32_t crop, std::uint32_t full) {
    // An unknown size counts as 1, which keeps the longer side above zero for the divisions below.
    // With both sizes unknown the frame is square.
    const std::uint32_t raw = full == 0 ? 1 : full;
    return static_cast<float>(crop != 0 && crop <= raw ? crop : raw);
  };
  const float w = side(photo.crop_size[0], photo.full_size[0]);
  const float h = side(photo.crop_size[1], photo.full_size[1]);
  const float longer = std::max(w, h);
  f.ax = w / longer;
  f.ay = h / longer;
  return f;
}

// Walks the dab list in order, carrying the current radius. On success there is at least one
// stroke, no stroke is empty, and points are still in stored positions; one bad entry fails the
// whole brush.
std::expected<BrushDabs, std::string> read_brush_dabs(const CrsValue& mask) {
  const auto radius = member_number(mask, "Radius");
  if (!radius) return Fail("No brush radius");
  float r = *radius;
  BrushDabs out;
  out.largest_radius = *radius;
  out.strokes.emplace_back();
  const CrsValue* dabs = member(mask, "Dabs");
  if (dabs && dabs->kind == CrsValue::Kind::kList) {
    for (const CrsValue& item : dabs->list) {
      if (item.kind != CrsValue::Kind::kText) return Fail("Invalid dab");
      const auto tokens = base::split_white_space(item.text);
      if (tokens.size() == 3 && (tokens[0] == "d" || tokens[0] == "M")) {
        auto x = base::parse_f32(tokens[1]);
        if (!x) return Fail(x.error().message);
        auto y = base::parse_f32(tokens[2]);
        if (!y) return Fail(y.error().message);
        out.strokes.back().push_back({*x, *y});
      } else if (tokens.size() == 2 && tokens[0] == "r") {
        auto n = base::parse_f32(tokens[1]);
        if (!n) return Fail(n.error().message);
        // A radius change of more than a tenth starts a new stroke: from 0.1, "r 0.12" splits and
        // "r 0.105" does not. The comparison is with the latest radius, so 0.1, 0.105, 0.11 never
        // splits. Before the first dab there is nothing to split.
        if (std::fabs(*n - r) > 0.1f * r && !out.strokes.back().empty()) {
          const MaskPoint last = out.strokes.back().back();
          // The new stroke begins with the last dab of the old one, so the painted line has no gap
          // where the radius changed.
          out.strokes.push_back({last});
        }
        r = *n;
        if (!std::isnan(*n)) out.largest_radius = std::max(out.largest_radius, *n);
      } else {
        return Fail(fmt::format("Invalid dab {}", item.text));
      }
    }
  }
  // Only the opening stroke can be empty, as later ones start with a repeated dab. It goes when
  // the list holds no dabs, and the next line turns that into a failure.
  std::erase_if(out.strokes, [](const auto& s) { return s.empty(); });
  if (out.strokes.empty()) return Fail("Brush without dabs");
  return out;
}

LocalCorrectionImport import_local_corrections(
    const std::map<std::string, CrsValue, std::less<>>& structured, const LocalFrame& f) {
  LocalCorrectionImport out;
  auto find = [&](std::string_view key) -> const CrsValue* {
    auto it = structured.find(key);
    return it == structured.end() ? nullptr : &it->second;
  };
  const CrsValue* areas = find("RetouchAreas");
  const CrsValue* circles = find("RetouchInfo");
  // RetouchAreas wins when it has content, and RetouchInfo is then not read at all. The two lists
  // are not merged, so a spot present in both is not added twice.
  const bool use_areas = has_content(areas);
  if (use_areas || has_content(circles)) {
    // The list is created before any entry is read. If each entry then fails, an empty list
    // remains, which still replaces the recipe's spots; an absent one would leave them. Red eyes
    // and masks below work the same way.
    out.retouch.emplace();
    const CrsValue* list = use_areas ? areas : circles;
    if (list->kind == CrsValue::Kind::kList) {
      for (std::size_t i = 0; i < list->list.size(); ++i) {
        auto op = use_areas ? read_area(list->list[i], f) : read_circle(list->list[i], f);
        if (op) {
          out.retouch->push_back(std::move(*op));
        } else {
          // Numbers in messages start at 1 and count the failed entries too, so they match
          // positions in the stored list.
          out.messages.push_back(fmt::format("Spot {}: {}", i + 1, op.error()));
        }
      }
    }
  }
  if (const CrsValue* eyes = find("RedEyeInfo"); has_content(eyes)) {
    out.red_eye.emplace();
    if (eyes->kind == CrsValue::Kind::kList) {
      for (std::size_t i = 0; i < eyes->list.size(); ++i) {
        auto op = read_red_eye(eyes->list[i], f);
        if (op) {
          out.red_eye->push_back(std::move(*op));
        } else {
          out.messages.push_back(fmt::format("Red eye {}: {}", i + 1, op.error()));
        }
      }
    }
  }
  // The four keys feed one list in this order, so the groups of earlier keys take the limited
  // places first.
  for (const char* key : {"MaskGroupBasedCorrections", "PaintBasedCorrections",
                          "GradientBasedCorrections", "CircularGradientBasedCorrections"}) {
    const CrsValue* list = find(key);
    if (!has_content(list)) continue;
    if (!out.masks) out.masks.emplace();
    if (list->kind != CrsValue::Kind::kList) continue;
    for (const CrsValue& item : list->list) {
      if (item.kind != CrsValue::Kind::kStruct) continue;
      auto group = read_correction(item, f);
      if (!group) {
        const std::string* name = member_text(item, "CorrectionName");
        out.messages.push_back(fmt::format("{}: {}", name ? *name : "A mask", group.error()));
        continue;
      }
      if (!*group) continue;
      // The limit covers all four keys together. Of 20 usable groups the first 16 stay, and the
      // other four get a message each because the loop goes on. Failed or empty corrections use up
      // no place.
      if (out.masks->size() >= kMaxGroups) {
        out.messages.push_back(fmt::format("{}: more than {} masks", (*group)->name, kMaxGroups));
        continue;
      }
      out.masks->push_back(std::move(**group));
    }
  }
  return out;
}

// An absent list leaves that part of the recipe as it was; a present one replaces it even when
// empty.
void put_local_corrections(LocalCorrectionImport imported, model::Recipe& recipe) {
  if (imported.retouch) recipe.retouch = std::move(*imported.retouch);
  if (imported.red_eye) {
    recipe.red_eye = std::move(*imported.red_eye);
    recipe.red_eye_kept.clear();
  }
  if (imported.masks) recipe.masks = std::move(*imported.masks);
}

std::vector<std::string> read_crs_local_corrections(const CrsSettings& settings,
                                                    model::Recipe& recipe,
                                                    const model::PhotoDetails& photo) {
  // Settings without structured values return before the recipe is touched.
  if (settings.structured.empty()) return {};
  LocalCorrectionImport imported =
      import_local_corrections(settings.structured, LocalFrame::of(photo));
  // The messages are taken out first because the next call moves the whole import away.
  std::vector<std::string> messages = std::move(imported.messages);
  put_local_corrections(std::move(imported), recipe);
  return messages;
}

}  // namespace trevanoke::interop
