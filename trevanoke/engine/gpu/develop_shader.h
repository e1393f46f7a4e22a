// The develop program's source: its fixed GLSL text, the two table-lookup snippets and the
// generated header that specialises one variant (the parameter slots, the scene and HDR
// constants, the variant constants).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "trevanoke/engine/tone/pixel_params.h"

namespace trevanoke::engine {

// The 17 bytes that name a variant, in the variant's field order (two variants are the same
// when all 17 are equal).
using DevelopVariantKey = std::array<std::uint8_t, 17>;
DevelopVariantKey develop_variant_key(const DevelopVariant& variant);

// The fixed text of the develop program and its two snippets.
std::string_view develop_program_text();
std::string_view develop_table_lookup_snippet();
std::string_view develop_texture_lookup_snippet();

// A float written in its shortest form that reads back as the same 32-bit value, always with a
// fractional part or an exponent (16 is "16.0").
std::string shader_float(float value);

// The generated header of a variant, without the snippet and the fixed text.
std::string develop_shader_header(const DevelopVariant& variant);
// The whole GLSL source of a variant: header, snippet (the 3D-texture one when the variant reads
// its tables from textures) and the fixed text.
std::string develop_shader_source(const DevelopVariant& variant);

}  // namespace trevanoke::engine
