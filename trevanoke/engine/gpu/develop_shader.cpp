/*
 * Builds the GLSL source of one develop variant by joining strings: a generated header of
 * constants, one of two lookup snippets, then the fixed program text. The header carries the CPU
 * side's tables and numbers over as GLSL constants, so both sides work from the same values, and
 * turns the variant's switches into constants. The functions keep no state, so equal variants give
 * equal text.
 */
#include "trevanoke/engine/gpu/develop_shader.h"

#include <charconv>
#include <cmath>
#include <span>

#include "trevanoke/engine/pixel/contrast_curves.h"
#include "trevanoke/engine/pixel/defringe.h"
#include "trevanoke/engine/pixel/pixel_param_slots.h"
#include "trevanoke/engine/pixel/raw_vibrance.h"

namespace trevanoke::engine {
namespace {

#include "trevanoke/engine/gpu/develop_shader_text.inc"

// One row of the tables below. The array has eight slots whatever the type: a scalar uses the
// first, a vector the first two or three, and aggregate initialisation sets the rest to zero.
struct Constant {
  std::string_view name;
  std::string_view type;  // "float", "vec2", "vec3" or "array"
  std::array<float, 8> values;
};

// The scene and local-tone constants, then the HDR ones: the CPU stages' own values.
constexpr Constant kSceneConstants[] = {
    {"SCENE_T", "vec3", {-16.0f, 0.125f, 177.0f}},
    {"SCENE_Y", "vec3", {-16.0f, 0.125f, 129.0f}},
    {"SCENE_U", "vec3", {-14.0f, 0.125f, 113.0f}},
    {"SCENE_S", "vec3", {-1.0f, 0.125f, 17.0f}},
    {"MASK_VALUES", "array", {-1.0f, -0.75f, -0.5f, -0.25f, 0.25f, 0.5f, 0.75f, 1.0f}},
    {"LOCAL_FLOOR", "float", {0x1p-14f}},
    {"LAPLACIAN_SIGMA", "float", {1.5f}},
    {"PAIR_SAME_POWER", "float", {1.7f}},
    {"PAIR_OPPOSITE_RATE", "float", {2.4f}},
    {"HL_BOOST", "float", {1.1f}},
    {"HL_GAMMA", "float", {0.8f}},
    {"HL_TANH_LIMIT", "float", {10.0f}},
    {"HL_RULE_KEPT", "float", {0.5f}},
};
constexpr Constant kHdrConstants[] = {
    {"SCENE_H", "vec3", {-14.0f, 0.25f, 85.0f}},
    {"HDR_IDENTITY_FROM", "float", {0.5f}},
    {"HDR_TONE", "vec3", {-16.0f, 0.03125f, 897.0f}},
    {"HDR_PER_CHANNEL", "vec2", {-1.0f, 0.0f}},
    {"HDR_TABLE_FADE", "float", {2.0f}},
    {"HDR_TABLE_FLOOR", "float", {0.45f}},
    {"LOOK_SLOPE", "float", {0.19207f}},
    {"LOOK_BEND", "float", {0.08544f}},
    {"LOOK_PEAK", "float", {16.0f}},
    {"HDR_CONTRAST_SAMPLES", "float", {2048.0f}},
    {"HDR_CONTRAST_TOP", "float", {16.0f}},
    {"HDR_CURVE_CEILING", "float", {65536.0f}},
    {"HDR_CURVE_HOLD", "float", {2.2723f}},
    {"HDR_MIX_VALUE", "float", {0.2f}},
    {"HDR_MIX_FADE", "float", {0.5f}},
    {"HDR_LUMINANCE_FADE", "float", {0.6f}},
    {"HDR_LUMINANCE_VALUE", "float", {0.5f}},
    {"HDR_LUMINANCE_DARKEN", "float", {0.2f}},
    {"HDR_LUMINANCE_DARKEN_FROM", "float", {0.5f}},
    {"HDR_LUMINANCE_LIFT", "float", {0.5f}},
    {"HDR_LUMINANCE_LIFT_FROM", "float", {0.35f}},
    {"HDR_LUMINANCE_LIFT_CURVE", "float", {0.5f}},
};

// Goes through shader_float so that each number reads back to the same 32 bits in the shader. An
// empty span adds nothing.
void append_list(std::string& out, std::span<const float> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += shader_float(values[i]);
  }
}

// A vec3 row such as SCENE_T becomes "const vec3 SCENE_T = vec3(-16.0, 0.125, 177.0);". Arrays are
// written with all eight values, so an array row has to fill every slot.
void append_constant(std::string& out, const Constant& c) {
  if (c.type == "array") {
    out += "const float " + std::string(c.name) + "[8] = float[8](";
    append_list(out, c.values);
    out += ");\n";
    return;
  }
  // A type that is neither "array", "float" nor "vec2" counts as three components.
  const std::size_t n = c.type == "float" ? 1 : c.type == "vec2" ? 2 : 3;
  out += "const " + std::string(c.type) + " " + std::string(c.name) + " = ";
  if (n == 1) {
    out += shader_float(c.values[0]) + ";\n";
    return;
  }
  out += std::string(c.type) + "(";
  // The span stops at n, which keeps the unused zero slots out of the constructor.
  append_list(out, std::span<const float>(c.values.data(), n));
  out += ");\n";
}

// A table of the CPU's as a GLSL constant array.
void append_array(std::string& out, std::string_view name, std::span<const float> values) {
  const std::string n = std::to_string(values.size());
  out += "const float " + std::string(name) + "[" + n + "] = float[" + n + "](";
  append_list(out, values);
  out += ");\n";
}

void append_bool(std::string& out, std::string_view name, bool value) {
  out += "const bool " + std::string(name) + " = " + (value ? "true" : "false") + ";\n";
}

}  // namespace

// A new variant field that changes the source must be added here and to the array size, or two
// different sources would share a key. The lookup choice belongs in it too, as it selects the
// snippet.
DevelopVariantKey develop_variant_key(const DevelopVariant& v) {
  return {v.masks,           v.color,        v.local,  v.dehaze,    v.hdr,          v.judged,
          v.kept_read,       v.look,         v.enh,    v.enh_curve, v.raw_vibrance, v.rendered_tone,
          v.texture_lookups, v.tone_uniform, v.curves, v.clarity,   v.output_space};
}

std::string_view develop_program_text() {
  return kDevelopProgram;
}
std::string_view develop_table_lookup_snippet() {
  return kDevelopTableLookups;
}
std::string_view develop_texture_lookup_snippet() {
  return kDevelopTextureLookups;
}

std::string shader_float(float value) {
  // GLSL has no literal for NaN or infinity, so they are spelled as divisions.
  if (std::isnan(value)) return "(0.0 / 0.0)";
  if (std::isinf(value)) return value > 0.0f ? "(1.0 / 0.0)" : "(-1.0 / 0.0)";
  char buffer[32];
  // The shortest form of a 32-bit float takes at most 15 characters, as in "-1.17549435e-38", so
  // the buffer cannot run out and the error code needs no test.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string s(buffer, end);
  // GLSL reads bare digits as an int. 177 comes out as "177" and becomes "177.0", while 100000
  // comes out as "1e+05" and is already a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string develop_shader_header(const DevelopVariant& v) {
  std::string out;
  out.reserve(16384);
  // GLSL wants the version line before everything but blanks and comments, and the extension lines
  // before the first declaration.
  out += "#version 450\n#extension GL_EXT_samplerless_texture_functions : enable\n";
  out += "#extension GL_EXT_control_flow_attributes : enable\n";
  // Only the first index of each slot range is written, as an unsigned constant.
  for (const slot::Range& r : slot::kAll) {
    out += "const uint P_" + std::string(r.name) + " = " + std::to_string(r.first) + "u;\n";
  }
  out += "const int POINT_CONSTANTS = 8;\nconst int POINT_SWATCH = 23;\n";
  for (const Constant& c : kSceneConstants) append_constant(out, c);
  for (const Constant& c : kHdrConstants) append_constant(out, c);
  // The CPU tables the program reads as constants: the RAW Vibrance axes, the local Contrast
  // chart's pivot and the defringe hues.
  append_array(out, "RAW_VIBRANCE_SATURATIONS", kRawVibranceSaturations);
  append_array(out, "RAW_VIBRANCE_VALUES", kRawVibranceValues);
  out += "const float CONTRAST_LN_PIVOT = " + shader_float(kContrastChartLnPivot) + ";\n";
  out += "const float DEFRINGE_PURPLE = " + shader_float(kPurpleHue) + ";\n";
  out += "const float DEFRINGE_GREEN = " + shader_float(kGreenHue) + ";\n";
  // Switches are written when false as well, so the names are declared in every variant.
  append_bool(out, "V_MASKS", v.masks);
  append_bool(out, "V_COLOR", v.color);
  append_bool(out, "V_LOCAL", v.local);
  append_bool(out, "V_DEHAZE", v.dehaze);
  append_bool(out, "V_HDR", v.hdr);
  out += "const uint V_OUTPUT_SPACE = " + std::to_string(v.output_space) + "u;\n";
  append_bool(out, "V_JUDGED", v.judged);
  append_bool(out, "V_KEPT_READ", v.kept_read);
  append_bool(out, "V_LOOK", v.look);
  append_bool(out, "V_ENH", v.enh);
  append_bool(out, "V_ENH_CURVE", v.enh_curve);
  append_bool(out, "V_RAW_VIBRANCE", v.raw_vibrance);
  append_bool(out, "V_RENDERED_TONE", v.rendered_tone);
  append_bool(out, "V_TONE_UNIFORM", v.tone_uniform);
  append_bool(out, "V_CURVES", v.curves);
  append_bool(out, "V_CLARITY", v.clarity);
  return out;
}

// The header comes first because GLSL needs a name declared before its use. The lookup switch has
// no constant of its own and acts only through the snippet chosen here.
std::string develop_shader_source(const DevelopVariant& v) {
  std::string out = develop_shader_header(v);
  out += v.texture_lookups ? develop_texture_lookup_snippet() : develop_table_lookup_snippet();
  out += develop_program_text();
  return out;
}

}  // namespace trevanoke::engine
