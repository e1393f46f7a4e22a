#version 450
// The vertical Gaussian pass, then the shaped unsharp-mask change added to every channel of the
// pixel in place, clamped to 0..1 (dark halos at `dark` of light ones).
#extension GL_GOOGLE_include_directive : require
#include "preview_finishing.glsl"

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= p.width || y >= p.height) return;
  const int r = int(p.radius);
  const int last = int(p.height) - 1;
  precise float blur = 0.0;
  for (int k = 0; k <= 2 * r; ++k) {
    const uint sy = uint(clamp(int(y) + k - r, 0, last));
    blur += scratch[sy * p.width + x] * weights[k];
  }
  const uint i = y * p.width + x;
  precise float d = luminance(i) - blur;
  precise float k = p.amount;
  if (p.threshold != 0.0) k = k * clamp(abs(d) / p.threshold, 0.0, 1.0);
  precise float q = abs(d) / p.halo;
  precise float shaped = d / (1.0 + q * q * q);
  precise float delta = shaped >= 0.0 ? k * shaped : k * (p.dark * shaped);
  for (uint c = 0u; c < 3u; ++c) {
    precise float v = source[3u * i + c] + delta;
    source[3u * i + c] = clamp(v, 0.0, 1.0);
  }
}
