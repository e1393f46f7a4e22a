#version 450
// The horizontal Gaussian pass of the sharpening blur over luminance, edge pixels clamped.
#extension GL_GOOGLE_include_directive : require
#include "preview_finishing.glsl"

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= p.width || y >= p.height) return;
  const int r = int(p.radius);
  const int last = int(p.width) - 1;
  precise float sum = 0.0;
  for (int k = 0; k <= 2 * r; ++k) {
    const uint sx = uint(clamp(int(x) + k - r, 0, last));
    sum += luminance(y * p.width + sx) * weights[k];
  }
  scratch[y * p.width + x] = sum;
}
