#version 450
// The horizontal Lanczos3 pass: Wo x Ho RGB values from `scratch`, clamped to 0..1.
#extension GL_GOOGLE_include_directive : require
#include "preview_finishing.glsl"

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= p.out_width || y >= p.out_height) return;
  const uint e = 2u * p.radius + 1u + x * p.x_stride;
  const uint first = uint(weights[e]);
  const uint count = uint(weights[e + 1u]);
  precise float s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (uint k = 0u; k < count; ++k) {
    const uint i = 3u * (y * p.width + first + k);
    const float w = weights[e + 2u + k];
    s0 += scratch[i] * w;
    s1 += scratch[i + 1u] * w;
    s2 += scratch[i + 2u] * w;
  }
  const uint o = 3u * (y * p.out_width + x);
  resized[o] = clamp(s0, 0.0, 1.0);
  resized[o + 1u] = clamp(s1, 0.0, 1.0);
  resized[o + 2u] = clamp(s2, 0.0, 1.0);
}
