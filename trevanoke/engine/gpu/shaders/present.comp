#version 450
// The present shader: sharpening, post-crop vignette and film grain, the judged render's
// histogram, the clipping overlay, the monitor profile and 8-bit encoding into the frame that the
// viewport draws, or a threshold view in its place. One kernel per ENTRY: 0 blur_horizontal,
// 1 sharpen, 2 present, 3 judge_only. Every function ports its CPU counterpart in the CPU's
// order of operations (`precise`: no fused multiply-adds), so the sharpened and finished pixels
// follow the CPU's floats and the histogram bins are the CPU's.
#extension GL_GOOGLE_include_directive : require
#include "present_tone.glsl"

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
  uint clipping;
  uint lut_size;
  uint origin_x;
  uint origin_y;
  uint full_w;
  uint full_h;
  float scale;
  float grain;
  float grain_cell;
  float grain_coarse;
  uint grain_seed;
  float vignette;
  uint vignette_style;
  float vignette_highlights;
  float vignette_scale_x;
  float vignette_scale_y;
  float vignette_power;
  float vignette_midpoint;
  float vignette_feather;
  uint effects;
  uint count;
  float halo;
  float dark;
  float grain_fine;
  uint output_space;
  uint view;
  float view_cutoff;
  uint write_plain;
  uint pad6;
  uint pad7;
  uint judge;
  float high_cutoff;
  float low_cutoff;
  uint pad8;
} p;
layout(set = 0, binding = 4) uniform texture3D lut_tex;
layout(std430, set = 0, binding = 5) buffer Histogram { uint histogram[]; };
layout(set = 0, binding = 6, rgba8) uniform writeonly image2D shown;
layout(std430, set = 0, binding = 7) readonly buffer Positions { float positions[]; };
layout(std430, set = 0, binding = 8) readonly buffer Judged { float judged[]; };
layout(set = 0, binding = 9, rgba8) uniform writeonly image2D plain_out;
layout(set = 0, binding = 10) uniform sampler lut_sampler;
// The CPU histogram's Melissa code of every 16-bit ROMM level, four bytes a word.
layout(std430, set = 0, binding = 11) readonly buffer Codes { uint codes[]; };

const float OUTSIDE = -1e38;
const uint PROPHOTO = 2u;
const uint BINS = 774u;
const uint TILE_MAX_RADIUS = 12u;
const uint TILE_SPAN = 40u;
const uint TILE = 64u;

const float GRAIN_L[9] = float[9](0.0, 0.023, 0.156, 0.41, 0.62, 0.8, 0.91, 0.964, 1.0);
const float GRAIN_GAIN[9] = float[9](0.0, 0.5, 1.14, 1.08, 1.0, 0.94, 0.86, 0.61, 0.3);

shared float blur_tile[640];
shared uint counts[BINS];

// ---- colour ----

// Luminance of an encoded colour in an OutputSpace (0 sRGB, 1 Adobe RGB, else ProPhoto).
float luminance(vec3 c, uint space) {
  precise float l;
  if (space == 0u) {
    l = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  } else if (space == 1u) {
    l = 0.29734498 * c.r + 0.62736356 * c.g + 0.07529146 * c.b;
  } else {
    l = 0.28807113 * c.r + 0.7118432 * c.g + 0.000085654 * c.b;
  }
  return l;
}

float safe_pow(float x, float y) {
  return x <= 0.0 ? 0.0 : pow(x, y);
}

float srgb_decode(float v) {
  if (v <= 0.04045) return v / 12.92;
  precise float t = (v + 0.055) / 1.055;
  return pow(t, 2.4);
}
float srgb_encode(float v) {
  if (v <= 0.0031308) return 12.92 * v;
  precise float e = 1.055 * safe_pow(v, 0.41666666) - 0.055;
  return e;
}
float decode_in(float v, uint space) {
  if (space == 0u) return srgb_decode(v);
  if (space == 1u) return safe_pow(max(v, 0.0), 2.1992188);
  return v < 0.03125 ? v * 0.0625 : safe_pow(v, 1.8);
}
float encode_in(float v, uint space) {
  if (space == 0u) return srgb_encode(v);
  if (space == 1u) return safe_pow(v, 0.45470694);
  return v < 0.001953125 ? 16.0 * v : safe_pow(v, 0.5555556);
}

// ---- tables ----

// The piecewise-linear value through the grain knots, held at the ends (the CPU's table lookup).
float grain_strength(float x) {
  uint a = 0u;
  for (uint k = 0u; k < 9u; ++k) {
    if (x >= GRAIN_L[k]) a = k + 1u;
  }
  const uint i = a == 0u ? 1u : min(a, 8u);
  precise float t = clamp((x - GRAIN_L[i - 1u]) / (GRAIN_L[i] - GRAIN_L[i - 1u]), 0.0, 1.0);
  precise float v = GRAIN_GAIN[i - 1u] + (GRAIN_GAIN[i] - GRAIN_GAIN[i - 1u]) * t;
  return v;
}

// ---- sharpening ----

// sharpening::Sharpener::delta for luminance detail d at the recipe's strength.
float sharpening_delta(float d) {
  precise float k = p.amount;
  if (p.threshold != 0.0) k = k * clamp(abs(d) / p.threshold, 0.0, 1.0);
  precise float r = abs(d) / p.halo;
  precise float shaped = d / (1.0 + r * r * r);
  precise float delta = shaped >= 0.0 ? k * shaped : k * (p.dark * shaped);
  return delta;
}

vec3 pixel_at(uint plane, uint i) {
  const uint at = 3u * (plane + i);
  return vec3(pixels[at], pixels[at + 1u], pixels[at + 2u]);
}

// The vertical blur of scratch plane `plane` at (x, y), taps in order, rows clamped.
float vertical_blur(uint plane, uint x, uint y) {
  const int r = int(p.radius);
  const int last = int(p.height) - 1;
  precise float sum = 0.0;
  for (int j = 0; j <= 2 * r; ++j) {
    const uint sy = uint(clamp(int(y) - r + j, 0, last));
    sum += scratch[plane + sy * p.width + x] * weights[j];
  }
  return sum;
}

vec3 sharpened(vec3 colour, float blur, uint space) {
  precise float d = luminance(colour, space) - blur;
  precise float delta = sharpening_delta(d);
  precise vec3 v = colour + vec3(delta);
  return clamp(v, 0.0, 1.0);
}

// ---- grain ----

float grain_hash(uint ix, uint iy, uint seed) {
  uint v = (ix * 0x9e3779b9u) ^ (iy * 0x85ebca6bu) ^ seed;
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  precise float h = float(v) / 4294967295.0 * 2.0 - 1.0;
  return h;
}

// A float to a signed 32-bit index, saturating, NaN as 0, taken as unsigned bits.
uint cell_bits(float v) {
  if (isnan(v)) return 0u;
  return uint(int(clamp(v, -2147483648.0, 2147483520.0)));
}

float smooth_step01(float t) {
  precise float s = (3.0 - 2.0 * t) * t * t;
  return s;
}

float round_half_away(float v) {
  return sign(v) * floor(abs(v) + 0.5);
}

// effects::GrainField::raw at grain position g.
float grain_raw(vec2 g) {
  if (p.grain == 0.0) return 0.0;
  const float cell = p.grain_cell;
  precise float fx = g.x / cell, fy = g.y / cell;
  const uint ix = cell_bits(floor(fx)), iy = cell_bits(floor(fy));
  precise float ta = fx - floor(fx), tb = fy - floor(fy);
  const float sa = smooth_step01(ta), sb = smooth_step01(tb);
  const uint seed = p.grain_seed;
  precise float top = grain_hash(ix, iy, seed) * (1.0 - sa) + grain_hash(ix + 1u, iy, seed) * sa;
  precise float bottom =
      grain_hash(ix, iy + 1u, seed) * (1.0 - sa) + grain_hash(ix + 1u, iy + 1u, seed) * sa;
  precise float v = top * (1.0 - sb) + bottom * sb;
  const float f = grain_hash(cell_bits(round_half_away(g.x)), cell_bits(round_half_away(g.y)),
                             seed ^ 0x21f09u);
  precise float raw = p.grain * (f * min(p.scale, 1.0) * p.grain_fine +
                                 v * min(p.scale * cell, 1.0) * p.grain_coarse);
  return raw;
}

// ---- vignette ----

float tone(float ev) {
  precise float a = (ev - TONE_START_EV) / TONE_STEP_EV;
  precise float log2v;
  if (a <= 0.0) {
    log2v = TONE_LOG2[0] + ev - TONE_START_EV;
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
  if (l <= TONE_LOG2[0]) {
    precise float e = l + TONE_START_EV - TONE_LOG2[0];
    return e;
  }
  if (l >= TONE_LOG2[24]) return TONE_START_EV + 24.0 * TONE_STEP_EV;
  uint lo = 0u, hi = 24u;
  while (hi - lo > 1u) {
    const uint mid = (lo + hi) / 2u;
    if (TONE_LOG2[mid] <= l) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  precise float ev =
      (float(lo) + (l - TONE_LOG2[lo]) / (TONE_LOG2[hi] - TONE_LOG2[lo])) * TONE_STEP_EV +
      TONE_START_EV;
  return ev;
}

float vignette_mask(float x, float y) {
  precise float nx = ((x + 0.5) / float(p.full_w) - 0.5) * 2.0;
  precise float ny = ((y + 0.5) / float(p.full_h) - 0.5) * 2.0;
  precise float ax = abs(nx * p.vignette_scale_x), ay = abs(ny * p.vignette_scale_y);
  precise float sum = p.vignette_power == 2.0
                          ? ax * ax + ay * ay
                          : safe_pow(ax, p.vignette_power) + safe_pow(ay, p.vignette_power);
  precise float q = clamp(sum * 0.5, 0.000001, 0.999999);
  precise float z = max((log(q / (1.0 - q)) - p.vignette_midpoint) / p.vignette_feather, -40.0);
  return z > 40.0 ? 1.0 : 1.0 / (exp(-z) + 1.0);
}

float paint_darkening(float x, float u) {
  precise float d = 1.0 - (1.0 - srgb_decode(1.0 - u)) * (1.0 - srgb_decode(1.0 - x));
  return d;
}

float negative_gain(float x, float u) {
  precise float shape = x * 0.6875 * x + 1.7625;
  precise float g =
      (1.0 - srgb_decode(1.0 - x)) * -0.97 * (1.0 - safe_pow(1.0 - u, shape)) + 1.0;
  return g;
}

// effects::PostCropVignette::apply to an encoded colour with mask u in a space.
vec3 apply_vignette(vec3 rgb, float u, uint space) {
  const float amount = p.vignette;
  const float x = abs(amount);
  const uint style = p.vignette_style - 1u;  // 0 Highlight Priority, 1 Color Priority, 2 Paint
  vec3 b;
  for (int c = 0; c < 3; ++c) b[c] = decode_in(clamp(rgb[c], 0.0, 1.0), space);
  precise vec3 o = b;
  if (style == 2u) {
    for (int c = 0; c < 3; ++c) {
      o[c] = amount > 0.0 ? b[c] + (1.0 - b[c]) * (srgb_decode(x) * srgb_decode(u))
                          : b[c] * paint_darkening(x, u);
    }
  } else if (amount > 0.0) {
    precise float opacity = srgb_decode(x) * (style == 0u ? 1.1 : 0.61) * srgb_decode(u);
    const float white = SCENE_WHITE;
    for (int c = 0; c < 3; ++c) {
      const float e = exp2(tone_ev(max(b[c], 1e-12)));
      precise float lifted = e + (white - e) * opacity;
      o[c] = tone(log2(lifted));
    }
  } else {
    const float gain = negative_gain(x, u);
    const float lum = luminance(b, space);
    precise float protect = 1.0;
    if (p.vignette_highlights > 0.0) {
      precise float n = clamp((lum - 0.198) / 0.91, 0.0, 1.0);
      protect = safe_pow(1.0 - smooth_step01(n), safe_pow(p.vignette_highlights, 1.43));
    }
    precise float shift = log2(gain) * protect;
    for (int c = 0; c < 3; ++c) o[c] = b[c] > 0.0 ? tone(tone_ev(b[c]) + shift) : 0.0;
    if (style == 1u) {
      precise float w = 0.13 + 0.19 * x;
      const float darkening = paint_darkening(x, u);
      for (int c = 0; c < 3; ++c) {
        o[c] = safe_pow(o[c], 1.0 - w) * safe_pow(b[c] * darkening, w);
      }
    }
  }
  vec3 e;
  for (int c = 0; c < 3; ++c) e[c] = encode_in(clamp(o[c], 0.0, 1.0), space);
  return e;
}

// The spatial finish of output pixel (ox, oy) (effects::spatial_finish_scaled for one pixel).
vec3 spatial(vec3 px, uint ox, uint oy, uint space) {
  const float lum = luminance(px, space);
  if (p.vignette != 0.0) {
    const float u = vignette_mask(float(ox), float(oy));
    px = apply_vignette(px, u, space);
  }
  precise float noise = 0.0;
  if (p.grain != 0.0) {
    vec2 g = vec2(float(ox), float(oy));
    if (p.scale != 1.0) {
      precise vec2 s = (g + 0.5) / p.scale - 0.5;
      g = s;
    }
    noise = grain_raw(g) * grain_strength(lum);
  }
  precise vec3 v = px + vec3(noise);
  return clamp(v, 0.0, 1.0);
}

// ---- judging ----

uint melissa_code(float v) {
  precise float q = clamp(v, 0.0, 1.0) * 65535.0 + 0.5;
  const uint level = uint(q);
  return (codes[level >> 2u] >> ((level & 3u) * 8u)) & 0xffu;
}

// Counts a judged ROMM colour: its three levels, then the clipped highlights (768..770) and
// shadows (771..773) of the shader's layout.
void count_colour(vec3 c) {
  for (uint k = 0u; k < 3u; ++k) {
    atomicAdd(counts[256u * k + melissa_code(c[k])], 1u);
    if (c[k] >= p.high_cutoff) atomicAdd(counts[768u + k], 1u);
    if (c[k] <= p.low_cutoff) atomicAdd(counts[771u + k], 1u);
  }
}

bool shows_photo(uint i) {
  return positions[2u * i] > OUTSIDE;
}

// ---- presenting ----

vec3 bytes_of(vec3 c) {
  precise vec3 v = clamp(c, 0.0, 1.0) * 255.0 + 0.5;
  return floor(v);
}

void finish_pixel(uint x, uint y, bool counting) {
  const uint bx = p.crop_x + x, by = p.crop_y + y;
  const uint i = by * p.width + bx;
  const uint n = p.width * p.height;
  const bool photo = shows_photo(i);
  vec3 colour = pixel_at(0u, i);
  if (p.sharpen == 2u) colour = sharpened(colour, vertical_blur(0u, bx, by), p.output_space);
  if (p.effects != 0u) colour = spatial(colour, p.origin_x + bx, p.origin_y + by, p.output_space);
  vec3 judged_colour = vec3(0.0);
  if (p.view != 0u) {
    judged_colour = clamp(colour, 0.0, 1.0);
  } else if (p.judge != 0u) {
    vec3 j;
    if (p.judge == 2u) {
      j = pixel_at(n, i);
      if (p.sharpen == 2u) j = sharpened(j, vertical_blur(n, bx, by), PROPHOTO);
    } else {
      j = vec3(judged[3u * i], judged[3u * i + 1u], judged[3u * i + 2u]);
    }
    if (p.effects != 0u) j = spatial(j, p.origin_x + bx, p.origin_y + by, PROPHOTO);
    judged_colour = clamp(j, 0.0, 1.0);
  }
  if (counting && photo) count_colour(judged_colour);
  const ivec2 at = ivec2(int(x), int(y));
  if (p.view != 0u) {
    vec3 v;
    for (int c = 0; c < 3; ++c) {
      if (p.view == 1u) {
        v[c] = photo && colour[c] >= p.view_cutoff ? 1.0 : 0.0;
      } else {
        v[c] = !photo || isnan(colour[c]) || colour[c] > p.view_cutoff ? 1.0 : 0.0;
      }
    }
    imageStore(shown, at, vec4(v, 1.0));
    return;
  }
  vec3 bytes = bytes_of(colour);
  if (p.write_plain != 0u) imageStore(plain_out, at, vec4(bytes / 255.0, 1.0));
  if (p.lut_size > 1u) {
    const float points = float(p.lut_size);
    precise vec3 coordinate = (bytes.bgr / 255.0 * (points - 1.0) + 0.5) / points;
    const vec3 profiled = textureLod(sampler3D(lut_tex, lut_sampler), coordinate, 0.0).rgb;
    bytes = bytes_of(profiled);
  }
  if ((p.clipping & 1u) != 0u && photo &&
      any(greaterThanEqual(judged_colour, vec3(p.high_cutoff)))) {
    bytes = vec3(255.0, 40.0, 40.0);
  } else if ((p.clipping & 2u) != 0u && photo &&
             all(lessThanEqual(judged_colour, vec3(p.low_cutoff)))) {
    bytes = vec3(40.0, 80.0, 255.0);
  }
  imageStore(shown, at, vec4(bytes / 255.0, 1.0));
}

void judge_pixel(uint x, uint y) {
  const uint bx = p.crop_x + x, by = p.crop_y + y;
  const uint i = by * p.width + bx;
  if (!shows_photo(i)) return;
  vec3 colour = pixel_at(0u, i);
  if (p.sharpen == 2u) colour = sharpened(colour, vertical_blur(0u, bx, by), PROPHOTO);
  if (p.effects != 0u) colour = spatial(colour, p.origin_x + bx, p.origin_y + by, PROPHOTO);
  count_colour(clamp(colour, 0.0, 1.0));
}

// The tiled entry points: a 64 x 64 square of crop pixels per workgroup, the counts gathered in
// workgroup memory and added to `histogram` once per workgroup.
void tiled(bool counting, bool judge_only) {
  const uint lin = gl_LocalInvocationIndex;
  if (counting) {
    for (uint k = lin; k < BINS; k += 256u) counts[k] = 0u;
  }
  memoryBarrierShared();
  barrier();
  for (uint dy = 0u; dy < 4u; ++dy) {
    for (uint dx = 0u; dx < 4u; ++dx) {
      const uint x = gl_WorkGroupID.x * TILE + gl_LocalInvocationID.x + 16u * dx;
      const uint y = gl_WorkGroupID.y * TILE + gl_LocalInvocationID.y + 16u * dy;
      if (x >= p.crop_w || y >= p.crop_h) continue;
      if (judge_only) {
        judge_pixel(x, y);
      } else {
        finish_pixel(x, y, counting);
      }
    }
  }
  memoryBarrierShared();
  barrier();
  if (counting) {
    for (uint k = lin; k < BINS; k += 256u) {
      const uint c = counts[k];
      if (c != 0u) atomicAdd(histogram[k], c);
    }
  }
}

// The planes a blur pass covers: the photo in the output space, with a stacked judged render
// (`judge` 2) also its ProPhoto plane at pixel and scratch offset n.
uint plane_count() {
  return p.judge == 2u ? 2u : 1u;
}
uint plane_space(uint plane) {
  return plane == 0u ? p.output_space : PROPHOTO;
}

void blur_horizontal() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  const bool inside = x < p.width && y < p.height;
  const uint n = p.width * p.height;
  const int r = int(p.radius);
  const int last = int(p.width) - 1;
  for (uint plane = 0u; plane < plane_count(); ++plane) {
    const uint offset = plane * n;
    const uint space = plane_space(plane);
    if (p.radius <= TILE_MAX_RADIUS) {
      const uint row = gl_LocalInvocationID.y;
      const int first = int(gl_WorkGroupID.x * 16u) - r;
      if (y < p.height) {
        for (uint c = gl_LocalInvocationID.x; c < 16u + 2u * p.radius; c += 16u) {
          const uint sx = uint(clamp(first + int(c), 0, last));
          blur_tile[row * TILE_SPAN + c] = luminance(pixel_at(offset, y * p.width + sx), space);
        }
      }
      memoryBarrierShared();
      barrier();
      if (inside) {
        precise float sum = 0.0;
        for (int j = 0; j <= 2 * r; ++j) {
          sum += blur_tile[row * TILE_SPAN + gl_LocalInvocationID.x + uint(j)] * weights[j];
        }
        scratch[offset + y * p.width + x] = sum;
      }
      memoryBarrierShared();
      barrier();
    } else if (inside) {
      precise float sum = 0.0;
      for (int j = 0; j <= 2 * r; ++j) {
        const uint sx = uint(clamp(int(x) - r + j, 0, last));
        sum += luminance(pixel_at(offset, y * p.width + sx), space) * weights[j];
      }
      scratch[offset + y * p.width + x] = sum;
    }
  }
}

void sharpen_in_place() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= p.width || y >= p.height) return;
  const uint n = p.width * p.height;
  for (uint plane = 0u; plane < plane_count(); ++plane) {
    const uint offset = plane * n;
    const uint i = y * p.width + x;
    const vec3 c = sharpened(pixel_at(offset, i), vertical_blur(offset, x, y), plane_space(plane));
    const uint at = 3u * (offset + i);
    pixels[at] = c.r;
    pixels[at + 1u] = c.g;
    pixels[at + 2u] = c.b;
  }
}

void main() {
#if ENTRY == 0
  blur_horizontal();
#elif ENTRY == 1
  sharpen_in_place();
#elif ENTRY == 2
  tiled(p.count != 0u, false);
#else
  tiled(true, true);
#endif
}
