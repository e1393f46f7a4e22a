// The develop program's generated source: the slot lines, the constants written so they read
// back as the same floats, and the variant constants with the snippet each variant takes.
#include "trevanoke/engine/gpu/develop_shader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>

#include "trevanoke/engine/pixel/pixel_param_slots.h"

namespace trevanoke::engine {
namespace {

// Checks the text generated for the develop program as strings, with no device and no shader
// compile. Float literals are parsed back and compared by bits, the header is searched for exact
// constant lines, and the full sources of two variants are told apart by their texture bindings.
// The counting helper restarts one character after each hit, so it counts overlapping matches too.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(DevelopShaderSource, FloatsReadBackAsTheSameBits) {
  for (const float v : {16.0f, 0x1p-14f, 0.1f, -0.596032023f, 1.0992968f, 3.0e38f, -1e38f, 0.0f,
                        1.0f / 3.0f, 0x1p-149f, 65536.0f}) {
    const std::string s = shader_float(v);
    // GLSL reads a literal with neither a point nor an exponent as an integer, so 16 has to be
    // written as 16.0.
    EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
    // Bits are stricter than values here: a value comparison would accept -0.0 for 0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::strtof(s.c_str(), nullptr)),
              std::bit_cast<std::uint32_t>(v))
        << s;
  }
  EXPECT_EQ(shader_float(16.0f), "16.0");
}

TEST(DevelopShaderSource, HeaderHoldsEverySlotAndTheVariant) {
  DevelopVariant v;
  v.masks = true;
  v.output_space = 2;
  const std::string header = develop_shader_header(v);
  EXPECT_EQ(header.rfind("#version 450\n", 0), 0u);
  // The expected number comes from the slot table itself, so a slot added there without a header
  // line fails here.
  EXPECT_EQ(count(header, "const uint P_"), slot::kAll.size());
  EXPECT_NE(header.find("const uint P_CAMERA = 0u;\n"), std::string::npos);
  EXPECT_NE(header.find("const uint P_HDR_MIXER = 267u;\n"), std::string::npos);
  EXPECT_NE(header.find("const float MASK_VALUES[8] = float[8](-1.0, -0.75, -0.5, -0.25, 0.25, "
                        "0.5, 0.75, 1.0);\n"),
            std::string::npos);
  EXPECT_NE(header.find("const vec3 SCENE_T = vec3(-16.0, 0.125, 177.0);\n"), std::string::npos);
  EXPECT_NE(header.find("const bool V_MASKS = true;\n"), std::string::npos);
  EXPECT_NE(header.find("const bool V_COLOR = false;\n"), std::string::npos);
  EXPECT_NE(header.find("const uint V_OUTPUT_SPACE = 2u;\n"), std::string::npos);
  // V_OUTPUT_SPACE is a uint and does not count among these 15.
  EXPECT_EQ(count(header, "const bool V_"), 15u);
}

TEST(DevelopShaderSource, OnlyTheTextureVariantDeclaresTheTextureBindings) {
  DevelopVariant v;
  const std::string tables = develop_shader_source(v);
  v.texture_lookups = true;
  const std::string textures = develop_shader_source(v);
  EXPECT_EQ(tables.find("binding = 9"), std::string::npos);
  EXPECT_NE(textures.find("binding = 9"), std::string::npos);
  EXPECT_NE(textures.find("binding = 10"), std::string::npos);
  EXPECT_NE(tables.find(develop_program_text()), std::string::npos);
  EXPECT_NE(develop_variant_key(v), develop_variant_key(DevelopVariant{}));
}

}  // namespace
}  // namespace trevanoke::engine
