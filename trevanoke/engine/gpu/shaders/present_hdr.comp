#version 450
// The HDR master's present: sharpening above white on sRGB-curve values, the roll-off to the
// edit's HDR limit, then one of three outputs: the limited master written back in place, a
// window frame in extended sRGB held to the display's headroom (with the clipping warning and
// Visualize HDR drawn in), or a threshold view of clipped highlights or crushed shadows. Ports
// of the CPU master render (sharpen_unbounded, roll_off_to_peak), the extended sRGB output and
// threshold_view_hdr. One kernel per ENTRY: 0 encode, 1 blur_horizontal, 2 sharpen, 3 present.
layout(local_size_x = 16, local_size_y = 16) in;

layout(std430, set = 0, binding = 0) buffer Pixels { float pixels[]; };
layout(std430, set = 0, binding = 1) buffer Scratch { float scratch[]; };
layout(std430, set = 0, binding = 2) readonly buffer Weights { float weights[]; };
layout(std140, set = 0, binding = 3) uniform Params {
  uint width;
  uint height;
  uint crop_x;
  uint crop_y;
  uint crop_w;
  uint crop_h;
  uint radius;
  uint sharpen;
  float amount;
  float threshold;
  float halo;
  float dark;
  float peak;
  float headroom;
  uint master;
  uint view;
  float m00, m01, m02, m10, m11, m12, m20, m21, m22;
  float beyond_at;
  float crushed_at;
  float judge;
  uint visualize;
  uint marks;
  uint within;
  uint beyond;
  uint stop0, stop1, stop2, stop3;
  uint shadow;
  uint pad1, pad2, pad3;
} p;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D shown;
layout(std430, set = 0, binding = 5) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 6, rgba8) uniform writeonly image2D view_out;

const float OUTSIDE = -1e38;

// ProPhoto luminance (the HDR master's sharpening detail).
float luminance(vec3 c) {
  precise float l = 0.28807113 * c.r + 0.7118432 * c.g + 0.000085654 * c.b;
  return l;
}
float srgb_encode(float v) {
  if (v <= 0.0031308) return 12.92 * v;
  precise float e = 1.055 * pow(v, 0.41666666) - 0.055;
  return e;
}
float srgb_decode(float v) {
  if (v <= 0.04045) return v / 12.92;
  precise float t = (v + 0.055) / 1.055;
  return pow(t, 2.4);
}
// Values above 0.97 peak approach the peak exponentially; NaN gives 0.
float roll_off(float v, float peak) {
  if (isnan(v)) return 0.0;
  precise float knee = 0.97 * peak;
  if (!(v > knee)) return v;
  precise float room = peak - knee;
  precise float r = peak - room * exp(-(v - knee) / room);
  return r;
}

vec3 pixel_at(uint i) {
  return vec3(pixels[3u * i], pixels[3u * i + 1u], pixels[3u * i + 2u]);
}
void store_pixel(uint i, vec3 c) {
  pixels[3u * i] = c.r;
  pixels[3u * i + 1u] = c.g;
  pixels[3u * i + 2u] = c.b;
}

// sharpening::Sharpener::delta for luminance detail d.
float sharpening_delta(float d) {
  precise float k = p.amount;
  if (p.threshold != 0.0) k = k * clamp(abs(d) / p.threshold, 0.0, 1.0);
  precise float r = abs(d) / p.halo;
  precise float shaped = d / (1.0 + r * r * r);
  precise float delta = shaped >= 0.0 ? k * shaped : k * (p.dark * shaped);
  return delta;
}

// The clipping mark of a limited master pixel (threshold_view_hdr's highlights): none (alpha 0)
// at or below white; Visualize HDR's stop colour; else beyond or within the judged headroom.
vec4 hdr_mark(vec3 c) {
  float top = 0.0;
  for (int k = 0; k < 3; ++k) {
    if (!isinf(c[k]) && !isnan(c[k])) top = max(top, c[k]);
  }
  if (!(top > 1.0)) return vec4(0.0);
  uint colour;
  if (p.visualize != 0u) {
    // Stops above white counted at the powers of two (the device's log2 is not exact).
    uint stop = (top > 2.0 ? 1u : 0u) + (top > 4.0 ? 1u : 0u) + (top > 8.0 ? 1u : 0u);
    colour = stop == 0u ? p.stop0 : (stop == 1u ? p.stop1 : (stop == 2u ? p.stop2 : p.stop3));
  } else {
    colour = top > p.judge || top >= p.beyond_at ? p.beyond : p.within;
  }
  return vec4(unpackUnorm4x8(colour).rgb, 1.0);
}

void main() {
  const uvec2 at = gl_GlobalInvocationID.xy;
#if ENTRY == 0
  // encode: the sRGB curve on every channel, unclipped.
  if (at.x >= p.width || at.y >= p.height) return;
  const uint i = at.y * p.width + at.x;
  vec3 c = pixel_at(i);
  store_pixel(i, vec3(srgb_encode(max(c.r, 0.0)), srgb_encode(max(c.g, 0.0)),
                      srgb_encode(max(c.b, 0.0))));
#elif ENTRY == 1
  // blur_horizontal: the luminance blurred along the row, taps in order, columns clamped.
  if (at.x >= p.width || at.y >= p.height) return;
  const int r = int(p.radius);
  const int last = int(p.width) - 1;
  precise float sum = 0.0;
  for (int k = 0; k <= 2 * r; ++k) {
    const uint sx = uint(clamp(int(at.x) + k - r, 0, last));
    sum += luminance(pixel_at(at.y * p.width + sx)) * weights[k];
  }
  scratch[at.y * p.width + at.x] = sum;
#elif ENTRY == 2
  // sharpen: the vertical blur, then the detail added without an upper bound.
  if (at.x >= p.width || at.y >= p.height) return;
  const int r = int(p.radius);
  const int last = int(p.height) - 1;
  precise float blur = 0.0;
  for (int k = 0; k <= 2 * r; ++k) {
    const uint sy = uint(clamp(int(at.y) + k - r, 0, last));
    blur += scratch[sy * p.width + at.x] * weights[k];
  }
  const uint i = at.y * p.width + at.x;
  const vec3 c = pixel_at(i);
  precise float d = luminance(c) - blur;
  precise float delta = sharpening_delta(d);
  precise vec3 v = c + vec3(delta);
  store_pixel(i, max(v, vec3(0.0)));
#else
  // present: decode, limit, then the master, the threshold view or the window frame.
  if (at.x >= p.crop_w || at.y >= p.crop_h) return;
  const uint k = (p.crop_y + at.y) * p.width + p.crop_x + at.x;
  vec3 c = pixel_at(k);
  if (p.sharpen != 0u) {
    c = vec3(srgb_decode(max(c.r, 0.0)), srgb_decode(max(c.g, 0.0)), srgb_decode(max(c.b, 0.0)));
  }
  c = vec3(roll_off(c.r, p.peak), roll_off(c.g, p.peak), roll_off(c.b, p.peak));
  const bool outside = positions[2u * k] <= OUTSIDE;
  if (p.master != 0u) {
    store_pixel(k, outside ? vec3(OUTSIDE) : c);
    return;
  }
  const ivec2 texel = ivec2(at);
  if (p.view != 0u) {
    vec3 colour;
    if (p.view == 1u) {
      colour = outside ? vec3(0.0) : hdr_mark(c).rgb;
    } else {
      colour = outside ? vec3(1.0)
                       : vec3(c.r > p.crushed_at ? 1.0 : 0.0, c.g > p.crushed_at ? 1.0 : 0.0,
                              c.b > p.crushed_at ? 1.0 : 0.0);
    }
    imageStore(view_out, texel, vec4(colour, 1.0));
    return;
  }
  if ((p.marks != 0u || p.visualize != 0u) && !outside) {
    vec4 mark = vec4(0.0);
    if ((p.marks & 1u) != 0u || p.visualize != 0u) mark = hdr_mark(c);
    if (mark.a == 0.0 && (p.marks & 2u) != 0u && c.r <= p.crushed_at && c.g <= p.crushed_at &&
        c.b <= p.crushed_at) {
      mark = vec4(unpackUnorm4x8(p.shadow).rgb, 1.0);
    }
    if (mark.a != 0.0) {
      imageStore(shown, texel, mark);
      return;
    }
  }
  precise vec3 s = vec3(p.m00 * c.r + p.m01 * c.g + p.m02 * c.b,
                        p.m10 * c.r + p.m11 * c.g + p.m12 * c.b,
                        p.m20 * c.r + p.m21 * c.g + p.m22 * c.b);
  vec3 o;
  for (int j = 0; j < 3; ++j) {
    const float v = isnan(s[j]) ? 0.0 : s[j];
    o[j] = sign(v) * srgb_encode(roll_off(abs(v), p.headroom));
  }
  imageStore(shown, texel, vec4(o, 1.0));
#endif
}
