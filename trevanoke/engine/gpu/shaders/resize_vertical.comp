#version 450
// The vertical Lanczos3 pass: W x Ho RGB values into `scratch`, not clamped.
#extension GL_GOOGLE_include_directive : require
#include "preview_finishing.glsl"

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= p.width || y >= p.out_height) return;
  const uint e = p.y_offset + y * p.y_stride;
  const uint first = uint(weights[e]);
  const uint count = uint(weights[e + 1u]);
  precise float s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (uint k = 0u; k < count; ++k) {
    const uint i = 3u * ((first + k) * p.width + x);
    const float w = weights[e + 2u + k];
    s0 += source[i] * w;
    s1 += source[i + 1u] * w;
    s2 += source[i + 2u] * w;
  }
  const uint o = 3u * (y * p.width + x);
  scratch[o] = s0;
  scratch[o + 1u] = s1;
  scratch[o + 2u] = s2;
}
