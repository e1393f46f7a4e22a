// The look and enhanced tables read from 3D textures by integer coordinates (no sampler):
// texel (saturation, hue, value) holds a cell's three floats, so the lookup interpolates the
// same cells with the same weights as from the tables buffer.
layout(set = 0, binding = 9) uniform texture3D look_tex;
layout(set = 0, binding = 10) uniform texture3D enh_tex;
vec3 profile_table_cell(bool look, int off, uint x, uint y, uint z, uint H, uint S) {
  ivec3 at = ivec3(int(y), int(x), int(z));
  return look ? texelFetch(look_tex, at, 0).rgb : texelFetch(enh_tex, at, 0).rgb;
}
