#version 450
// The finishing of one export band on the export device, one kernel per ENTRY (0 to 10, in the
// order of FinishEntry): SDR sharpening in the output space (blur_horizontal, sharpen), the
// post-crop vignette and film grain (spatial_effects), the Lanczos3 resize (resize_vertical,
// resize_horizontal), packing into tight 8-bit or 16-bit RGB (pack_rgb8, pack_rgb16), and the HDR
// master's forms (hdr_srgb_encode, hdr_sharpen, hdr_resize_horizontal, hdr_finish_master). Each
// kernel is a port of the CPU finishing it replaces and keeps that code's order of operations;
// sums are `precise` so that they add without fused multiply-adds.
#ifndef ENTRY
#define ENTRY 0
#endif

#if ENTRY == 5 || ENTRY == 6
layout(local_size_x = 256) in;
#else
layout(local_size_x = 16, local_size_y = 16) in;
#endif

layout(std430, set = 0, binding = 0) buffer Pixels { float pixels[]; };
layout(std430, set = 0, binding = 1) buffer Scratch { float scratch[]; };
layout(std430, set = 0, binding = 2) buffer Output { float resized[]; };
layout(std430, set = 0, binding = 3) readonly buffer Weights { float weights[]; };
layout(std140, set = 0, binding = 4) uniform Params {
  uint width;
  uint height;
  uint crop_y;
  uint crop_h;
  uint out_width;
  uint out_height;
  uint out_y0;
  uint origin_y;
  uint full_w;
  uint full_h;
  uint output_space;
  uint resize;
  uint radius;
  float amount;
  float threshold;
  float halo;
  float dark;
  uint x_offset;
  uint x_stride;
  uint y_offset;
  uint y_stride;
  uint pack_src_offset;
  uint pack_groups_x;
  float scale;
  float grain;
  float grain_cell;
  float grain_coarse;
  float grain_fine;
  uint grain_seed;
  float vignette;
  uint vignette_style;
  float vignette_highlights;
  float vignette_scale_x;
  float vignette_scale_y;
  float vignette_power;
  float vignette_midpoint;
  float vignette_feather;
  float hdr_peak;
  uint hdr_decode;
  uint pad2;
} p;
layout(std430, set = 0, binding = 5) buffer Packed { uint packed_out[]; };

const float TONE_LOG2[25] = float[25](
    -11.9591, -11.3786, -10.7315, -10.1103, -9.4927, -8.9118, -8.3715, -7.863, -7.2939, -6.6531,
    -5.9415, -5.1927, -4.445, -3.7255, -3.03, -2.3507, -1.7167, -1.1963, -0.7893, -0.4904,
    -0.2758, -0.1308, -0.0448, -0.0049, 0.0);
const float SCENE_WHITE = 11.3137083;

float power(float base, float e) {
  return base <= 0.0 ? 0.0 : pow(base, e);
}

vec3 luminance_weights() {
  if (p.output_space == 0u) return vec3(0.2126, 0.7152, 0.0722);
  if (p.output_space == 1u) return vec3(0.29734498, 0.62736356, 0.07529146);
  return vec3(0.28807113, 0.7118432, 0.000085654);
}

float luminance_of(vec3 c) {
  const vec3 k = luminance_weights();
  precise float l = k.x * c.x + k.y * c.y + k.z * c.z;
  return l;
}

vec3 pixel(uint i) {
  return vec3(pixels[3u * i], pixels[3u * i + 1u], pixels[3u * i + 2u]);
}
void store_pixel(uint i, vec3 c) {
  pixels[3u * i] = c.x;
  pixels[3u * i + 1u] = c.y;
  pixels[3u * i + 2u] = c.z;
}

float srgb_encode(float v) {
  if (v <= 0.0031308) return 12.92 * v;
  float m = v > 0.0 ? v : 0.0;
  return 1.055 * pow(m, 0.41666666) - 0.055;
}
float srgb_decode(float v) {
  if (v <= 0.04045) return v / 12.92;
  return pow((v + 0.055) / 1.055, 2.4);
}

float decode_space(float v) {
  if (p.output_space == 0u) return srgb_decode(v);
  if (p.output_space == 1u) return power(v, 2.1992188);
  return v < 0.03125 ? v * 0.0625 : pow(v, 1.8);
}
float encode_space(float v) {
  if (p.output_space == 0u) return srgb_encode(v);
  if (p.output_space == 1u) return power(v, 0.45470694);
  return v < 0.001953125 ? 16.0 * v : power(v, 0.5555556);
}

// The unsharp-mask change of a pixel for luminance detail d (the CPU sharpener's delta).
float sharpen_delta(float d) {
  precise float k = p.amount;
  if (p.threshold != 0.0) k = k * clamp(abs(d) / p.threshold, 0.0, 1.0);
  precise float q = abs(d) / p.halo;
  precise float shaped = d / (1.0 + q * q * q);
  precise float delta = shaped >= 0.0 ? k * shaped : k * (p.dark * shaped);
  return delta;
}

// The vertical blur of the horizontal luminance blur at band pixel (x, y).
float blurred(uint x, uint y) {
  const int r = int(p.radius);
  const int last = int(p.height) - 1;
  precise float blur = 0.0;
  for (int k = 0; k <= 2 * r; ++k) {
    const uint sy = uint(clamp(int(y) + k - r, 0, last));
    blur += scratch[sy * p.width + x] * weights[k];
  }
  return blur;
}

// The neutral tone response (scene EV to output value) and its inverse.
float tone(float ev) {
  precise float a = (ev + 8.0) * 2.0;
  precise float log2v;
  if (a <= 0.0) {
    log2v = -11.9591 + ev + 8.0;
  } else if (a >= 24.0) {
    log2v = 0.0;
  } else {
    const uint i = uint(a);
    log2v = TONE_LOG2[i] + (TONE_LOG2[i + 1u] - TONE_LOG2[i]) * (a - float(i));
  }
  return exp2(log2v);
}
float tone_ev(float y) {
  const float l = log2(y);
  if (l <= -11.9591) return l - 8.0 + 11.9591;
  if (l >= 0.0) return 4.0;
  uint lo = 0u, hi = 24u;
  while (hi - lo > 1u) {
    const uint mid = (lo + hi) / 2u;
    if (TONE_LOG2[mid] <= l) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  precise float t = (l - TONE_LOG2[lo]) / (TONE_LOG2[hi] - TONE_LOG2[lo]);
  precise float ev = (float(lo) + t) * 0.5 - 8.0;
  return ev;
}

float smooth_step3(float t) {
  precise float s = (3.0 - 2.0 * t) * t * t;
  return s;
}

float paint_darkening(float x, float u) {
  precise float v = 1.0 - (1.0 - srgb_decode(1.0 - u)) * (1.0 - srgb_decode(1.0 - x));
  return v;
}

float negative_gain(float x, float u) {
  precise float shape = x * 0.6875 * x + 1.7625;
  precise float g = (1.0 - srgb_decode(1.0 - x)) * -0.97 * (1.0 - power(1.0 - u, shape)) + 1.0;
  return g;
}

float vignette_mask(float x, float y) {
  precise float nx = ((x + 0.5) / float(p.full_w) - 0.5) * 2.0;
  precise float ny = ((y + 0.5) / float(p.full_h) - 0.5) * 2.0;
  precise float ax = abs(nx * p.vignette_scale_x);
  precise float ay = abs(ny * p.vignette_scale_y);
  precise float sum = p.vignette_power == 2.0 ? ax * ax + ay * ay
                                              : power(ax, p.vignette_power) +
                                                    power(ay, p.vignette_power);
  precise float q = clamp(sum * 0.5, 0.000001, 0.999999);
  precise float z = max((log(q / (1.0 - q)) - p.vignette_midpoint) / p.vignette_feather, -40.0);
  return z > 40.0 ? 1.0 : 1.0 / (exp(-z) + 1.0);
}

// The SDR vignette of one encoded pixel with mask u; style 1 Highlight Priority, 2 Color
// Priority, 3 Paint Overlay.
vec3 apply_vignette(vec3 rgb, float u) {
  const float x = abs(p.vignette);
  const uint style = p.vignette_style - 1u;
  vec3 b;
  for (int c = 0; c < 3; ++c) b[c] = decode_space(clamp(rgb[c], 0.0, 1.0));
  vec3 o = b;
  if (style == 2u) {
    for (int c = 0; c < 3; ++c) {
      if (p.vignette > 0.0) {
        precise float v = b[c] + (1.0 - b[c]) * (srgb_decode(x) * srgb_decode(u));
        o[c] = v;
      } else {
        precise float v = b[c] * paint_darkening(x, u);
        o[c] = v;
      }
    }
  } else if (p.vignette > 0.0) {
    precise float opacity = srgb_decode(x) * (style == 0u ? 1.1 : 0.61) * srgb_decode(u);
    for (int c = 0; c < 3; ++c) {
      const float e = exp2(tone_ev(max(b[c], 1e-12)));
      precise float lifted = e + (SCENE_WHITE - e) * opacity;
      o[c] = tone(log2(lifted));
    }
  } else {
    const float gain = negative_gain(x, u);
    const vec3 k = luminance_weights();
    precise float lum = k.x * b.x + k.y * b.y + k.z * b.z;
    precise float protect = 1.0;
    if (p.vignette_highlights > 0.0) {
      precise float n = clamp((lum - 0.198) / 0.91, 0.0, 1.0);
      protect = power(1.0 - smooth_step3(n), power(p.vignette_highlights, 1.43));
    }
    precise float shift = log2(gain) * protect;
    for (int c = 0; c < 3; ++c) o[c] = b[c] > 0.0 ? tone(tone_ev(b[c]) + shift) : 0.0;
    if (style == 1u) {
      precise float w = 0.13 + 0.19 * x;
      const float darkening = paint_darkening(x, u);
      for (int c = 0; c < 3; ++c) {
        precise float v = power(o[c], 1.0 - w) * power(b[c] * darkening, w);
        o[c] = v;
      }
    }
  }
  for (int c = 0; c < 3; ++c) o[c] = encode_space(clamp(o[c], 0.0, 1.0));
  return o;
}

// The grain hash (lowbias32) as a value in -1..1.
float grain_hash(uint ix, uint iy, uint seed) {
  uint v = (ix * 0x9e3779b9u) ^ (iy * 0x85ebca6bu) ^ seed;
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  precise float h = float(v) * (2.0 / 4294967295.0) - 1.0;
  return h;
}

// A float to a signed 32-bit cell index, saturating, NaN as 0, as unsigned bits.
uint cell_bits(float v) {
  if (isnan(v)) return 0u;
  return uint(int(clamp(v, -2147483648.0, 2147483520.0)));
}

// Rounding with halves away from zero.
float round_away(float v) {
  return sign(v) * floor(abs(v) + 0.5);
}

float grain_raw(float gx, float gy) {
  precise float fx = gx / p.grain_cell, fy = gy / p.grain_cell;
  const uint ix = cell_bits(floor(fx)), iy = cell_bits(floor(fy));
  precise float ta = fx - floor(fx), tb = fy - floor(fy);
  const float sa = smooth_step3(ta), sb = smooth_step3(tb);
  const uint seed = p.grain_seed;
  precise float top = grain_hash(ix, iy, seed) * (1.0 - sa) + grain_hash(ix + 1u, iy, seed) * sa;
  precise float bottom =
      grain_hash(ix, iy + 1u, seed) * (1.0 - sa) + grain_hash(ix + 1u, iy + 1u, seed) * sa;
  precise float v = top * (1.0 - sb) + bottom * sb;
  const float f = grain_hash(cell_bits(round_away(gx)), cell_bits(round_away(gy)),
                             seed ^ 0x21f09u);
  precise float noise = p.grain * (f * min(p.scale, 1.0) * p.grain_fine +
                                   v * min(p.scale * p.grain_cell, 1.0) * p.grain_coarse);
  return noise;
}

const float GRAIN_L[9] = float[9](0.0, 0.023, 0.156, 0.41, 0.62, 0.8, 0.91, 0.964, 1.0);
const float GRAIN_GAIN[9] = float[9](0.0, 0.5, 1.14, 1.08, 1.0, 0.94, 0.86, 0.61, 0.3);

// The piecewise-linear gain of grain at an encoded luminance (the CPU's knot lookup).
float grain_strength(float x) {
  uint a = 0u;
  uint span = 9u;
  while (span > 1u) {
    const uint half_span = span / 2u;
    if (x >= GRAIN_L[a + half_span]) a += half_span;
    span -= half_span;
  }
  if (x >= GRAIN_L[a]) ++a;
  const uint i = a == 0u ? 1u : min(a, 8u);
  precise float t = clamp((x - GRAIN_L[i - 1u]) / (GRAIN_L[i] - GRAIN_L[i - 1u]), 0.0, 1.0);
  precise float g = GRAIN_GAIN[i - 1u] + (GRAIN_GAIN[i] - GRAIN_GAIN[i - 1u]) * t;
  return g;
}

// The resized sample at flat index i of the band's finished floats.
float finished_sample(uint i) {
  return p.resize == 1u ? resized[i] : pixels[p.pack_src_offset + i];
}

// The vertical Lanczos3 pass over the band: W x out rows of RGB into `scratch`, unclamped.
void resize_vertical_at(uint x, uint i) {
  const uint e = p.y_offset + (p.out_y0 + i) * p.y_stride;
  const uint first = uint(weights[e]);
  const uint count = uint(weights[e + 1u]);
  precise float s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (uint k = 0u; k < count; ++k) {
    const uint j = 3u * ((first - p.origin_y + k) * p.width + x);
    const float w = weights[e + 2u + k];
    s0 += pixels[j] * w;
    s1 += pixels[j + 1u] * w;
    s2 += pixels[j + 2u] * w;
  }
  const uint o = 3u * (i * p.width + x);
  scratch[o] = s0;
  scratch[o + 1u] = s1;
  scratch[o + 2u] = s2;
}

vec3 resize_horizontal_at(uint x, uint i) {
  const uint e = p.x_offset + x * p.x_stride;
  const uint first = uint(weights[e]);
  const uint count = uint(weights[e + 1u]);
  precise float s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (uint k = 0u; k < count; ++k) {
    const uint j = 3u * (i * p.width + first + k);
    const float w = weights[e + 2u + k];
    s0 += scratch[j] * w;
    s1 += scratch[j + 1u] * w;
    s2 += scratch[j + 2u] * w;
  }
  return vec3(s0, s1, s2);
}

float roll_off(float v, float peak) {
  if (isnan(v)) return 0.0;
  const float knee = 0.97 * peak;
  if (v <= knee) return v;
  const float room = peak - knee;
  return peak - room * exp(-(v - knee) / room);
}

// A clamp that keeps NaN, as the CPU's unit clamp does.
float clamp_unit(float v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

uint unit_byte(float v, float top) {
  return uint(floor(clamp(v, 0.0, 1.0) * top + 0.5));
}

void main() {
#if ENTRY == 5 || ENTRY == 6
  const uint w = (gl_WorkGroupID.y * p.pack_groups_x + gl_WorkGroupID.x) * 256u +
                 gl_LocalInvocationIndex;
  const uint total = p.out_width * p.out_height * 3u;
#if ENTRY == 5
  const uint base = 4u * w;
  if (base >= total) return;
  uint word = 0u;
  for (uint j = 0u; j < 4u; ++j) {
    if (base + j < total) word |= unit_byte(finished_sample(base + j), 255.0) << (8u * j);
  }
#else
  const uint base = 2u * w;
  if (base >= total) return;
  uint word = unit_byte(finished_sample(base), 65535.0);
  if (base + 1u < total) word |= unit_byte(finished_sample(base + 1u), 65535.0) << 16u;
#endif
  packed_out[w] = word;
#else
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
#if ENTRY == 0
  // blur_horizontal: the luminance of the row blurred across into `scratch`.
  if (x >= p.width || y >= p.height) return;
  const int r = int(p.radius);
  const int last = int(p.width) - 1;
  precise float sum = 0.0;
  for (int k = 0; k <= 2 * r; ++k) {
    const uint sx = uint(clamp(int(x) - r + k, 0, last));
    sum += luminance_of(pixel(y * p.width + sx)) * weights[k];
  }
  scratch[y * p.width + x] = sum;
#elif ENTRY == 1 || ENTRY == 8
  // sharpen (clamped to 0..1) and hdr_sharpen (clamped below at 0).
  if (x >= p.width || y >= p.height) return;
  const uint i = y * p.width + x;
  const vec3 c = pixel(i);
  precise float d = luminance_of(c) - blurred(x, y);
  const float delta = sharpen_delta(d);
  vec3 o;
  for (int k = 0; k < 3; ++k) {
    precise float v = c[k] + delta;
#if ENTRY == 1
    o[k] = clamp(v, 0.0, 1.0);
#else
    o[k] = max(v, 0.0);
#endif
  }
  store_pixel(i, o);
#elif ENTRY == 2
  // spatial_effects over the valid rows.
  if (x >= p.width || y >= p.crop_h) return;
  const uint row = p.crop_y + y;
  const uint oy = p.origin_y + row;
  const uint i = row * p.width + x;
  vec3 c = pixel(i);
  const float lum = luminance_of(c);
  if (p.vignette != 0.0 && p.vignette_style != 0u) {
    c = apply_vignette(c, vignette_mask(float(x), float(oy)));
  }
  float noise = 0.0;
  if (p.grain != 0.0) {
    float gx = float(x), gy = float(oy);
    if (p.scale != 1.0) {
      gx = (gx + 0.5) / p.scale - 0.5;
      gy = (gy + 0.5) / p.scale - 0.5;
    }
    precise float n = grain_raw(gx, gy) * grain_strength(lum);
    noise = n;
  }
  vec3 o;
  for (int k = 0; k < 3; ++k) {
    precise float v = c[k] + noise;
    o[k] = clamp(v, 0.0, 1.0);
  }
  store_pixel(i, o);
#elif ENTRY == 3
  if (x >= p.width || y >= p.out_height) return;
  resize_vertical_at(x, y);
#elif ENTRY == 4 || ENTRY == 9
  if (x >= p.out_width || y >= p.out_height) return;
  const vec3 s = resize_horizontal_at(x, y);
  const uint o = 3u * (y * p.out_width + x);
  for (uint k = 0u; k < 3u; ++k) {
#if ENTRY == 4
    resized[o + k] = clamp_unit(s[k]);
#else
    resized[o + k] = max(s[k], 0.0);
#endif
  }
#elif ENTRY == 7
  // hdr_srgb_encode: linear values onto the extended sRGB curve.
  if (x >= p.width || y >= p.height) return;
  const uint i = y * p.width + x;
  const vec3 c = pixel(i);
  store_pixel(i, vec3(srgb_encode(max(c.x, 0.0)), srgb_encode(max(c.y, 0.0)),
                      srgb_encode(max(c.z, 0.0))));
#elif ENTRY == 10
  // hdr_finish_master: decoded when encoded, then rolled off towards the peak, in place.
  if (x >= p.out_width || y >= p.out_height) return;
  const bool from_resized = p.resize == 1u;
  const uint i = from_resized ? 3u * (y * p.out_width + x) : 3u * ((p.crop_y + y) * p.width + x);
  for (uint k = 0u; k < 3u; ++k) {
    float v = from_resized ? resized[i + k] : pixels[i + k];
    if (p.hdr_decode == 1u) v = srgb_decode(max(v, 0.0));
    v = roll_off(v, p.hdr_peak);
    if (from_resized) {
      resized[i + k] = v;
    } else {
      pixels[i + k] = v;
    }
  }
#endif
#endif
}
