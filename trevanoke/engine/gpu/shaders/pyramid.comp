// The Laplacian-pyramid kernels of colour and luminance noise reduction, Texture, the box
// reduction of measurement copies and the preview pyramid's halving, and the linear forms of
// the clean-up layer's noise reduction. One source, compiled once
// per entry point: ENTRY selects the kernel (its index in the pipeline table). Every kernel runs
// one invocation per destination texel (per 8 × 8 block for the statistics) in 16 × 16 groups.
// The arithmetic follows the CPU code term by term; `precise` keeps the compiler from fusing
// multiplies and adds the CPU rounds apart.
#version 450

#ifndef ENTRY
#error ENTRY must name the kernel
#endif

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer SrcA { float src_a[]; };
layout(std430, set = 0, binding = 1) readonly buffer SrcB { float src_b[]; };
layout(std430, set = 0, binding = 2) buffer Dst { float dst[]; };
layout(std140, set = 0, binding = 3) uniform Params {
  uint src_w;
  uint src_h;
  uint dst_w;
  uint dst_h;
  uint aux0;
  uint aux1;
  uint aux2;
  uint aux3;
  float f0;
  float f1;
  float f2;
  float f3;
} u;

int mirror(int v, int n) {
  int m = abs(v);
  if (m >= n) m = 2 * n - 2 - m;
  return clamp(m, 0, n - 1);
}

float partial_gain(float gain, float share) {
  precise float g = share >= 1.0 ? gain : 1.0 - (1.0 - gain) * share;
  return g;
}

// A colour with no channel below 0: pulled toward its luma until the lowest channel is 0, then
// scaled to the luma of the colour clipped at 0.
vec3 clip_at_black(vec3 s) {
  float m = 1.0 / 0.0;
  for (int c = 0; c < 3; ++c) {
    if (!isnan(s[c])) m = min(m, s[c]);
  }
  if (m >= 0.0) return s;
  precise float y = (2.0 * s.g + s.r + s.b) * 0.25;
  vec3 p = vec3(s.r > 0.0 ? s.r : 0.0, s.g > 0.0 ? s.g : 0.0, s.b > 0.0 ? s.b : 0.0);
  precise float yc = (2.0 * p.g + p.r + p.b) * 0.25;
  if (y <= 0.0) return vec3(yc);
  precise float k = y / (y - m);
  precise float q = yc / y;
  vec3 out_c;
  for (int c = 0; c < 3; ++c) {
    precise float v = ((s[c] - y) * k + y) * q;
    if (isnan(v) || isinf(v)) return p;
    out_c[c] = max(v, 0.0);
  }
  return out_c;
}

float root(float v) {
  return sqrt(max(v, 0.0));
}

float sqrt_luma(vec3 rgb) {
  vec3 c = clip_at_black(rgb);
  precise float l = (2.0 * root(c.g) + root(c.r) + root(c.b)) * 0.25;
  return l;
}

vec3 rgb_a(uint i) {
  return vec3(src_a[3u * i], src_a[3u * i + 1u], src_a[3u * i + 2u]);
}
vec3 rgb_b(uint i) {
  return vec3(src_b[3u * i], src_b[3u * i + 1u], src_b[3u * i + 2u]);
}
vec3 rgb_dst(uint i) {
  return vec3(dst[3u * i], dst[3u * i + 1u], dst[3u * i + 2u]);
}

// log2 by its series about 1, the same on every device.
float exact_log2(float x) {
  int e = int((floatBitsToUint(x) >> 23) & 255u) - 127;
  float m = uintBitsToFloat((floatBitsToUint(x) & 0x007fffffu) | 0x3f800000u);
  if (m >= 1.41421356) {
    m = m * 0.5;
    e = e + 1;
  }
  precise float t = (m - 1.0) / (m + 1.0);
  precise float t2 = t * t;
  precise float r =
      float(e) +
      t * (2.8853900818 +
           t2 * (0.9617966939 + t2 * (0.5770780164 + t2 * (0.4121985831 + t2 * 0.3205988980))));
  return r;
}

// The 5-tap reduction (1 4 6 4 1)/16 and the expansion taps, summed as the CPU sums them.
float reduce5(float a, float b, float c, float d, float e) {
  precise float r = (((0.0625 * a + 0.25 * b) + 0.375 * c) + 0.25 * d) + 0.0625 * e;
  return r;
}
float expand_even(float centre, float before, float after) {
  precise float r = (0.75 * centre + 0.125 * before) + 0.125 * after;
  return r;
}
float expand_odd(float a, float b) {
  precise float r = 0.5 * (a + b);
  return r;
}

// Channel `c` of a `ch`-channel plane in src_a at texel index i.
float a_at(uint i, uint ch, uint c) {
  return src_a[i * ch + c];
}

// The horizontal reduction at (x, y) of a plane `src_w` wide.
float down_h(uint x, uint y, uint ch, uint c) {
  int n = int(u.src_w);
  int b = 2 * int(x);
  uint row = y * u.src_w;
  return reduce5(a_at(row + uint(mirror(b - 2, n)), ch, c), a_at(row + uint(mirror(b - 1, n)), ch, c),
                 a_at(row + uint(mirror(b, n)), ch, c), a_at(row + uint(mirror(b + 1, n)), ch, c),
                 a_at(row + uint(mirror(b + 2, n)), ch, c));
}
// The vertical reduction at (x, y) of a plane `dst_w` wide and `src_h` high.
float down_v(uint x, uint y, uint ch, uint c) {
  int n = int(u.src_h);
  int b = 2 * int(y);
  uint w = u.dst_w;
  return reduce5(a_at(uint(mirror(b - 2, n)) * w + x, ch, c), a_at(uint(mirror(b - 1, n)) * w + x, ch, c),
                 a_at(uint(mirror(b, n)) * w + x, ch, c), a_at(uint(mirror(b + 1, n)) * w + x, ch, c),
                 a_at(uint(mirror(b + 2, n)) * w + x, ch, c));
}
// The horizontal expansion at (x, y) of coarse rows `src_w` wide.
float up_h(uint x, uint y, uint ch, uint c) {
  int n = int(u.src_w);
  int k = int(x / 2u);
  uint row = y * u.src_w;
  if ((x & 1u) == 0u) {
    return expand_even(a_at(row + uint(mirror(k, n)), ch, c), a_at(row + uint(mirror(k - 1, n)), ch, c),
                       a_at(row + uint(mirror(k + 1, n)), ch, c));
  }
  return expand_odd(a_at(row + uint(mirror(k, n)), ch, c), a_at(row + uint(mirror(k + 1, n)), ch, c));
}
// The vertical expansion at (x, y) of horizontally expanded rows in src_a (`dst_w` wide,
// `src_h` coarse rows).
float up_v(uint x, uint y, uint ch, uint c) {
  int n = int(u.src_h);
  int k = int(y / 2u);
  uint w = u.dst_w;
  if ((y & 1u) == 0u) {
    return expand_even(a_at(uint(mirror(k, n)) * w + x, ch, c), a_at(uint(mirror(k - 1, n)) * w + x, ch, c),
                       a_at(uint(mirror(k + 1, n)) * w + x, ch, c));
  }
  return expand_odd(a_at(uint(mirror(k, n)) * w + x, ch, c), a_at(uint(mirror(k + 1, n)) * w + x, ch, c));
}
// The same vertical expansion of a one-channel plane in src_b.
float up_v_b(uint x, uint y) {
  int n = int(u.src_h);
  int k = int(y / 2u);
  uint w = u.dst_w;
  if ((y & 1u) == 0u) {
    return expand_even(src_b[uint(mirror(k, n)) * w + x], src_b[uint(mirror(k - 1, n)) * w + x],
                       src_b[uint(mirror(k + 1, n)) * w + x]);
  }
  return expand_odd(src_b[uint(mirror(k, n)) * w + x], src_b[uint(mirror(k + 1, n)) * w + x]);
}

// The photo texel passes the clip test: each channel below MEASURABLE_PEAK of its multiplier.
bool measurable(vec3 p) {
  return p.r / u.f0 < u.f3 && p.g / u.f1 < u.f3 && p.b / u.f2 < u.f3;
}
bool black(vec3 p) {
  vec3 c = clip_at_black(p);
  return c.r <= 0.0 || c.g <= 0.0 || c.b <= 0.0;
}

void main() {
  uint x = gl_GlobalInvocationID.x;
  uint y = gl_GlobalInvocationID.y;
  if (x >= u.dst_w || y >= u.dst_h) return;
  uint i = y * u.dst_w + x;

#if ENTRY == 0  // chroma_extract
  vec3 c = clip_at_black(rgb_a(i));
  float r = root(c.r), g = root(c.g), b = root(c.b);
  dst[2u * i] = r - g;
  dst[2u * i + 1u] = b - g;
#elif ENTRY == 1  // down_vec2_h
  dst[2u * i] = down_h(x, y, 2u, 0u);
  dst[2u * i + 1u] = down_h(x, y, 2u, 1u);
#elif ENTRY == 2  // down_vec2_v
  dst[2u * i] = down_v(x, y, 2u, 0u);
  dst[2u * i + 1u] = down_v(x, y, 2u, 1u);
#elif ENTRY == 3  // up_vec2_h
  dst[2u * i] = up_h(x, y, 2u, 0u);
  dst[2u * i + 1u] = up_h(x, y, 2u, 1u);
#elif ENTRY == 4  // up_vec2_v_sub
  dst[2u * i] = dst[2u * i] - up_v(x, y, 2u, 0u);
  dst[2u * i + 1u] = dst[2u * i + 1u] - up_v(x, y, 2u, 1u);
#elif ENTRY == 5 || ENTRY == 6  // chroma_block_stats_l0, chroma_block_stats
  uint at = u.aux0 + 2u * i;
  precise float energy = 0.0;
  precise float invalid = 0.0;
  for (uint dy = 0u; dy < 8u; ++dy) {
    for (uint dx = 0u; dx < 8u; ++dx) {
      uint t = (8u * y + dy) * u.src_w + 8u * x + dx;
#if ENTRY == 5
      vec3 p = rgb_b(t);
      if (!measurable(p)) {
        dst[at] = -1.0;
        dst[at + 1u] = 0.0;
        return;
      }
      float share = black(p) ? 1.0 : 0.0;
#else
      float share = src_b[t];
      if (share < 0.0) {
        dst[at] = -1.0;
        dst[at + 1u] = 0.0;
        return;
      }
#endif
      float da = src_a[2u * t], db = src_a[2u * t + 1u];
      energy += da * da + db * db;
      invalid += share;
    }
  }
  dst[at] = energy * (1.0 / 64.0);
  dst[at + 1u] = invalid * (1.0 / 64.0);
#elif ENTRY == 7 || ENTRY == 8  // mask_down_l0, mask_down
  int w = int(u.src_w), h = int(u.src_h);
  precise float value = 0.0;
  bool clipped = false;
  for (int dy = -2; dy <= 2; ++dy) {
    int sy = mirror(2 * int(y) + dy, h);
    for (int dx = -2; dx <= 2; ++dx) {
      int sx = mirror(2 * int(x) + dx, w);
      uint t = uint(sy * w + sx);
#if ENTRY == 7
      vec3 p = rgb_a(t);
      if (!measurable(p)) clipped = true;
      value += (black(p) ? 1.0 : 0.0) / 25.0;
#else
      float m = src_a[t];
      if (m < 0.0) clipped = true;
      value += m / 25.0;
#endif
    }
  }
  dst[i] = clipped ? -1.0 : value;
#elif ENTRY == 9  // up_vec2_v_reconstruct_chroma
  float ca = up_v(x, y, 2u, 0u), cb = up_v(x, y, 2u, 1u);
  float da = dst[2u * i], db = dst[2u * i + 1u];
  precise float factor = 1.0;
  if (u.f0 > 0.0) {
    precise float size = da * da + db * db;
    float gain = 0.0;
    if (size > 0.0) {
      precise float ratio = u.f0 * u.f0 / size;
      if (!(ratio > 1e12)) {
        precise float cube = ratio * ratio * ratio + 1.0;
        gain = 1.0 / cube;
      }
    }
    factor = partial_gain(gain, u.f1);
  }
  precise float oa = factor * da + ca;
  precise float ob = factor * db + cb;
  dst[2u * i] = oa;
  dst[2u * i + 1u] = ob;
#elif ENTRY == 10  // chroma_writeback
  float luma = sqrt_luma(rgb_dst(i));
  float a = src_a[2u * i], b = src_a[2u * i + 1u];
  precise float s = luma - (a + b) * 0.25;
  precise float r = max(a + s, 0.0);
  precise float g = max(s, 0.0);
  precise float bl = max(b + s, 0.0);
  dst[3u * i] = r * r;
  dst[3u * i + 1u] = g * g;
  dst[3u * i + 2u] = bl * bl;
#elif ENTRY == 11  // luma_extract
  dst[i] = sqrt_luma(rgb_a(i));
#elif ENTRY == 12  // down_f32_h
  dst[i] = down_h(x, y, 1u, 0u);
#elif ENTRY == 13  // down_f32_v
  dst[i] = down_v(x, y, 1u, 0u);
#elif ENTRY == 14  // up_f32_h
  dst[i] = up_h(x, y, 1u, 0u);
#elif ENTRY == 15  // up_f32_v_sub
  precise float d = src_a[i] - up_v_b(x, y);
  dst[i] = d;
#elif ENTRY == 16  // luma_block_stats
  uint at = u.aux0 + i;
  precise float energy = 0.0;
  uint valid = 0u;
  for (uint dy = 0u; dy < 8u; ++dy) {
    for (uint dx = 0u; dx < 8u; ++dx) {
      uint t = (8u * y + dy) * u.src_w + 8u * x + dx;
      float v = src_a[t];
      if (v >= u.f0) {
        dst[at] = -1.0;
        return;
      }
      if (v > 0.00001) ++valid;
      float b = src_b[t];
      energy += b * b;
    }
  }
  dst[at] = valid >= 8u ? energy * 0.015625 : -1.0;
#elif ENTRY == 17  // up_f32_v_reconstruct_luma
  float expanded = up_v(x, y, 1u, 0u);
  int w = int(u.dst_w), h = int(u.dst_h);
  precise float energy = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      float v = src_b[uint(mirror(int(y) + dy, h) * w + mirror(int(x) + dx, w))];
      energy += v * v / 9.0;
    }
  }
  energy = max(energy, 1e-20);
  float gain = 1.0;
  if (u.f0 > 0.0) {
    precise float ratio = u.f0 * u.f0 / energy;
    gain = 0.0;
    if (!(ratio > 1e18)) {
      precise float sq = ratio * ratio + 1.0;
      gain = 1.0 / sq;
    }
  }
  precise float o = src_b[i] * partial_gain(gain, u.f1) + expanded;
  dst[i] = o;
#elif ENTRY == 18  // luma_writeback
  vec3 p = rgb_dst(i);
  vec3 c = clip_at_black(p);
  precise float orig = (2.0 * root(c.g) + root(c.r) + root(c.b)) * 0.25;
  precise float delta = src_a[i] - orig;
  if (delta != 0.0) {
    for (uint k = 0u; k < 3u; ++k) {
      precise float v = max(root(c[k]) + delta, 0.0);
      dst[3u * i + k] = v * v;
    }
  }
#elif ENTRY == 19  // texture_extract
  vec3 c = clip_at_black(rgb_a(i));
  dst[i] = exact_log2(max(c[u.aux0], 1e-6));
#elif ENTRY == 20  // up_f32_v_compress_texture
  precise float band = dst[i] - up_v(x, y, 1u, 0u);
  precise float r = band / u.f1;
  precise float o = band * u.f0 / (1.0 + r * r);
  dst[i] = o;
#elif ENTRY == 21  // up_f32_v_add_inplace
  precise float o = up_v(x, y, 1u, 0u) + dst[i];
  dst[i] = o;
#elif ENTRY == 22  // texture_apply_channel
  float v = src_a[i] / u.f1;
  float q = isnan(v) ? 0.0 : clamp(sign(v) * floor(abs(v) + 0.5), -32767.0, 32767.0);
  uint at = 3u * i + u.aux0;
  float ch = dst[at];
  if (ch > 0.0) {
    precise float k = u.f0 * u.f1;
    precise float o = ch * exp2(q * k);
    dst[at] = o;
  }
#elif ENTRY == 23  // box_reduce
  uint x0 = x * u.src_w / u.dst_w;
  uint x1 = max((x + 1u) * u.src_w / u.dst_w, x0 + 1u);
  uint y0 = y * u.src_h / u.dst_h;
  uint y1 = max((y + 1u) * u.src_h / u.dst_h, y0 + 1u);
  precise vec3 sum = vec3(0.0);
  for (uint sy = y0; sy < y1; ++sy) {
    uint cy = clamp(sy, u.aux1, u.aux3 - 1u);
    for (uint sx = x0; sx < x1; ++sx) {
      uint cx = clamp(sx, u.aux0, u.aux2 - 1u);
      vec3 p = rgb_a(cy * u.src_w + cx);
      sum += u.f0 != 0.0 ? p : clip_at_black(p);
    }
  }
  precise vec3 o = sum / float((x1 - x0) * (y1 - y0));
  dst[3u * i] = o.r;
  dst[3u * i + 1u] = o.g;
  dst[3u * i + 2u] = o.b;
#elif ENTRY == 24  // halve_rgb
  uint x0 = 2u * x, x1 = min(x0 + 1u, u.src_w - 1u);
  uint y0 = 2u * y, y1 = min(y0 + 1u, u.src_h - 1u);
  vec3 a = clip_at_black(rgb_a(y0 * u.src_w + x0));
  vec3 b = clip_at_black(rgb_a(y0 * u.src_w + x1));
  vec3 c = clip_at_black(rgb_a(y1 * u.src_w + x0));
  vec3 d = clip_at_black(rgb_a(y1 * u.src_w + x1));
  precise vec3 o = (((a + b) + c) + d) * 0.25;
  dst[3u * i] = o.r;
  dst[3u * i + 1u] = o.g;
  dst[3u * i + 2u] = o.b;
#elif ENTRY >= 25 && ENTRY <= 29
  // The clean-up layer's linear forms: f0-f2 the luminance weights (f3 the floor under the
  // luminance before its square root); a texel that is not finite is left as it is.
  vec3 p = ENTRY == 26 || ENTRY == 29 ? rgb_dst(i) : rgb_a(i);
  bool finite = !any(isnan(p)) && !any(isinf(p));
  precise float lum = (u.f0 * p.r + u.f1 * p.g) + u.f2 * p.b;
  bool lum_finite = !isnan(lum) && !isinf(lum);
#if ENTRY == 25  // chroma_extract_linear
  precise float a = p.r - p.g;
  precise float b = p.b - p.g;
  dst[2u * i] = finite ? a : 0.0;
  dst[2u * i + 1u] = finite ? b : 0.0;
#elif ENTRY == 26  // chroma_writeback_linear
  if (finite) {
    float a = src_a[2u * i], b = src_a[2u * i + 1u];
    precise float green = (lum - u.f0 * a) - u.f2 * b;
    precise float r = a + green;
    precise float bl = b + green;
    dst[3u * i] = r;
    dst[3u * i + 1u] = green;
    dst[3u * i + 2u] = bl;
  }
#elif ENTRY == 27  // luma_guide_linear
  dst[i] = lum_finite ? lum : 1.0 / 0.0;
#elif ENTRY == 28  // luma_extract_linear
  precise float floored = max(lum, 0.0) + u.f3;
  dst[i] = lum_finite ? sqrt(floored) : sqrt(u.f3);
#else  // luma_writeback_linear
  if (lum_finite) {
    float v = src_a[i];
    precise float before = max(lum, 0.0) + u.f3;
    precise float delta = v * v - before;
    precise vec3 o = p + vec3(delta);
    dst[3u * i] = o.r;
    dst[3u * i + 1u] = o.g;
    dst[3u * i + 2u] = o.b;
  }
#endif
#else
#error unknown ENTRY
#endif
}
