// The develop program: one invocation develops one sample of a region, a port of the CPU's
// per-pixel stage `process_pixel` in the CPU's stage order and under the CPU's stage names.
// It is compiled behind a generated header (the parameter slots P_*, the scene and HDR
// constants, the variant constants V_*) and one of the two table-lookup snippets, which
// define `profile_table_cell`: the look and enhanced table cells from the tables buffer or from
// 3D textures.

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) readonly buffer Samples { float samples[]; };
layout(std430, set = 0, binding = 1) readonly buffer Positions { float positions[]; };
// `output` is a reserved word of GLSL: the developed pixels are bound as `developed`.
layout(std430, set = 0, binding = 2) buffer Output { float developed[]; };
layout(std430, set = 0, binding = 3) readonly buffer Params { float params[]; };
layout(std430, set = 0, binding = 4) readonly buffer Tables { float tables[]; };
layout(std140, set = 0, binding = 5) uniform Size { uvec4 size; };
layout(std430, set = 0, binding = 6) readonly buffer Weights { uint weights[]; };
layout(std430, set = 0, binding = 7) readonly buffer Grid { float grid[]; };
layout(std430, set = 0, binding = 8) buffer Kept { float kept[]; };

const float TAU = 6.28318530717958647692;
const float OUTSIDE = -1e38;
const float ROMM_LINEAR = 1.0 / 512.0;
const float ADOBE_GAMMA = 563.0 / 256.0;
const float REC2020_ALPHA = 1.0992968;
const float REC2020_BETA = 0.01805397;
const float HDR_GRADE_TOP = 16.0;
const float HDR_GRADE_BOOST = 0.1;
const int LOCAL_LEN = 18;
const int L_TEMPERATURE = 0;
const int L_TINT = 1;
const int L_EXPOSURE = 2;
const int L_CONTRAST = 3;
const int L_HIGHLIGHTS = 4;
const int L_SHADOWS = 5;
const int L_WHITES = 6;
const int L_BLACKS = 7;
const int L_CLARITY = 9;
const int L_DEHAZE = 10;
const int L_HUE = 11;
const int L_SATURATION = 12;
const int L_COLOR = 15;

// ---- small helpers

float P(uint s) {
  return params[s];
}
int offset_at(uint s) {
  return int(params[s]);
}
bool present(float v) {
  return v >= 0.0;
}
// "Not 0" counts a NaN as set.
bool set_value(float v) {
  return !(v == 0.0);
}
float T(int i) {
  return tables[i];
}
float clamp01(float v) {
  return clamp(v, 0.0, 1.0);
}
vec3 clamp01(vec3 v) {
  return clamp(v, vec3(0.0), vec3(1.0));
}
float raised(float v) {
  return v > 0.0 ? v : 0.0;
}
vec3 raised(vec3 v) {
  return vec3(raised(v.x), raised(v.y), raised(v.z));
}
float min3(vec3 c) {
  return min(min(c.x, c.y), c.z);
}
float max3(vec3 c) {
  return max(max(c.x, c.y), c.z);
}
// The remainder of x by m (truncating division), plus m when negative.
float wrap_turn(float x, float m) {
  float r = x - trunc(x / m) * m;
  return r < 0.0 ? r + m : r;
}
// A clamp that sends NaN to the lower bound, for values that become table indices.
float clamp_index(float x, float lo, float hi) {
  return x > lo ? (x < hi ? x : hi) : lo;
}
float powf(float x, float y) {
  if (x <= 0.0) return y == 0.0 ? 1.0 : 0.0;
  return pow(x, y);
}
float cbrt(float x) {
  return sign(x) * pow(abs(x), 1.0 / 3.0);
}

// A row-major matrix of nine slots times a vector, in the CPU's order of terms.
vec3 matrix(uint s, vec3 v) {
  return vec3(P(s) * v.x + P(s + 1u) * v.y + P(s + 2u) * v.z,
              P(s + 3u) * v.x + P(s + 4u) * v.y + P(s + 5u) * v.z,
              P(s + 6u) * v.x + P(s + 7u) * v.y + P(s + 8u) * v.z);
}
vec3 mul_rows(vec3 r0, vec3 r1, vec3 r2, vec3 v) {
  return vec3(r0.x * v.x + r0.y * v.y + r0.z * v.z, r1.x * v.x + r1.y * v.y + r1.z * v.z,
              r2.x * v.x + r2.y * v.y + r2.z * v.z);
}
// The fixed matrices, listed by row (the CPU's row-major order).
vec3 to_2020(vec3 v) {
  return mul_rows(vec3(0.627404, 0.329283, 0.043313), vec3(0.069097, 0.919540, 0.011362),
                  vec3(0.016391, 0.088013, 0.895595), v);
}
vec3 from_2020(vec3 v) {
  return mul_rows(vec3(1.660491, -0.587641, -0.072850), vec3(-0.124550, 1.132900, -0.008349),
                  vec3(-0.018151, -0.100579, 1.118730), v);
}
vec3 rgb_to_pro(vec3 v) {
  return mul_rows(vec3(0.529345, 0.330072, 0.140583), vec3(0.098374, 0.873462, 0.028164),
                  vec3(0.016883, 0.117673, 0.865444), v);
}
vec3 pro_to_rgb(vec3 v) {
  return mul_rows(vec3(2.034075, -0.727334, -0.306742), vec3(-0.228813, 1.231731, -0.002918),
                  vec3(-0.008570, -0.153286, 1.161856), v);
}
vec3 srgb_to_adobe(vec3 v) {
  return vec3(0.7151256 * v.x + 0.2848744 * v.y, v.y, 0.04116195 * v.y + 0.958838 * v.z);
}
vec3 srgb_to_prophoto(vec3 v) {
  return mul_rows(vec3(0.5292804, 0.330153, 0.14056662), vec3(0.09836622, 0.8734639, 0.028169824),
                  vec3(0.016875342, 0.11765941, 0.8654652), v);
}

float prophoto_luminance(vec3 c) {
  return 0.2880402 * c.x + 0.7118741 * c.y + 0.0000857 * c.z;
}
float rec709_luminance(vec3 c) {
  return 0.2126 * c.x + 0.7152 * c.y + 0.0722 * c.z;
}

// IEC 61966-2-1; a NaN encodes to -0.055.
float srgb_encode(float v) {
  if (v <= 0.0031308) return 12.92 * v;
  float m = v > 0.0 ? v : 0.0;
  return 1.055 * pow(m, 0.41666666) - 0.055;
}
float srgb_decode(float v) {
  if (v <= 0.04045) return v / 12.92;
  return pow((v + 0.055) / 1.055, 2.4);
}
// The DNG overrange encoding (16 encodes to 1) and its inverse.
float overrange_encode(float x) {
  float v = raised(x);
  return v * (v + 256.0) / (256.0 * (v + 1.0));
}
float overrange_decode(float y) {
  float v = raised(y);
  return 16.0 * v / (sqrt(64.0 * v * v - 127.0 * v + 64.0) + 8.0 - 8.0 * v);
}
vec3 srgb_encode3(vec3 v) {
  return vec3(srgb_encode(v.x), srgb_encode(v.y), srgb_encode(v.z));
}
vec3 srgb_decode3(vec3 v) {
  return vec3(srgb_decode(v.x), srgb_decode(v.y), srgb_decode(v.z));
}

vec3 oklab_from_linear_srgb(vec3 c) {
  float l = 0.4122214708 * c.x + 0.5363325363 * c.y + 0.0514459929 * c.z;
  float m = 0.2119034982 * c.x + 0.6806995451 * c.y + 0.1073969566 * c.z;
  float s = 0.0883024619 * c.x + 0.2817188376 * c.y + 0.6299787005 * c.z;
  float l_ = cbrt(l), m_ = cbrt(m), s_ = cbrt(s);
  return vec3(0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_,
              1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_,
              0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_);
}
vec3 linear_srgb_from_oklab(vec3 lab) {
  float l_ = lab.x + 0.3963377774 * lab.y + 0.2158037573 * lab.z;
  float m_ = lab.x - 0.1055613458 * lab.y - 0.0638541728 * lab.z;
  float s_ = lab.x - 0.0894841775 * lab.y - 1.2914855480 * lab.z;
  float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  return vec3(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
              -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
              -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
}

// The colour of hue h6 (sextants, 0..6), saturation s and value v.
vec3 rgb_of_hsv(float h6, float s, float v) {
  float c = v * s;
  float x = c * (1.0 - abs(wrap_turn(h6, 2.0) - 1.0));
  float f = floor(h6);
  vec3 o;
  if (f == 0.0) {
    o = vec3(c, x, 0.0);
  } else if (f == 1.0) {
    o = vec3(x, c, 0.0);
  } else if (f == 2.0) {
    o = vec3(0.0, c, x);
  } else if (f == 3.0) {
    o = vec3(0.0, x, c);
  } else if (f == 4.0) {
    o = vec3(x, 0.0, c);
  } else {
    o = vec3(c, 0.0, x);
  }
  float m = v - c;
  return o + vec3(m);
}

// Hue (turns) and saturation of a colour whose channels are at least 0, with its maximum v > 0.
vec2 hsv_of(vec3 q, float v) {
  float d = v - min3(q);
  float sat = d / v;
  float hue = 0.0;
  if (!(d < 1e-9)) {
    if (v == q.x) {
      hue = wrap_turn((q.y - q.z) / d, 6.0) / 6.0;
    } else if (v == q.y) {
      hue = ((q.z - q.x) / d + 2.0) / 6.0;
    } else {
      hue = ((q.x - q.y) / d + 4.0) / 6.0;
    }
  }
  return vec2(hue, sat);
}

// DNG RGBTone on a colour with the smallest and largest channel already through the curve.
vec3 rgb_tone_between(vec3 q, float lo, float hi, float a, float b) {
  if (hi - lo > 1e-8) return vec3(a) + vec3(b - a) * (q - vec3(lo)) / (hi - lo);
  return vec3(a);
}

// A curve table of n + 1 evenly spaced samples over 0..1, at x (clamped).
float curve_table_value(int off, int len, float x) {
  int n = len - 1;
  float f = clamp01(x) * float(n);
  int i = min(int(f), n - 1);
  return T(off + i) + (T(off + i + 1) - T(off + i)) * (f - float(i));
}

// The smooth, hue-keeping point-curve operator on the ends' curve values: fa at
// lo + u (hi - mid), fb at hi - u (mid - lo).
struct SmoothCurve {
  float lo, hi, d, mid, h, u;
};
SmoothCurve smooth_curve_points(vec3 q) {
  SmoothCurve s;
  s.lo = min3(q);
  s.hi = max3(q);
  s.d = s.hi - s.lo;
  s.mid = clamp(q.x + q.y + q.z - s.lo - s.hi, s.lo, s.hi);
  s.h = (s.mid - s.lo) / s.d;
  s.u = s.h * (1.0 - s.h) / 2.0;
  return s;
}
vec3 smooth_curve_finish(vec3 q, SmoothCurve s, float fa, float fb) {
  float g = (fb - fa) / (1.0 - s.u);
  float a = clamp01(fa - (1.0 - s.h) * s.u * g);
  float b = clamp01(fb + s.h * s.u * g);
  return vec3(a) + vec3(b - a) * (q - vec3(s.lo)) / s.d;
}

// ---- the masks' summed local adjustment of this pixel

float D[18];
bool masked = false;

void mask_deltas(uint i) {
  for (int k = 0; k < LOCAL_LEN; ++k) D[k] = 0.0;
  masked = false;
  if (!V_MASKS) return;
  uint n = uint(P(P_MASKS));
  uint words = uint(P(P_MASK_WORDS));
  int deltas = offset_at(P_MASK_DELTAS);
  for (uint g = 0u; g < n; ++g) {
    uint b = (weights[i * words + g / 4u] >> (8u * (g % 4u))) & 255u;
    if (b == 0u) continue;
    masked = true;
    float f = float(b) / 255.0;
    for (int k = 0; k < LOCAL_LEN; ++k) D[k] += T(deltas + LOCAL_LEN * int(g) + k) * f;
  }
}

// ---- camera-profile hue/saturation tables

struct TableCoordinates {
  float hue, saturation, max_value;
};
TableCoordinates coordinates_of(vec3 p) {
  float mx = max3(p);
  float mn = min3(p);
  float d = mx - mn;
  TableCoordinates c;
  c.max_value = mx;
  c.saturation = mx > 0.0 ? d / mx : 0.0;
  c.hue = 0.0;
  if (d < 1e-9) return c;
  if (mx == p.x) {
    c.hue = wrap_turn((p.y - p.z) / d, 6.0) / 6.0;
  } else if (mx == p.y) {
    c.hue = ((p.z - p.x) / d + 2.0) / 6.0;
  } else {
    c.hue = ((p.x - p.y) / d + 4.0) / 6.0;
  }
  return c;
}

// Cell (hue x, saturation y, value z) of a table in `tables`, saturation varying fastest.
vec3 table_cell(int off, uint x, uint y, uint z, uint H, uint S) {
  int cell = off + 3 * int((z * H + x) * S + y);
  return vec3(T(cell), T(cell + 1), T(cell + 2));
}

// The trilinear cell value of a table: hue wraps, saturation and value clamp. `source` 0 reads
// the cells from `tables`, 1 and 2 through the snippet's `profile_table_cell` (look, enhanced).
vec3 table_lookup(int source, int off, uint H, uint S, uint V, float h, float s, float v) {
  float x = wrap_turn(isinf(h) || isnan(h) ? 0.0 : h, 1.0) * float(H);
  float y = clamp_index(s, 0.0, 1.0) * float(S - 1u);
  float z = clamp_index(v, 0.0, 1.0) * float(V - 1u);
  uint xi = uint(x), yi = uint(y), zi = uint(z);
  float fx = x - float(xi), fy = y - float(yi), fz = z - float(zi);
  vec3 o = vec3(0.0);
  for (uint dz = 0u; dz < 2u; ++dz) {
    uint zv = min(zi + dz, V - 1u);
    float wz = dz == 1u ? fz : 1.0 - fz;
    for (uint dx = 0u; dx < 2u; ++dx) {
      uint xh = (xi + dx) % H;
      float wx = dx == 1u ? fx : 1.0 - fx;
      for (uint dy = 0u; dy < 2u; ++dy) {
        uint ys = min(yi + dy, S - 1u);
        float w = wz * wx * (dy == 1u ? fy : 1.0 - fy);
        vec3 cell;
        if (source == 0) {
          cell = table_cell(off, xh, ys, zv, H, S);
        } else {
          cell = profile_table_cell(source == 1, off, xh, ys, zv, H, S);
        }
        o.x += cell.x * w;
        o.y += cell.y * w;
        o.z += cell.z * w;
      }
    }
  }
  return o;
}
vec3 lookup_look_sdr(int off, uint H, uint S, uint V, float h, float s, float v) {
  return table_lookup(1, off, H, S, V, h, s, v);
}
vec3 lookup_enh_sdr(int off, uint H, uint S, uint V, float h, float s, float v) {
  return table_lookup(2, off, H, S, V, h, s, v);
}

// The shifted colour of hue h (turns), saturation s and value coordinate v under a cell delta.
vec3 shifted(float h, float s, float v, vec3 delta, bool encoded) {
  float h6 = wrap_turn(h + delta.x / 360.0, 1.0) * 6.0;
  float s2 = clamp(s * delta.y, 0.0, 1.0);
  float v2 = v * delta.z;
  if (encoded) v2 = srgb_decode(v2);
  return rgb_of_hsv(h6, s2, v2);
}

// Which table a lookup reads: 0 the hue map (with its second map), 1 the look, 2 the enhanced.
vec3 table_delta(int which, uint base, float h, float s, float v) {
  int off = offset_at(base);
  uint H = uint(P(base + 1u)), S = uint(P(base + 2u)), V = uint(P(base + 3u));
  if (which == 1) return lookup_look_sdr(off, H, S, V, h, s, v);
  if (which == 2) return lookup_enh_sdr(off, H, S, V, h, s, v);
  vec3 delta = table_lookup(0, off, H, S, V, h, s, v);
  int second = offset_at(P_HUE2);
  if (second >= 0) {
    float weight = P(P_HUE_WEIGHT);
    vec3 d2 = table_lookup(0, second, H, S, V, h, s, v);
    delta = delta * (1.0 - weight) + d2 * weight;
  }
  return delta;
}

// A table on a linear colour (channels raised to 0), the SDR form.
vec3 table_apply_sdr(int which, uint base, vec3 rgb) {
  vec3 p = raised(rgb);
  TableCoordinates c = coordinates_of(p);
  bool encoded = P(base + 4u) != 0.0 && P(base + 3u) > 1.0;
  float v = encoded ? srgb_encode(c.max_value) : c.max_value;
  vec3 delta = table_delta(which, base, c.hue, c.saturation, v);
  return shifted(c.hue, c.saturation, v, delta, encoded);
}

// ---- scene colour

vec3 invert_negative(vec3 d) {
  uint s = P_NEGATIVE;
  vec3 o;
  for (int k = 0; k < 3; ++k) {
    uint kk = uint(k);
    float black = P(s + 5u + kk), stretch = P(s + 8u + kk), white = P(s + 11u + kk);
    float x = clamp((d[k] - black) * stretch, -30.0, white + 16.0);
    float v = exp2(x - white) - exp2(-white);
    o[k] = max(v, 0.0) * P(s + 14u + kk);
  }
  return o;
}

// Moves a colour with a negative channel and a positive maximum toward its maximum until its
// smallest channel is 0.
vec3 clamp_gamut_hue_preserving(vec3 rgb) {
  float mn = min3(rgb);
  float ach = max3(rgb);
  float span = ach - mn;
  if (!(mn < 0.0 && ach > 0.0 && span > 0.0 && !isinf(span))) return rgb;
  float k = ach / span;
  return max(vec3(ach) - (vec3(ach) - rgb) * k, vec3(0.0));
}

vec3 scene_color(vec3 sample_rgb, bool with_masks) {
  vec3 v = sample_rgb;
  if (P(P_NEGATIVE) != 0.0) {
    vec3 d;
    for (int k = 0; k < 3; ++k) {
      float vk = v[k] > 0.000001 ? v[k] : 0.000001;  // NaN: the densest film
      d[k] = P(P_NEGATIVE + 2u + uint(k)) - log2(vk);
    }
    if (P(P_NEGATIVE + 1u) != 0.0) {
      float mean = (d.x + d.y + d.z) / 3.0;
      d = vec3(mean);
    }
    v = invert_negative(d);
  }
  vec3 m = vec3(1.0);
  if (V_MASKS && with_masks) {
    for (int k = 0; k < 3; ++k) {
      m[k] = exp2(D[L_TEMPERATURE] * P(P_LOCAL_WB + uint(k)) +
                  D[L_TINT] * P(P_LOCAL_WB + 3u + uint(k)));
    }
  }
  vec3 h;
  for (int k = 0; k < 3; ++k) {
    float clip = P(P_CAMERA_CLIP + uint(k));
    float clipped = v[k] > clip ? clip : v[k];
    h[k] = clipped * P(P_WB + uint(k)) * m[k];
  }
  vec3 p = matrix(P_CAMERA, h);
  if (P(P_OPEN_GAMUT_CLAMP) != 0.0) p = clamp_gamut_hue_preserving(p);
  if (present(P(P_HUE))) {
    // An HDR profile's three-dimensional hue map reads overrange-encoded channels.
    if (P(P_HDR_PROFILE) != 0.0 && P(P_HUE + 3u) >= 2.0) {
      vec3 e = vec3(overrange_encode(p.x), overrange_encode(p.y), overrange_encode(p.z));
      vec3 t = table_apply_sdr(0, P_HUE, e);
      p = vec3(overrange_decode(t.x), overrange_decode(t.y), overrange_decode(t.z));
    } else {
      p = table_apply_sdr(0, P_HUE, p);
    }
  }
  vec3 q = pro_to_rgb(p) * P(P_PROFILE_SCALE);
  q = matrix(P_CALIBRATION, q);
  float t = P(P_SHADOW_TINT);
  if (set_value(t)) {
    float y = rec709_luminance(q);
    y = y > 0.0 ? y : 0.0;
    float a = abs(t) * y * exp(-6.0 * y);
    vec3 dir = t > 0.0 ? vec3(0.116, -0.189, -0.002) : vec3(-0.331, 0.029, -0.152);
    q += a * dir;
  }
  return q;
}

// Exposure in Rec.2020 primaries with the mask exposure and colour; linear ProPhoto out. An
// HDR master fades the mask colour out above 0.25.
vec3 exposure_stage(vec3 c, bool with_masks) {
  vec3 w = to_2020(c) * P(P_EXPOSURE);
  if (V_MASKS && with_masks) {
    float e = exp2(D[L_EXPOSURE]);
    w = w * e;
    if (V_HDR) {
      float m = max(max3(w), 0.0);
      float t = clamp((m - 0.25) / 0.75, 0.0, 1.0);
      float f = 1.0 - t * t * (3.0 - 2.0 * t);
      for (int k = 0; k < 3; ++k) w[k] = w[k] * exp2(D[L_COLOR + k] * f);
    } else {
      for (int k = 0; k < 3; ++k) w[k] = w[k] * exp2(D[L_COLOR + k]);
    }
  }
  return rgb_to_pro(from_2020(w));
}

// ---- the global scene tone

// The sampled-curve rule on the tail and short grids (first -16, step 1/8).
float evaluate16(int off, int len, float x) {
  float first = SCENE_Y.x, step = SCENE_Y.y;
  float x0 = exp2(first);
  if (x <= x0) return T(off) * x / x0;
  float f = (log2(x) - first) / step;
  float last = float(len - 1);
  if (f >= last) return T(off + len - 1);
  if (!(f >= 0.0)) return f;
  int i = int(f);
  float t = f - float(i);
  return T(off + i) * (1.0 - t) + T(off + i + 1) * t;
}

int scene_rows() {
  return offset_at(P_SCENE_WHITE);
}
int scene_tail() {
  return scene_rows() + 17 * 113;
}
// Entry k of a white row: row 8 (kind 1) or the row of the Whites slider (kind 0).
float white_row_entry(int kind, int k) {
  int rows = scene_rows();
  if (kind == 1) return T(rows + 8 * 113 + k);
  float p = clamp((P(P_SCENE_KEYS + 3u) + 1.0) * 8.0, 0.0, 16.0);
  if (!(p >= 0.0)) p = 0.0;
  int r = min(int(p), 15);
  float f = p - float(r);
  return (1.0 - f) * T(rows + r * 113 + k) + f * T(rows + (r + 1) * 113 + k);
}
float white_row_core(int kind, float x) {
  float top = P(P_SCENE_KEYS);
  float top_x = exp2(top);
  float y;
  if (x <= top_x) {
    float low = top - 14.0;
    float low_x = exp2(top - 14.0);
    if (x <= low_x) {
      y = white_row_entry(kind, 0) * x / low_x;
    } else {
      float f = (log2(x) - low) * 8.0;
      if (f >= 112.0) {
        y = white_row_entry(kind, 112);
      } else {
        int i = int(f);
        float t = f - float(i);
        float a = white_row_entry(kind, i);
        y = a * (1.0 - t) + white_row_entry(kind, i + 1) * t;
      }
    }
  } else {
    y = white_row_entry(kind, 112);
    float r = evaluate16(scene_tail(), 177, x);
    float rm = evaluate16(scene_tail(), 177, top_x);
    if (y < 1.0 && rm < 1.0) y = y + clamp((r - rm) / (1.0 - rm), 0.0, 1.0) * (1.0 - y);
  }
  return y;
}
float white_row_value(int kind, float x) {
  float linear_below = P(P_SCENE_KEYS + 5u);
  bool toe_removal = P(P_SCENE_KEYS + 2u) == 0.0;
  if (x > 0.0 && toe_removal && x < linear_below) {
    return x * white_row_core(kind, linear_below) / linear_below;
  }
  return white_row_core(kind, x);
}

bool print_present() {
  return P(P_SCENE_PRINT + 1u) != 0.0;
}
float print_curve_value(float x) {
  uint s = P_SCENE_PRINT;
  float black = P(s), toe_end = P(s + 1u), pivot = P(s + 2u), lift = P(s + 3u), knee = P(s + 4u),
        curvature = P(s + 5u);
  float a = max(x, 0.0);
  float b = max(1.0 - a / toe_end, 0.0);
  float y = black * b * b * b + a;
  if (y > pivot && y < 1.0) {
    float u = y - pivot, v = 1.0 - y;
    y = y + lift * (u * u) * (v * v);
  }
  if (!(y <= knee) && curvature != 0.0) y = knee + 1.0 / (curvature + 1.0 / (y - knee));
  return y;
}

vec3 between(vec3 c, float lo, float hi, float a, float b) {
  if (!(hi - lo > 1e-12)) return vec3(a);
  return vec3(a) + vec3(b - a) * (c - vec3(lo)) / (hi - lo);
}

vec3 print_render(vec3 colour) {
  vec3 c = max(colour, vec3(0.0));
  float lo = min3(c), hi = max3(c);
  float b = print_curve_value(hi);
  vec3 o = between(c, lo, hi, print_curve_value(lo), b);
  if (hi > 1.0) {
    float f = 1.0 - 1.0 / (hi * hi);
    o = o + (vec3(b) - o) * f;
  }
  return o;
}

float quarter_luma(vec3 c) {
  return 0.25 * c.x + 0.5 * c.y + 0.25 * c.z;
}

// An HDR master's Whites gain in stops at scene value x: the 85-sample table at HDR, on the
// grid SCENE_H; a value that is not above 0 reads the first sample.
float hdr_gain_value(float x) {
  int g = offset_at(P_HDR);
  if (!(x > 0.0)) return T(g);
  float c = clamp((log2(x) - SCENE_H.x) / SCENE_H.y, 0.0, SCENE_H.z - 1.0);
  if (!(c >= 0.0)) c = 0.0;
  int i = min(int(c), int(SCENE_H.z) - 2);
  float f = c - float(i);
  return T(g + i) * (1.0 - f) + T(g + i + 1) * f;
}
// The HDR white curve's toe: below HDR_IDENTITY_FROM the white row of Whites 0 (an HDR
// master's Whites act through the gain table), the identity above.
float hdr_toe(float x) {
  return x >= HDR_IDENTITY_FROM ? x : white_row_value(1, x);
}

vec3 scene_global(vec3 colour, float shadows_delta) {
  vec3 c = print_present() ? print_render(colour) : colour;
  float entering_y = prophoto_luminance(c);
  c = max(c, vec3(0.0));
  float lo = min3(c), hi = max3(c);
  int neg_whites = offset_at(P_SCENE_NEG_WHITES);
  if (V_HDR) {
    // Positive Whites lift the toe by the gain of the entering luminance; otherwise each end
    // takes the gain of its own level.
    if (P(P_SCENE_KEYS + 3u) > 0.0) {
      c = between(c, lo, hi, hdr_toe(lo), hdr_toe(hi)) * exp2(hdr_gain_value(entering_y));
    } else {
      float ends[2] = float[2](lo, hi);
      [[dont_unroll]] for (int k = 0; k < 2; ++k) {
        ends[k] = hdr_toe(ends[k]) * exp2(hdr_gain_value(ends[k]));
      }
      c = between(c, lo, hi, ends[0], ends[1]);
    }
  } else if (neg_whites >= 0) {
    c = between(c, lo, hi, white_row_value(1, lo), white_row_value(1, hi));
    float l = quarter_luma(c);
    float gain;
    if (l > 1e-12) {
      float p = min(l, 1.0) * 128.0;
      int i = min(int(p), 127);
      gain = (T(neg_whites + i) + (T(neg_whites + i + 1) - T(neg_whites + i)) * (p - float(i))) / l;
    } else {
      gain = T(neg_whites + 1) * 128.0;
    }
    c = min(c * gain, vec3(1.0));
  } else {
    c = between(c, lo, hi, white_row_value(0, lo), white_row_value(0, hi));
  }

  int shadow_black = offset_at(P_SCENE_SHADOW_BLACK);
  int default_black = offset_at(P_SCENE_DEFAULT_BLACK);
  if (shadows_delta != 0.0 && shadow_black >= 0) {
    float base = P(P_SCENE_SHADOW_BLACK + 1u);
    float total = base + shadows_delta;
    if (isnan(total)) total = base;
    float f = (clamp(total, -1.0, 1.0) + 1.0) * 10.0;
    int i = min(int(max(f, 0.0)), 19);
    float t = f - float(i);
    int r0 = shadow_black + i * 129, r1 = shadow_black + (i + 1) * 129;
    for (int k = 0; k < 3; ++k) {
      if (c[k] < 1.0) {
        float a = evaluate16(r0, 129, c[k]);
        c[k] = a + (evaluate16(r1, 129, c[k]) - a) * t;
      }
    }
  } else if (default_black >= 0) {
    for (int k = 0; k < 3; ++k) {
      if (c[k] < 1.0) c[k] = evaluate16(default_black, 129, c[k]);
    }
  }

  int blacks = offset_at(P_SCENE_BLACKS);
  if (blacks >= 0) {
    if (V_HDR) {
      // An HDR master's Blacks leave values at or above white alone.
      for (int k = 0; k < 3; ++k) {
        if (c[k] < 1.0) c[k] = evaluate16(blacks, 129, c[k]);
      }
    } else if (P(P_SCENE_KEYS + 4u) != 0.0) {
      float l = quarter_luma(c);
      float gain;
      if (l >= 1.0) {
        gain = 1.0;
      } else if (l > 1e-12) {
        gain = evaluate16(blacks, 129, l) / l;
      } else {
        gain = T(blacks) * 65536.0;
      }
      c = min(c * gain, vec3(1.0));
    } else {
      for (int k = 0; k < 3; ++k) c[k] = evaluate16(blacks, 129, c[k]);
    }
  }
  return c;
}

// ---- a mask's Whites (kind 0) and Blacks (kind 1)

// Row r of kind k: 129 short-grid samples in the rows at SCENE_TABLES, for the slider positions
// MASK_VALUES (position 0 has no row: it is the identity).
float mask_row(int kind, int row, float y) {
  return evaluate16(offset_at(P_SCENE_TABLES) + (kind * 8 + row) * 129, 129, y);
}
float mask_curve(int kind, float s, float y) {
  if (s == 0.0 || isnan(s)) return y;
  s = clamp(s, -1.0, 1.0);
  int k = 1;
  while (k < 8 && (k < 4 ? MASK_VALUES[k] : k == 4 ? 0.0 : MASK_VALUES[k - 1]) < s) ++k;
  float a = k - 1 < 4 ? MASK_VALUES[k - 1] : k - 1 == 4 ? 0.0 : MASK_VALUES[k - 2];
  float b = k < 4 ? MASK_VALUES[k] : k == 4 ? 0.0 : MASK_VALUES[k - 1];
  float t = (s - a) / (b - a);
  int i0 = k - 1, i1 = k;
  float v0 = i0 == 4 ? y : mask_row(kind, i0 < 4 ? i0 : i0 - 1, y);
  float v1 = i1 == 4 ? y : mask_row(kind, i1 < 4 ? i1 : i1 - 1, y);
  return (1.0 - t) * v0 + t * v1;
}

// An HDR master's mask Whites: a gain from the largest change of the SDR Whites curve at the
// mask's amount (129 bounds behind the Whites and Blacks rows), weighted by the pixel's level
// (14 stops from 2^-10, 15 weights after the bounds).
float hdr_mask_whites_gain(float whites, float luminance) {
  int bounds = offset_at(P_SCENE_TABLES) + 2 * 8 * 129;
  int weights = bounds + 129;
  float level = log2(max(luminance, 1e-9)) + 10.0;
  float o = isnan(level) ? 0.0 : clamp(level, 0.0, 14.0);
  int i = min(int(o), 13);
  float fo = o - float(i);
  float w = T(weights + i) * (1.0 - fo) + T(weights + i + 1) * fo;
  float h = min((clamp(whites, -1.0, 1.0) + 1.0) * 64.0, 128.0);
  int j = min(int(h), 127);
  float fh = h - float(j);
  float b = T(bounds + j) * (1.0 - fh) + T(bounds + j + 1) * fh;
  return exp2(b * 0.874 * w);
}

// ---- Dehaze

float knots_omega(float x) {
  const float kx[4] = float[4](0.0, 0.2, 0.5, 1.0);
  const float ky[4] = float[4](0.0, 0.23, 0.46, 0.88);
  if (!(x > kx[0])) return ky[0];
  for (int i = 1; i < 4; ++i) {
    if (x <= kx[i]) return ky[i - 1] + (ky[i] - ky[i - 1]) * ((x - kx[i - 1]) / (kx[i] - kx[i - 1]));
  }
  return ky[3];
}
// The five-knot curves: 0 Dehaze strength of rendered photos, 1 the negative strength, 2 that of
// rendered photos.
float knots5(int which, float x) {
  const float kx[5] = float[5](0.0, 0.25, 0.5, 0.75, 1.0);
  float ky[5];
  if (which == 0) {
    ky = float[5](0.0, 0.26, 0.5, 0.72, 0.88);
  } else if (which == 1) {
    ky = float[5](0.0, 0.5, 1.25, 2.3, 4.3);
  } else {
    ky = float[5](0.0, 0.55, 1.45, 3.0, 6.5);
  }
  if (!(x > kx[0])) return ky[0];
  for (int i = 1; i < 5; ++i) {
    if (x <= kx[i]) return ky[i - 1] + (ky[i] - ky[i - 1]) * ((x - kx[i - 1]) / (kx[i] - kx[i - 1]));
  }
  return ky[4];
}
float clamp_unit_index(float v, uint n) {
  float hi = float(n - 1u);
  return v > 0.0 ? (v < hi ? v : hi) : 0.0;
}
float haze_sample(int plane_at, uint w, uint ix, uint iy, uint jx, uint jy, float tx, float ty) {
  float a = T(plane_at + int(iy * w + ix)), b = T(plane_at + int(iy * w + jx));
  float c = T(plane_at + int(jy * w + ix)), d = T(plane_at + int(jy * w + jx));
  return (a * (1.0 - tx) + b * tx) * (1.0 - ty) + (c * (1.0 - tx) + d * tx) * ty;
}
bool haze_rendered() {
  return P(P_HAZE_RENDERED) != 0.0;
}
float haze_density(vec2 position, float y_rel) {
  int map = offset_at(P_HAZE);
  uint w = uint(P(P_HAZE + 1u)), h = uint(P(P_HAZE + 2u));
  if (w * h == 0u) return 0.0;
  float fx = clamp_unit_index((position.x + 0.5) * P(P_HAZE + 3u) - 0.5, w);
  float fy = clamp_unit_index((position.y + 0.5) * P(P_HAZE + 4u) - 0.5, h);
  uint ix = uint(fx), iy = uint(fy);
  uint jx = min(ix + 1u, w - 1u), jy = min(iy + 1u, h - 1u);
  float tx = fx - float(ix), ty = fy - float(iy);
  if (!haze_rendered()) return haze_sample(map, w, ix, iy, jx, jy, tx, ty);
  float slope = haze_sample(map, w, ix, iy, jx, jy, tx, ty);
  float offset = haze_sample(map + int(w * h), w, ix, iy, jx, jy, tx, ty);
  float y = isnan(y_rel) ? 0.0 : clamp(y_rel, 0.0, 2.0);
  return clamp(offset + slope * y, 0.0, 1.0);
}
float min_ratio(vec3 c, vec3 a) {
  float m = 1.0 / 0.0;
  for (int k = 0; k < 3; ++k) {
    float r = c[k] / a[k];
    if (r < m) m = r;
  }
  return m;
}
float dark_weight(float y) {
  float v = clamp((y - 0.0005) / 0.0025, 0.0, 1.0);
  return v * v * (3.0 - 2.0 * v);
}
vec3 haze_air() {
  return vec3(P(P_HAZE_AIR), P(P_HAZE_AIR + 1u), P(P_HAZE_AIR + 2u));
}
vec3 dehaze_remove(vec3 colour, vec2 position, float exposure, float s) {
  float u = min(s, 1.0);
  float omega = haze_rendered() ? knots5(0, u) : knots_omega(u);
  // An HDR master reads the raw strengths, continued along a line above 1.
  if (V_HDR) omega = s <= 1.0 ? knots_omega(s) : 0.88 + 0.84 * (s - 1.0);
  if (!(omega > 0.0)) return colour;
  vec3 a = max(haze_air() * exposure, vec3(1e-9));
  float y = max(prophoto_luminance(colour), 0.0);
  float y_rel = haze_rendered() ? y / max(prophoto_luminance(a), 1e-9) : 0.0;
  float density = haze_density(position, y_rel);
  float q = max(min_ratio(colour, a), 0.0);
  if (isnan(q)) q = 0.0;
  float dq = isnan(density) ? q : min(density, q);
  float drop = min(omega * dq * dark_weight(y), 0.72);
  vec3 j = (colour - drop * a) / (1.0 - drop);
  float ratio = max(prophoto_luminance(j), 0.0) / max(prophoto_luminance(colour), 1e-9);
  for (int k = 0; k < 3; ++k) {
    float floor_value = 0.5 * colour[k] * ratio;
    if (!isnan(floor_value)) j[k] = max(j[k], floor_value);
  }
  return j;
}
vec3 dehaze_add(vec3 colour, vec2 position, float exposure, float s) {
  float m = min(-s, 1.0);
  float g = haze_rendered() ? knots5(2, m) : knots5(1, m);
  if (!(g > 0.0)) return colour;
  vec3 a = haze_air() * exposure;
  float y = max(prophoto_luminance(colour), 0.0);
  float y_rel = y / max(prophoto_luminance(a), 1e-9);
  float density = haze_density(position, y_rel);
  float e = (isnan(y_rel) ? density : min(density, y_rel)) * dark_weight(y);
  float t = haze_rendered() ? 1.0 / (1.0 + g * e) : exp(-g * e);
  return t * colour + (1.0 - t) * a;
}

// ---- local tone: the Shadows, Highlights and Clarity gain of the local tone map

// A level curve of 48 bins in `tables`: slot s holds its offset (-1 absent), s+1 and s+2 the
// log2 range it spans. The value at level x is linear between bin centres and held beyond the
// first and last; a NaN level reads bin 0 and gives NaN.
float level_curve_values(int off, float lo, float hi, float x) {
  float f = (x - lo) / (hi - lo) * 48.0 - 0.5;
  if (isnan(f)) return T(off) + f * (T(off + 1) - T(off));
  f = f < 0.0 ? 0.0 : (f > 47.0 ? 47.0 : f);
  int j = min(int(floor(f)), 46);
  return T(off + j) + (f - float(j)) * (T(off + j + 1) - T(off + j));
}
float level_curve_at(uint s, float x) {
  return level_curve_values(offset_at(s), P(s + 1u), P(s + 2u), x);
}
// A level curve whose descriptor (offset, low and high level) lies in `tables` at `at`.
float level_curve_in_tables(int at, float x) {
  return level_curve_values(int(T(at)), T(at + 1), T(at + 2), x);
}
float level_curve_or_zero(uint s, float x) {
  return present(P(s)) ? level_curve_at(s, x) : 0.0;
}

// log2 of a luminance clamped to LOCAL_FLOOR .. 1e12; +infinity reads the ceiling, NaN and
// -infinity the floor.
float local_level(float luminance) {
  if (isnan(luminance)) return -14.0;
  if (isinf(luminance) && luminance > 0.0) return 39.863136;
  return log2(clamp(luminance, LOCAL_FLOOR, 1e12));
}

// The map cells around a photo position, with the position's fractions between them.
struct MapCell {
  uint ix, iy, jx, jy;
  float tx, ty;
};
float map_axis(float p, float s, uint n) {
  float f = (p + 0.5) * s - 0.5;
  if (!(f > 0.0)) f = 0.0;
  return min(f, float(n - 1u));
}
uint map_width() {
  return uint(P(P_LOCAL_SIZE));
}
MapCell map_cell(vec2 position) {
  uint w = map_width(), h = uint(P(P_LOCAL_SIZE + 1u));
  float fx = map_axis(position.x, P(P_LOCAL_SCALE), w);
  float fy = map_axis(position.y, P(P_LOCAL_SCALE + 1u), h);
  MapCell c;
  c.ix = uint(fx);
  c.iy = uint(fy);
  c.jx = min(c.ix + 1u, w - 1u);
  c.jy = min(c.iy + 1u, h - 1u);
  c.tx = fx - float(c.ix);
  c.ty = fy - float(c.iy);
  return c;
}
uvec4 map_corners(MapCell c) {
  uint w = map_width();
  return uvec4(c.iy * w + c.ix, c.iy * w + c.jx, c.jy * w + c.ix, c.jy * w + c.jx);
}
vec4 map_weights(MapCell c) {
  return vec4((1.0 - c.tx) * (1.0 - c.ty), c.tx * (1.0 - c.ty), (1.0 - c.tx) * c.ty, c.tx * c.ty);
}

// The guided base estimate of level l in cell k: slope, offset, remap scale and remap offset
// are the cell's four coefficients in `grid`.
float guided_cell_base(int off, uint k, float l) {
  int at = off + 4 * int(k);
  float r = grid[at + 2] * l + grid[at + 3];
  return l + exp(-0.5 * r * r) * (grid[at] * l + grid[at + 1] - l);
}

// The edge-following base level at a photo position for a pixel's own level l.
float base_at_level(vec2 position, float l) {
  int g = offset_at(P_LOCAL_A + 1u);
  if (g < 0) return l;
  MapCell c = map_cell(position);
  uvec4 k = map_corners(c);
  float v = 0.0;
  v += guided_cell_base(g, k.x, l) * (1.0 - c.tx) * (1.0 - c.ty);
  v += guided_cell_base(g, k.y, l) * c.tx * (1.0 - c.ty);
  v += guided_cell_base(g, k.z, l) * (1.0 - c.tx) * c.ty;
  v += guided_cell_base(g, k.w, l) * c.tx * c.ty;
  return v;
}

// The bilinear value of a plane of cells in `grid` at a photo position.
float map_bilinear(int off, vec2 position) {
  MapCell c = map_cell(position);
  uvec4 k = map_corners(c);
  float bottom = grid[off + int(k.z)] * (1.0 - c.tx) + c.tx * grid[off + int(k.w)];
  float top = grid[off + int(k.y)] * c.tx + (1.0 - c.tx) * grid[off + int(k.x)];
  return bottom * c.ty + (1.0 - c.ty) * top;
}

// The Clarity base of a pixel at own level o: the map's Clarity base where the pixel's level
// lies near the local base, fading to o away from it.
float clarity_base_at(vec2 position, float o) {
  int m = offset_at(P_CLARITY_MAP);
  if (m < 0) return o;
  float b = map_bilinear(offset_at(P_LOCAL_A), position);
  float c = map_bilinear(m, position);
  float d = (o - b) / LAPLACIAN_SIGMA;
  float g = exp((-0.5 * d) * d);
  return (c - o) * g + o;
}

// A plane of cells in `tables` upsampled under the guide of the map's levels: each corner
// weighed by its spatial weight and its level's closeness to o. With a second plane, the blend
// of a mask's negative Clarity at strength k (0..2) between the responses at -0.5 and -1.
float guided_sum(vec2 position, float o, int plane, int second, float k) {
  MapCell c = map_cell(position);
  uvec4 corner = map_corners(c);
  vec4 s = map_weights(c);
  int guide = offset_at(P_LOCAL_A);
  vec4 w, v;
  for (int i = 0; i < 4; ++i) {
    float d = 4.0 * (grid[guide + int(corner[i])] - o);
    w[i] = s[i] / (1.0 + d * d);
    float half_value = T(plane + int(corner[i]));
    if (second < 0) {
      v[i] = half_value;
    } else {
      float full_value = T(second + int(corner[i]));
      v[i] = k <= 1.0 ? k * half_value : (2.0 - k) * half_value + (k - 1.0) * full_value;
    }
  }
  float num = ((v.x * w.x + v.y * w.y) + v.z * w.z) + v.w * w.w;
  float den = ((w.x + w.y) + w.z) + w.w;
  return num / den;
}

// The Clarity change in stops: the negative Clarity plane (in `tables`) upsampled under the
// guide of the map's levels, then the Clarity curves of the own level and the Clarity base.
float clarity_term(vec2 position, float cb, float o) {
  float v = 0.0;
  int plane = offset_at(P_LOCAL_A + 2u);
  if (V_CLARITY && plane >= 0) v = guided_sum(position, o, plane, -1, 0.0);
  if (V_CLARITY && present(P(P_CLARITY_PIX))) {
    v += level_curve_at(P_CLARITY_PIX, o) + level_curve_at(P_CLARITY_BASE, cb);
  }
  return v;
}

// The rule curve i (0 Shadows +100, 1 Highlights -100, 2 Shadows -100, 3 Highlights +100) of
// the base (RULE) or pixel (RULE_PIX) set at a level; an absent curve reads 0.
float rule_at(uint set, int i, float level) {
  return level_curve_or_zero(set + 3u * uint(i), level);
}
// The share of a pair fraction that applies at ratio r.
float pair_ramp(float r, bool same) {
  float x = clamp(r, 0.0, 1.0);
  if (same) return powf(x, PAIR_SAME_POWER);
  return (1.0 - exp(-PAIR_OPPOSITE_RATE * x)) / 0.9092821;
}

// The HDR Highlights lift at own level `at`: what a positive amount s adds below the ceiling at
// HDR_HIGHLIGHTS, its strength eased by w (1 at and above the knee).
float hdr_highlights_lift(float at, float s, float w, float u) {
  float room = max(P(P_HDR_HIGHLIGHTS) - at, 0.0);
  if (room < 0.0001) return 0.0;
  float x = powf(s, 1.0 - (1.0 - HL_GAMMA) * w) * HL_BOOST * u / room;
  return room * tanh(min(x, HL_TANH_LIMIT));
}
// The change in stops that an HDR master's positive Highlights s_in adds to the rule's lift
// s u at own level o: the lift above the knee; below it the rule's own lift, held under the
// lift at the knee, eased into the lift over the stop below the knee.
float hdr_highlights_change(float o, float s_in, float u) {
  if (!(s_in > 0.0) || !(u > 0.0)) return 0.0;
  float knee = P(P_HDR_HIGHLIGHTS + 1u);
  float s = min(s_in, 1.0);
  float rule = s * u;
  float at_knee = hdr_highlights_lift(max(o, knee), s, 1.0, u);
  if (o >= knee) return at_knee - rule;
  float start = knee - 1.0;
  if (o <= start && HL_RULE_KEPT * (knee - o) >= rule) return 0.0;
  float top = knee + at_knee - o;
  float q = min(rule / top, 100.0);
  float held = rule;
  if (q > 0.5) {
    float q16 = q * q;
    q16 *= q16;
    q16 *= q16;
    q16 *= q16;
    held = (top * q) / powf(1.0 + q16, 0.0625);
  }
  if (o <= start) return held - rule;
  float t = min(o - start, 1.0);
  float w = (3.0 - 2.0 * t) * t * t;
  float l = hdr_highlights_lift(o, s, w, u);
  float raised_to = isnan(held) ? l : (isnan(l) ? held : max(l, held));
  return w * (raised_to - held) + held - rule;
}

// The local tone gain in stops of a pixel. Where a mask changes Shadows or Highlights, the rule
// curves scaled by the recipe's amounts plus the masks', blended by the Pair table where both
// are set; elsewhere the render's Shadows and Highlights curves at the base level and the pixel
// curve at the own level; then the Clarity term. Each lookup is written once (the program's
// functions are all inlined), the two sides of a slider pair in one loop.
float local_tone_stops(float luminance, vec2 position) {
  float o = local_level(luminance);
  bool masked_tone = V_MASKS && masked &&
                     (D[L_SHADOWS] != 0.0 || D[L_HIGHLIGHTS] != 0.0 || D[L_CLARITY] != 0.0);
  float amounts[2] = float[2](P(P_GLOBAL_SH) + D[L_SHADOWS], P(P_GLOBAL_SH + 1u) + D[L_HIGHLIGHTS]);
  float s = amounts[0], h = amounts[1];
  // Masks that change Clarity: the block behind the mask deltas holds the recipe's Clarity, the
  // unscaled Clarity curves and the responses at -0.5 and -1.
  int block = V_MASKS ? offset_at(P_MASK_DELTAS) + LOCAL_LEN * int(P(P_MASKS)) : 0;
  bool mask_clarity = masked_tone && T(block) != 0.0;
  float c = mask_clarity ? T(block + 1) + D[L_CLARITY] : 0.0;
  bool raw = mask_clarity && c > 0.0 && T(block + 2) >= 0.0;
  bool responses = mask_clarity && c < 0.0 && T(block + 8) >= 0.0;
  bool regular = !mask_clarity && V_CLARITY && present(P(P_CLARITY_PIX));
  float cb = regular || raw ? clarity_base_at(position, o) : o;
  float p;
  if (!mask_clarity) {
    p = clarity_term(position, cb, o);
  } else if (raw) {
    p = min(c, 1.0) * (level_curve_in_tables(block + 2, o) + level_curve_in_tables(block + 5, cb));
  } else if (responses) {
    p = guided_sum(position, o, int(T(block + 8)), int(T(block + 9)),
                   2.0 * abs(clamp(c, -1.0, 1.0)));
  } else {
    p = 0.0;
  }
  bool base_read = masked_tone ? !(s == 0.0 && h == 0.0)
                               : present(P(P_SHADOWS)) || present(P(P_HIGHLIGHTS));
  float base = base_read ? base_at_level(position, o) : o;
  // An HDR master's positive Highlights (the render's, or the render's with the masks') add
  // the HDR lift to the rule's +100 Highlights curves, which no Pair table blends in HDR.
  float lift = 0.0;
  bool lifted = P(P_HDR_HIGHLIGHTS) > P(P_HDR_HIGHLIGHTS + 1u);  // the ceiling above the knee
  if (V_HDR && base_read && lifted && present(P(P_RULE + 9u))) {
    float amount = masked_tone ? h : P(P_HDR_HIGHLIGHTS + 2u);
    if (amount > 0.0) {
      lift = hdr_highlights_change(o, amount, rule_at(P_RULE, 3, base) + rule_at(P_RULE_PIX, 3, o));
    }
  }
  if (!masked_tone) {
    float v = 0.0;
    [[dont_unroll]] for (uint k = 0u; k < 3u; ++k) {
      uint curve = k == 0u ? P_SHADOWS : (k == 1u ? P_HIGHLIGHTS : P_PIX);
      if (k < 2u && !base_read) continue;
      v = k == 0u ? level_curve_or_zero(curve, base) : v + level_curve_or_zero(curve, k == 2u ? o : base);
      if (V_HDR && k == 1u && lift != 0.0) v = v + lift;
    }
    return p + v;
  }
  if (s == 0.0 && h == 0.0) return p;
  bool paired = !isnan(P(P_PAIR)) && s != 0.0 && h != 0.0;
  int k = s > 0.0 && h > 0.0 ? 0 : (!(s > 0.0) && !(h > 0.0) ? 1 : (s > 0.0 ? 2 : 3));
  bool same = k <= 1;
  float a = min(abs(s), 1.0), b = min(abs(h), 1.0);
  float lo = min(a, b), hi = max(a, b);
  float shift = paired ? (P(P_PAIR + 12u + uint(k)) * lo) * pair_ramp(min(lo / hi, 1.0), same) : 0.0;
  float gains[2] = float[2](0.0, 0.0);
  bool have[2] = bool[2](false, false);
  [[dont_unroll]] for (int side = 0; side < 2; ++side) {
    float amount = amounts[side];
    int curve = side == 0 ? (amount > 0.0 ? 0 : 2) : (amount > 0.0 ? 3 : 1);
    if (amount == 0.0 || !present(P(P_RULE + 3u * uint(curve)))) continue;
    float g = rule_at(P_RULE, curve, base);
    if (paired) {
      float ratio = side == 0 ? b / a : a / b;
      float blend = P(P_PAIR + uint(2 * k + side)) * pair_ramp(min(ratio, 1.0), same);
      float ext = side == 0 ? (s > 0.0 ? P(P_PAIR + 8u) : P(P_PAIR + 10u))
                            : (h > 0.0 ? P(P_PAIR + 11u) : P(P_PAIR + 9u));
      g = blend * (ext - g) + g;
    }
    gains[side] = min(abs(amount), 1.0) * (g + rule_at(P_RULE_PIX, curve, o));
    if (V_HDR && side == 1) gains[side] = gains[side] + lift;
    have[side] = true;
  }
  if (!(paired && have[0] && have[1])) shift = 0.0;
  return p + (shift + (gains[0] + gains[1]));
}

vec2 pixel_position = vec2(0.0);

// The local tone gain, Dehaze (its exposure scaled by that gain), the global scene tone, then a
// mask's Whites and Blacks; `clarity_luminance` is the luminance local tone reads.
vec3 scene_stage(vec3 scene, float clarity_luminance) {
  vec3 c = scene;
  float gain = 1.0;
  if (V_LOCAL && set_value(P(P_LOCAL))) {
    gain = exp2(local_tone_stops(clarity_luminance, pixel_position));
    c = c * gain;
  }
  if (V_DEHAZE && present(P(P_HAZE))) {
    float d = V_MASKS && masked ? D[L_DEHAZE] : 0.0;
    // An HDR master strengthens a mask's Dehaze past 0.6.
    if (V_HDR) d = d * (1.0 + 0.1 * clamp01((d - 0.6) / 0.4));
    float s = P(P_DEHAZE) + d;
    float k = V_MASKS && masked ? gain * exp2(D[L_EXPOSURE]) : gain;
    if (s > 0.0) {
      c = dehaze_remove(c, pixel_position, k, s);
    } else if (s < 0.0) {
      c = dehaze_add(c, pixel_position, k, s);
    }
  }
  float shadows = V_MASKS && masked ? D[L_SHADOWS] : 0.0;
  vec3 t = scene_global(c, shadows);
  if (V_MASKS && masked) {
    float whites = D[L_WHITES];
    if (whites != 0.0 && !isnan(whites)) {
      if (V_HDR) {
        t = t * hdr_mask_whites_gain(whites, prophoto_luminance(t));
      } else {
        vec3 cc = max(t, vec3(0.0));
        float lo = min3(cc), hi = max3(cc);
        t = between(cc, lo, hi, mask_curve(0, whites, lo), mask_curve(0, whites, hi));
      }
    }
    float blacks = D[L_BLACKS];
    if (blacks != 0.0) {
      for (int k = 0; k < 3; ++k) t[k] = mask_curve(1, blacks, t[k]);
    }
  }
  return t;
}

// ---- profile finish

vec3 apply_raw_saturation(vec3 s, float sat) {
  if (!set_value(sat)) return s;
  vec3 p = max(s, vec3(0.0));
  float y = prophoto_luminance(p);
  float m = max(max3(p), 1.0);
  float k = clamp(sat, -1.0, 1.0) + 1.0;
  vec3 l = vec3(m * 0.71195984, m * 0.28812587, m * 0.9999143);
  vec3 q;
  for (int c = 0; c < 3; ++c) q[c] = max(y + clamp(k * (p[c] - y), -l[c], l[c]), 0.0);
  return q;
}

struct AxisSegment {
  int lower, upper;
  float fraction;
};
// The two entries of a RAW Vibrance axis (the saturations, or the values) around a value.
float axis_entry(bool saturations, int k) {
  return saturations ? RAW_VIBRANCE_SATURATIONS[k] : RAW_VIBRANCE_VALUES[k];
}
AxisSegment axis_segment(bool saturations, float value) {
  int last = saturations ? 11 : 10;
  float x = clamp_index(value, axis_entry(saturations, 0), axis_entry(saturations, last));
  int n = 0;
  while (n <= last && axis_entry(saturations, n) < x) ++n;
  int i = clamp(n, 1, last);
  AxisSegment s;
  s.lower = i - 1;
  s.upper = i;
  float a = axis_entry(saturations, s.lower), b = axis_entry(saturations, s.upper);
  s.fraction = clamp((x - a) / max(b - a, 1e-12), 0.0, 1.0);
  return s;
}

vec3 apply_raw_vibrance(vec3 colour) {
  if (!V_RAW_VIBRANCE) return colour;
  int cells = offset_at(P_RAW_VIBRANCE);
  vec3 q = max(colour, vec3(0.0));
  float v = max3(q);
  if (!(v > 1e-6) || isinf(v)) return colour;
  vec2 hs_of = hsv_of(q, v);
  float hue = hs_of.x, sat = hs_of.y;
  AxisSegment ss = axis_segment(true, sat);
  AxisSegment vs = axis_segment(false, v);
  float w = wrap_turn(hue, 1.0);
  float fh = 36.0 * w;
  float fl = floor(fh);
  int h_lo = int(fl) % 36;
  int h_hi = h_lo == 35 ? 0 : h_lo + 1;
  float th = fh - fl;
  int hues[2] = int[2](h_lo, h_hi);
  float wh[2] = float[2](1.0 - th, th);
  int sats[2] = int[2](ss.lower, ss.upper);
  float ws[2] = float[2](1.0 - ss.fraction, ss.fraction);
  int vals[2] = int[2](vs.lower, vs.upper);
  float wv[2] = float[2](1.0 - vs.fraction, vs.fraction);
  float sf = 0.0, vf = 0.0;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < 2; ++c) {
        float k = wh[a] * ws[b] * wv[c];
        int cell = (hues[a] * 12 + sats[b]) * 11 + vals[c];
        sf += k * T(cells + 2 * cell);
        vf += k * T(cells + 2 * cell + 1);
      }
    }
  }
  float v_new = max(v * vf, 0.0);
  float s_new = clamp(sat * sf, 0.0, 1.0);
  return rgb_of_hsv(w * 6.0, s_new, v_new);
}

// The piecewise-linear profile tone curve through its knots at x clamped to 0..1.
float tone_eval(float x) {
  float v = clamp(x, 0.0, 1.0);
  int off = offset_at(P_TONE);
  int n = int(P(P_TONE_COUNT));
  if (n < 2) return v;
  int last = n - 2;
  int i;
  if (V_TONE_UNIFORM) {
    i = min(int(v * float(n - 1)), last);
  } else {
    int a = 0, b = n;  // the first knot above v lies in a..b
    while (a < b) {
      int mid = (a + b) / 2;
      if (v < T(off + 2 * mid)) {
        b = mid;
      } else {
        a = mid + 1;
      }
    }
    i = min(a == 0 ? 0 : a - 1, last);
  }
  float x0 = T(off + 2 * i), x1 = T(off + 2 * i + 2);
  float span = x1 - x0;
  float t = span > 0.0 ? clamp((v - x0) / span, 0.0, 1.0) : 0.0;
  return T(off + 2 * i + 1) * (1.0 - t) + T(off + 2 * i + 3) * t;
}

// The Enhanced curve's samples run from its offset to the tone knots that follow it.
float enhanced_curve_sample(float v) {
  int off = offset_at(P_ENH_CURVE);
  int len = offset_at(P_TONE) - off;
  if (len < 2) return clamp(v, 0.0, 1.0);
  int n = len - 1;
  float f = clamp(v, 0.0, 1.0) * float(n);
  int i = min(int(f), n - 1);
  return T(off + i) + (f - float(i)) * (T(off + i + 1) - T(off + i));
}

vec3 apply_enhanced_curve(vec3 rgb) {
  vec3 q = srgb_encode3(clamp01(rgb));
  float lo = min3(q), hi = max(max3(q), 0.0);
  vec3 t = rgb_tone_between(q, lo, hi, enhanced_curve_sample(min(lo, 1.0)),
                            enhanced_curve_sample(min(hi, 1.0)));
  return srgb_decode3(t);
}

vec3 pv2012_tone(vec3 q) {
  float lo = min3(q), hi = max3(q);
  float span = hi - lo;
  if (!(span > 1e-8)) {
    float v = clamp(tone_eval(hi), 0.0, 1.0);
    return vec3(v);
  }
  float mid = q.x + q.y + q.z - lo - hi;
  float r = clamp((mid - lo) / span, 0.0, 1.0);
  float alpha = 0.5 * r * r * (1.0 - r);
  float beta = 0.5 * r * (1.0 - r) * (1.0 - r);
  float y_hi = tone_eval((1.0 - alpha) * hi + alpha * lo);
  float y_lo = tone_eval(beta * hi + (1.0 - beta) * lo);
  float den = 1.0 - alpha - beta;
  float o_hi = clamp(((1.0 - beta) * y_hi - alpha * y_lo) / den, 0.0, 1.0);
  float o_lo = clamp((-beta * y_hi + (1.0 - alpha) * y_lo) / den, 0.0, 1.0);
  return vec3(o_lo) + vec3(o_hi - o_lo) * (q - vec3(lo)) / span;
}

vec3 profile_tables(vec3 c) {
  if (V_LOOK) c = table_apply_sdr(1, P_LOOK, c);
  if (V_ENH) c = table_apply_sdr(2, P_ENH, clamp01(c));
  return clamp01(apply_raw_vibrance(c));
}

vec3 profile_finish(vec3 scene) {
  vec3 q = apply_raw_saturation(scene, P(P_RAW_SATURATION));
  if (P(P_PROFILE_TONE) == 0.0) {
    vec3 c = profile_tables(q);
    if (V_ENH_CURVE) c = apply_enhanced_curve(c);
    return pro_to_rgb(c);
  }
  if (V_RENDERED_TONE && P(P_RENDERED_TONE) != 0.0) {
    vec3 p = q;
    if (V_LOOK) p = table_apply_sdr(1, P_LOOK, p);
    if (V_ENH) p = table_apply_sdr(2, P_ENH, clamp01(p));
    p = clamp01(p);
    p = pv2012_tone(p);
    if (V_ENH_CURVE) p = apply_enhanced_curve(p);
    return pro_to_rgb(p);
  }
  vec3 c = profile_tables(q);
  float lo = min3(c), hi = max(max3(c), 0.0);
  c = rgb_tone_between(c, lo, hi, tone_eval(lo), tone_eval(hi));
  if (V_ENH_CURVE) c = apply_enhanced_curve(c);
  return pro_to_rgb(c);
}

// ---- reference curves

float gamma22(float v) {
  return pow(srgb_decode(clamp01(v)), 1.0 / 2.2);
}
float from_gamma22(float w) {
  return srgb_encode(pow(clamp01(w), 2.2));
}
// A measured local Contrast row at x, linear between samples and half a sample beyond the ends.
float contrast_row_value(int row, float x) {
  int off = offset_at(P_LOCAL_TONE) + 6 + 64 * row;
  float u = clamp(64.0 * x - 0.5, -0.5, 63.5);
  int i = clamp(int(floor(u)), 0, 62);
  return clamp01(T(off + i) + (T(off + i + 1) - T(off + i)) * (u - float(i)));
}
float contrast_at(float s, float pivot, float x) {
  if (s == 0.0) return x;
  float kappa = CONTRAST_LN_PIVOT / log(gamma22(pivot));
  float moved = from_gamma22(clamp01(pow(gamma22(x), kappa)));
  float sc = clamp(s, -1.0, 1.0);
  const float knots[7] = float[7](-1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0);
  int j = 0;
  while (j < 5 && !(knots[j + 1] >= sc)) ++j;
  float t = (sc - knots[j]) / (knots[j + 1] - knots[j]);
  float y0 = j == 3 ? moved : contrast_row_value(j < 3 ? j : j - 1, moved);
  int j1 = j + 1;
  float y1 = j1 == 3 ? moved : contrast_row_value(j1 < 3 ? j1 : j1 - 1, moved);
  float y = y0 + (y1 - y0) * t;
  return from_gamma22(clamp01(pow(gamma22(y), 1.0 / kappa)));
}

float levels_value(float q, float black, float white, float midtone) {
  float range = max(white - black, 1e-6);
  float mid = max(midtone, 0.01);
  float unit = clamp01((q - black) / range);
  float x = mid == 1.0 ? unit : pow(unit, 1.0 / mid);
  return x / max(x + (1.0 - x), 1e-8);
}

// The curve a smooth-curve pass applies: a table of `len` samples at `off`, or with `len` 0 a
// mask's Contrast `amount` at `pivot`.
struct Curve {
  int off, len;
  float amount, pivot;
};
float curve_at(Curve c, float x) {
  return c.len == 0 ? contrast_at(c.amount, c.pivot, x) : curve_table_value(c.off, c.len, x);
}
vec3 smooth_curve(vec3 q, Curve c) {
  SmoothCurve s = smooth_curve_points(q);
  if (s.d <= 1e-8) return vec3(clamp(curve_at(c, s.lo), 0.0, 1.0));
  float fa = curve_at(c, s.lo + s.u * (s.hi - s.mid));
  float fb = curve_at(c, s.hi - s.u * (s.mid - s.lo));
  return smooth_curve_finish(q, s, fa, fb);
}

// Basic Contrast, a mask's Contrast, Levels, then the parametric, master and channel curves:
// linear sRGB in and out.
vec3 reference_curves(vec3 rgb) {
  vec3 pro = clamp01(rgb_to_pro(rgb));
  vec3 q = srgb_encode3(pro);
  int basic = offset_at(P_BASIC);
  if (basic >= 0) q = smooth_curve(q, Curve(basic, 1025, 0.0, 0.0));
  if (V_MASKS && masked && set_value(D[L_CONTRAST])) {
    q = smooth_curve(clamp01(q), Curve(0, 0, D[L_CONTRAST], P(P_LOCAL_PIVOT)));
  }
  float black = P(P_LEVELS), white = P(P_LEVELS + 1u), midtone = P(P_LEVELS + 2u);
  if (!V_CURVES || (black == 0.0 && white == 1.0 && midtone == 1.0)) {
    q = clamp01(q);
  } else {
    for (int k = 0; k < 3; ++k) q[k] = levels_value(q[k], black, white, midtone);
  }
  if (V_CURVES) {
    int parametric = offset_at(P_PARAMETRIC_LUT);
    if (parametric >= 0) {
      vec3 c = clamp01(q);
      float lo = min3(c), hi = max(max3(c), 0.0);
      q = rgb_tone_between(c, lo, hi, curve_table_value(parametric, 1025, lo),
                           curve_table_value(parametric, 1025, hi));
    }
    int master = offset_at(P_MASTER);
    if (master >= 0) {
      vec3 m = smooth_curve(q, Curve(master, 4097, 0.0, 0.0));
      float r = clamp01(P(P_REFINE_SATURATION));
      if (r != 1.0) {
        vec3 p = vec3(clamp01(curve_table_value(master, 4097, q.x)),
                      clamp01(curve_table_value(master, 4097, q.y)),
                      clamp01(curve_table_value(master, 4097, q.z)));
        float goal = 0.30 * p.x + 0.59 * p.y + 0.11 * p.z;
        float luma = 0.30 * q.x + 0.59 * q.y + 0.11 * q.z;
        vec3 o;
        float high = 0.0, low = 0.0;
        for (int k = 0; k < 3; ++k) {
          o[k] = q[k] - luma;
          high = max(high, o[k]);
          low = min(low, o[k]);
        }
        float sc = 1.0;
        if (high > 1e-6) sc = min(sc, (1.0 - goal) / high);
        if (low < -1e-6) sc = min(sc, goal / (-low));
        for (int k = 0; k < 3; ++k) {
          float kept_value = goal + o[k] * max(sc, 0.0);
          q[k] = kept_value + (m[k] - kept_value) * r;
        }
      } else {
        q = m;
      }
    }
    for (int k = 0; k < 3; ++k) {
      int channel = offset_at(P_CHANNELS + uint(k));
      if (channel >= 0) q[k] = curve_table_value(channel, 4097, q[k]);
    }
  }
  return pro_to_rgb(srgb_decode3(q));
}

// ---- the colour stage

struct AxisPair {
  int lo, hi;
  float t;
};
AxisPair level_axis(float f) {
  f = clamp_index(f, 0.0, 5.0);
  AxisPair a;
  a.lo = int(f);
  a.t = f - float(a.lo);
  a.hi = min(a.lo + 1, 5);
  return a;
}
struct HueSat {
  AxisPair hue, sat;
};
HueSat hue_sat_axes(float h, float s) {
  HueSat hs;
  float fh = wrap_turn(h, 1.0) * 36.0 - 0.5;
  if (isinf(fh) || isnan(fh)) fh = -0.5;
  float h_lo = floor(fh);
  hs.hue.t = fh - h_lo;
  int k = int(h_lo);  // -1 .. 35
  hs.hue.lo = k < 0 ? k + 36 : k % 36;
  hs.hue.hi = (k + 1) % 36;
  hs.sat = level_axis(sqrt(clamp_index(s, 0.0, 1.0)) * 6.0 - 0.5);
  return hs;
}
AxisPair value_axis(float v) {
  return level_axis(pow(clamp_index(v, 0.0, 1.0), 0.45) * 6.0 - 0.5);
}
// A 36 hues x 6 saturations x 6 values grid of three floats a cell, interpolated; with
// `scalar` a grid of one float a cell (the HDR mixer's Vibrance value factors), its value in z.
vec3 lookup_axes(int grid_at, HueSat hs, AxisPair va, bool scalar) {
  int hues[2] = int[2](hs.hue.lo, hs.hue.hi);
  float wh[2] = float[2](1.0 - hs.hue.t, hs.hue.t);
  int sats[2] = int[2](hs.sat.lo, hs.sat.hi);
  float ws[2] = float[2](1.0 - hs.sat.t, hs.sat.t);
  int vals[2] = int[2](va.lo, va.hi);
  float wv[2] = float[2](1.0 - va.t, va.t);
  vec3 sum = vec3(0.0);
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < 2; ++c) {
        float w = wh[a] * ws[b] * wv[c];
        int index = (hues[a] * 6 + sats[b]) * 6 + vals[c];
        if (scalar) {
          sum.z += w * T(grid_at + index);
          continue;
        }
        int cell = grid_at + 3 * index;
        sum.x += w * T(cell);
        sum.y += w * T(cell + 1);
        sum.z += w * T(cell + 2);
      }
    }
  }
  return sum;
}
// The colour mixer. An HDR master's (`fading_at` 0 or more) reads the grid at values up to
// HDR_MIX_VALUE, the Vibrance value factors fading in below white and the band Luminance changes
// weighed by the scene level of each channel.
vec3 color_mixer_apply_hdr(vec3 rgb, int grid_at, int fading_at, int luminance_at, vec3 scene) {
  vec3 q = max(rgb_to_pro(rgb), vec3(0.0));
  float v = max(max3(q), 0.0);
  if (!(v > 1e-6)) return rgb;
  vec2 hs_of = hsv_of(q, v);
  float hue = hs_of.x, sat = hs_of.y;
  HueSat hs = hue_sat_axes(hue, sat);
  AxisPair low_axis = value_axis(fading_at >= 0 ? min(v, HDR_MIX_VALUE) : v);
  vec3 delta = lookup_axes(grid_at, hs, low_axis, false);
  if (fading_at >= 0) {
    float fade = clamp((1.0 - v) / (1.0 - HDR_MIX_FADE), 0.0, 1.0);
    delta.z += fade * lookup_axes(fading_at, hs, value_axis(v), true).z -
               lookup_axes(fading_at, hs, low_axis, true).z;
  }
  float lum = 0.0;
  if (fading_at >= 0 && luminance_at >= 0) {
    vec3 within = lookup_axes(luminance_at, hs, low_axis, false);
    vec3 own = lookup_axes(luminance_at, hs, value_axis(min(v, HDR_LUMINANCE_VALUE)), false);
    float keep = 1.0 - clamp((v - HDR_LUMINANCE_VALUE) / (1.0 - HDR_LUMINANCE_VALUE), 0.0, 1.0);
    delta.x += keep * (own.x - within.x);
    delta.y += keep * (own.y - within.y);
    delta.z -= within.z;
    lum = own.z;
  }
  float h6 = wrap_turn(hue + delta.x, 1.0) * 6.0;
  float s_new = clamp(sat * exp2(delta.y), 0.0, 1.0);
  float v_new = v * exp2(delta.z);
  vec3 o = rgb_of_hsv(h6, s_new, v_new);
  if (lum != 0.0) {
    vec3 level = o;
    for (int c = 0; c < 3; ++c) {
      if (q[c] > 1e-9) level[c] = max(scene[c], 0.0) * o[c] / q[c];
    }
    float l;
    if (lum < 0.0) {
      float top = max(max3(level), 0.0);
      float t = clamp((top - HDR_LUMINANCE_DARKEN_FROM) / (1.0 - HDR_LUMINANCE_DARKEN_FROM), 0.0, 1.0);
      l = lum * (1.0 + HDR_LUMINANCE_DARKEN * t);
    } else {
      float scene_y = max(prophoto_luminance(level), 1e-6);
      float ratio = prophoto_luminance(o) / scene_y;
      float lift = clamp((scene_y - HDR_LUMINANCE_LIFT_FROM) / (HDR_LUMINANCE_FADE - HDR_LUMINANCE_LIFT_FROM), 0.0, 1.0) *
                   clamp(log2(max(ratio, 1e-6)) / HDR_LUMINANCE_LIFT_CURVE, 0.0, 1.0);
      l = lum * (1.0 + HDR_LUMINANCE_LIFT * lift);
    }
    for (int c = 0; c < 3; ++c) {
      float w = clamp((1.0 - level[c]) / (1.0 - HDR_LUMINANCE_FADE), 0.0, 1.0);
      o[c] *= exp2(l * w);
    }
  }
  return pro_to_rgb(o);
}
vec3 color_mixer_apply(vec3 rgb, int grid_at) {
  return color_mixer_apply_hdr(rgb, grid_at, -1, -1, vec3(0.0));
}
// The colour mixer, then the fade by Saturation towards the Rec. 709 luminance of the colour
// before the mixer (through the gray-source grid when there is one).
vec3 mixer_stage(vec3 rgb) {
  int grid_at = offset_at(P_MIXER);
  if (grid_at < 0) return rgb;
  vec3 mixed = color_mixer_apply(rgb, grid_at);
  float g = P(P_SATURATION_GRAY);
  if (g == 0.0) return mixed;
  int gray_source = offset_at(P_GRAY_SOURCE);
  vec3 source = gray_source >= 0 ? color_mixer_apply(rgb, gray_source) : rgb;
  float y = rec709_luminance(source);
  return mixed + g * (vec3(y) - mixed);
}

// ---- Point Color

float smoothstep01(float t) {
  return t * t * (3.0 - 2.0 * t);
}
// A swatch's ramp (four knots at `at`) with rise and fall powers.
float point_ramp(float x, int at, float rise, float fall) {
  float p0 = T(at), p1 = T(at + 1), p2 = T(at + 2), p3 = T(at + 3);
  float up;
  if (x >= p1) {
    up = 1.0;
  } else if (x <= p0) {
    up = 0.0;
  } else {
    up = powf(smoothstep01((x - p0) / (p1 - p0)), rise);
  }
  float down;
  if (x <= p2) {
    down = 1.0;
  } else if (x >= p3) {
    down = 0.0;
  } else {
    down = powf(smoothstep01((p3 - x) / (p3 - p2)), fall);
  }
  return min(up, down);
}

struct PointWeight {
  bool valid;
  float hue, saturation, value, encoded, distance, weight;
};
// Swatch fields from `sw`: hue, saturation, luminance, hue scale, saturation and luminance
// blends, the three ramps, the three shifts, variance, visualize; the shared constants at `k`.
PointWeight point_color_weight(vec3 q, int sw, int k) {
  PointWeight w;
  w.valid = false;
  w.weight = 0.0;
  float v = max3(q);
  if (!(v > 1e-6)) return w;
  float c = v - min3(q);
  float h = 0.0;
  if (c > 0.0) {
    if (q.x == v) {
      h = wrap_turn((q.y - q.z) / c, 6.0);
    } else if (q.y == v) {
      h = (q.z - q.x) / c + 2.0;
    } else {
      h = (q.x - q.y) / c + 4.0;
    }
  }
  float sat = v > 0.0 ? c / v : 0.0;
  float e = srgb_encode(min(v, 1.0));
  float hue = h / 6.0 * TAU;
  float pi = 3.14159265358979323846;
  float d = wrap_turn(hue - T(sw) + pi, TAU) - pi;
  w.valid = true;
  w.hue = hue;
  w.saturation = sat;
  w.value = v;
  w.encoded = e;
  w.distance = d;
  float ss = T(sw + 1), sl = T(sw + 2);
  w.weight = min(sat / T(k + 5), 1.0) * point_ramp(T(sw + 3) * d, sw + 6, T(k), T(k)) *
             point_ramp(ss + (sat - ss) * T(sw + 4), sw + 10, T(k + 1), T(k + 2)) *
             point_ramp(sl + (e - sl) * T(sw + 5), sw + 14, T(k + 3), T(k + 4));
  return w;
}

bool point_selection = false;
float point_selection_weight = 0.0;

// Point colours swatch after swatch on linear ProPhoto.
vec3 point_colors(vec3 pro) {
  int table = offset_at(P_POINT);
  int count = int(P(P_POINT + 1u));
  vec3 p = pro;
  for (int n = 0; n < count; ++n) {
    int sw = table + POINT_CONSTANTS + POINT_SWATCH * n;
    vec3 q = max(p, vec3(0.0));
    PointWeight w = point_color_weight(q, sw, table);
    if (T(sw + 22) != 0.0) {
      point_selection = true;
      point_selection_weight = w.valid ? w.weight : 0.0;
    }
    if (!w.valid || !(w.weight > 0.0)) continue;
    float hue_shift = T(sw + 18), sat_shift = T(sw + 19), lum_shift = T(sw + 20);
    float variance = T(sw + 21);
    float ss = w.weight * sat_shift;
    float sv = w.weight * lum_shift;
    if (set_value(variance)) {
      float s0 = T(sw + 1), l0 = T(sw + 2);
      float s2 = clamp(s0 + (w.saturation - s0) * exp2(T(table + 6) * variance), 0.0001, 1.0);
      float e2 = clamp(l0 + (w.encoded - l0) * exp2(T(table + 7) * variance), 0.0001, 1.0);
      ss += w.weight * log2(s2 / max(w.saturation, 0.0001));
      sv += w.weight * log2(srgb_decode(e2) / max(srgb_decode(w.encoded), 0.000001));
    }
    float hp = wrap_turn((w.hue + w.weight * (hue_shift + variance * w.distance)) / TAU, 1.0) * 6.0;
    float vv = w.value * exp2(sv);
    vec3 moved = rgb_of_hsv(hp, clamp01(w.saturation * exp2(ss)), vv);
    for (int k = 0; k < 3; ++k) p[k] = min(moved[k], max(p[k], 1.0)) + (p[k] - q[k]);
  }
  return p;
}

// ---- toning: a look's RGB table, then colour grading

float rgb_encode(uint gamma, float x) {
  if (gamma == 1u) return x <= 0.0031308 ? 12.92 * x : 1.055 * powf(x, 1.0 / 2.4) - 0.055;
  if (gamma == 2u) return powf(x, 1.0 / 1.8);
  if (gamma == 3u) return powf(x, 1.0 / 2.2);
  if (gamma == 4u) {
    return x < REC2020_BETA ? 4.5 * x : REC2020_ALPHA * powf(x, 0.45) - (REC2020_ALPHA - 1.0);
  }
  return x;
}
float rgb_decode(uint gamma, float y) {
  if (gamma == 1u) return srgb_decode(y);
  if (gamma == 2u) return powf(y, 1.8);
  if (gamma == 3u) return powf(y, 2.2);
  if (gamma == 4u) {
    return y < 4.5 * REC2020_BETA ? y / 4.5
                                  : powf((y + REC2020_ALPHA - 1.0) / REC2020_ALPHA, 1.0 / 0.45);
  }
  return y;
}
float signed_of(float magnitude, float like) {
  return like < 0.0 || (like == 0.0 && 1.0 / like < 0.0) ? -magnitude : magnitude;
}
vec3 rgb_table_entry(int off, int n, int r, int g, int b) {
  int at = off + 3 * ((r * n + g) * n + b);
  return vec3(T(at), T(at + 1), T(at + 2));
}
vec3 rgb_table_interpolate(vec3 q) {
  int off = offset_at(P_RGB);
  bool three_d = P(P_RGB + 1u) == 3.0;
  int n = int(P(P_RGB + 2u));
  ivec3 cell;
  vec3 f;
  for (int c = 0; c < 3; ++c) {
    float s = q[c] * float(n - 1);
    cell[c] = min(int(s), n - 2);
    f[c] = s - float(cell[c]);
  }
  if (!three_d) {
    vec3 o;
    for (int c = 0; c < 3; ++c) {
      float lo = T(off + 3 * cell[c] + c), hi = T(off + 3 * (cell[c] + 1) + c);
      o[c] = lo + (hi - lo) * f[c];
    }
    return o;
  }
  int r = cell.x, g = cell.y, b = cell.z;
  float fr = f.x, fg = f.y, fb = f.z;
  vec3 c000 = rgb_table_entry(off, n, r, g, b);
  vec3 c111 = rgb_table_entry(off, n, r + 1, g + 1, b + 1);
  vec3 a, bb;
  float w1, w2, w3;
  if (fr > fg) {
    if (fg > fb) {
      a = rgb_table_entry(off, n, r + 1, g, b);
      bb = rgb_table_entry(off, n, r + 1, g + 1, b);
      w1 = fr; w2 = fg; w3 = fb;
    } else if (fr > fb) {
      a = rgb_table_entry(off, n, r + 1, g, b);
      bb = rgb_table_entry(off, n, r + 1, g, b + 1);
      w1 = fr; w2 = fb; w3 = fg;
    } else {
      a = rgb_table_entry(off, n, r, g, b + 1);
      bb = rgb_table_entry(off, n, r + 1, g, b + 1);
      w1 = fb; w2 = fr; w3 = fg;
    }
  } else if (fb > fg) {
    a = rgb_table_entry(off, n, r, g, b + 1);
    bb = rgb_table_entry(off, n, r, g + 1, b + 1);
    w1 = fb; w2 = fg; w3 = fr;
  } else if (fb > fr) {
    a = rgb_table_entry(off, n, r, g + 1, b);
    bb = rgb_table_entry(off, n, r, g + 1, b + 1);
    w1 = fg; w2 = fb; w3 = fr;
  } else {
    a = rgb_table_entry(off, n, r, g + 1, b);
    bb = rgb_table_entry(off, n, r + 1, g + 1, b);
    w1 = fg; w2 = fr; w3 = fb;
  }
  return c000 + w1 * (a - c000) + w2 * (bb - a) + w3 * (c111 - bb);
}
// The table in its own primaries: encoded by its gamma, interpolated, blended by the amount.
vec3 rgb_table_in_space(vec3 l, float amount) {
  uint gamma = uint(P(P_RGB + 3u));
  bool extend = P(P_RGB + 4u) != 0.0;
  vec3 full, q;
  for (int c = 0; c < 3; ++c) {
    full[c] = signed_of(rgb_encode(gamma, abs(l[c])), l[c]);
    q[c] = clamp(full[c], 0.0, 1.0);
  }
  vec3 v = rgb_table_interpolate(q);
  vec3 o;
  for (int c = 0; c < 3; ++c) {
    float x = q[c] + amount * (v[c] - q[c]);
    x = extend ? x + (full[c] - q[c]) : clamp(x, 0.0, 1.0);
    o[c] = signed_of(rgb_decode(gamma, abs(x)), x);
  }
  return o;
}
vec3 apply_rgb_table(vec3 rgb) {
  float amount = P(P_RGB + 5u);
  if (amount == 0.0) return rgb;
  return matrix(P_RGB_BACK, rgb_table_in_space(matrix(P_RGB_INTO, rgb), amount));
}
bool toning_present() {
  return present(P(P_RGB)) || present(P(P_GRADE));
}
vec3 toning(vec3 rgb_in) {
  vec3 rgb = rgb_in;
  if (!V_COLOR) return rgb;
  if (present(P(P_RGB))) rgb = apply_rgb_table(rgb);
  int grade = offset_at(P_GRADE);
  if (grade >= 0) {
    vec3 q = rgb_to_pro(rgb);
    for (int k = 0; k < 3; ++k) {
      float f = powf(clamp01(q[k]), 1.0 / 2.2) * 63.0;
      int i = min(int(f), 62);
      float t = f - float(i);
      float gain = T(grade + i * 3 + k) * (1.0 - t) + T(grade + (i + 1) * 3 + k) * t;
      q[k] = q[k] * gain;
    }
    rgb = pro_to_rgb(q);
  }
  return rgb;
}

// ---- Oklab adjustments: the defringe of purple and green fringes

float step_edge(float x) {
  float t = clamp01((x + 0.025) / 0.05);
  return t * t * (3.0 - 2.0 * t);
}
vec3 defringe(vec3 lab, float hue) {
  vec3 o = lab;
  for (uint i = 0u; i < 2u; ++i) {
    float amount = P(P_DEFRINGE + i);
    if (amount == 0.0 || isnan(amount)) continue;
    float centre = i == 0u ? DEFRINGE_PURPLE : DEFRINGE_GREEN;
    float lo = (P(P_DEFRINGE_RANGES + 2u * i) - 0.5) * 0.5;
    float hi = (P(P_DEFRINGE_RANGES + 2u * i + 1u) - 0.5) * 0.5;
    float x = hue - centre + 0.5;
    float wrapped = x - trunc(x);
    if (wrapped < 0.0) wrapped += 1.0;
    if (wrapped >= 1.0) wrapped = 0.0;
    float d = wrapped - 0.5;
    float weight = step_edge(d - lo) * step_edge(hi - d);
    float chroma = sqrt(o.y * o.y + o.z * o.z);
    float strength = (1.0 - 0.45 * exp(-chroma / 0.09)) * (1.0 - exp(-amount * 20.0 / 2.5));
    float k = 1.0 - weight * strength;
    o.y *= k;
    o.z *= k;
  }
  return o;
}
vec3 adjust(vec3 lab) {
  float chroma = sqrt(lab.y * lab.y + lab.z * lab.z);
  float phi = wrap_turn(atan(lab.z, lab.y), TAU) / TAU;
  vec3 round_trip = vec3(clamp01(lab.x), chroma * cos(TAU * phi), chroma * sin(TAU * phi));
  return defringe(round_trip, phi);
}

// ---- Oklab and the output encodings

vec3 mask_hue_saturation(vec3 lab) {
  if (!(V_MASKS && masked) || !(set_value(D[L_HUE]) || set_value(D[L_SATURATION]))) return lab;
  float theta = D[L_HUE] * 0.0174532924;
  float k = max(1.0 + D[L_SATURATION], 0.0);
  float c = cos(theta), s = sin(theta);
  return vec3(lab.x, (lab.y * c - lab.z * s) * k, (lab.y * s + lab.z * c) * k);
}

float unit(float v) {
  return isnan(v) ? 0.0 : clamp(v, 0.0, 1.0);
}
float romm_encode(float v) {
  return v < ROMM_LINEAR ? 16.0 * v : pow(v, 1.0 / 1.8);
}
vec3 encode_linear(vec3 c, uint space) {
  vec3 o;
  if (space == 0u) {
    for (int i = 0; i < 3; ++i) o[i] = unit(srgb_encode(unit(c[i])));
  } else if (space == 2u) {
    vec3 lin = srgb_to_prophoto(c);
    for (int i = 0; i < 3; ++i) o[i] = unit(romm_encode(unit(lin[i])));
  } else {
    vec3 lin = srgb_to_adobe(c);
    for (int i = 0; i < 3; ++i) o[i] = unit(powf(unit(lin[i]), 1.0 / ADOBE_GAMMA));
  }
  return o;
}

// Visualize Range: grays the encoded colour by the selection weight.
vec3 visualize(vec3 v, float w) {
  float y = rec709_luminance(srgb_decode3(v));
  float gray = srgb_encode(y);
  return vec3(gray) + (v - vec3(gray)) * w;
}

// ---- the HDR finish: an HDR master pixel, linear ProPhoto, not negative, not clipped at white

const float HDR_TOP_ENCODED = 1.9534411;  // look_encode(HDR_CONTRAST_TOP)
const float HDR_CURVE_KNEE = 1.9534411;
const float HDR_CURVE_ROOM = 0.31885886;

// The look encoding: the sRGB curve up to white, a doubly logarithmic one above it.
float look_encode(float x) {
  if (x <= 1.0) return srgb_encode(max(x, 0.0));
  return 1.0 + 2.2480104 * log2(1.0 + LOOK_BEND * log2(x));  // LOOK_SLOPE / LOOK_BEND
}
float look_decode(float e) {
  if (e <= 1.0) return srgb_decode(max(e, 0.0));
  return exp2((exp2((e - 1.0) * LOOK_BEND / LOOK_SLOPE) - 1.0) / LOOK_BEND);
}
vec3 look_encode3(vec3 v) {
  return vec3(look_encode(v.x), look_encode(v.y), look_encode(v.z));
}
// DNG RGBTone: every channel the top value b when the ends coincide.
vec3 rgb_tone_top(vec3 q, float lo, float hi, float a, float b) {
  if (!(hi - lo > 1e-8)) return vec3(b);
  return vec3(a) + vec3(b - a) * (q - vec3(lo)) / (hi - lo);
}

// The profile's look table in HDR, its hue shift fading out above white (a linear table), and
// its Enhanced table on overrange-encoded channels: `which` 1 the look, 2 the Enhanced table.
vec3 table_apply_hdr(int which, uint base, vec3 rgb) {
  // An HDR profile's look table reads overrange-encoded channels too, and never fades.
  bool hdr_profile = P(P_HDR_PROFILE) != 0.0;
  bool overrange = (which == 2 || hdr_profile) && P(base + 3u) >= 2.0;
  vec3 p = raised(rgb);
  if (overrange) p = vec3(overrange_encode(p.x), overrange_encode(p.y), overrange_encode(p.z));
  TableCoordinates c = coordinates_of(p);
  bool srgb_table = P(base + 4u) != 0.0;
  bool encoded = srgb_table && P(base + 3u) > 1.0;
  float v = encoded ? srgb_encode(c.max_value) : c.max_value;
  vec3 delta = table_delta(which, base, c.hue, c.saturation, v);
  vec3 held = shifted(c.hue, c.saturation, v, delta, encoded);
  if (overrange) return vec3(overrange_decode(held.x), overrange_decode(held.y), overrange_decode(held.z));
  if (which == 2 || srgb_table || hdr_profile) return held;
  float t = clamp(log2(max(c.max_value, 1e-12)) / HDR_TABLE_FADE, 0.0, 1.0);
  float w = t * t * (3.0 - 2.0 * t);
  if (!(w > 0.0)) return held;
  vec3 unshifted = shifted(c.hue, c.saturation, v, vec3(0.0, delta.y, delta.z), encoded);
  return held + (max(unshifted, HDR_TABLE_FLOOR * held) - held) * w;
}

// The HDR tone of a linear scene value from the table at HDR + 1: log2 outputs on the grid
// HDR_TONE, interpolated in stops and continued along the end slopes; 0 for values not above 0.
float hdr_tone_value(float x) {
  if (!(x > 0.0)) return 0.0;
  int t = offset_at(P_HDR + 1u);
  int last = int(HDR_TONE.z) - 1;
  float f = (log2(x) - HDR_TONE.x) / HDR_TONE.y;
  int i = int(clamp(floor(f), 0.0, float(last - 1)));
  float a = T(t + i), b = T(t + i + 1);
  return exp2(a + (b - a) * (f - float(i)));
}

// The profile's tone curve continued above 1 along its slope between 0.999 and 1.
float extended_tone(float e) {
  if (e <= 1.0) return tone_eval(e);
  float top = tone_eval(1.0);
  return top + (e - 1.0) * (top - tone_eval(0.999)) / 0.001;
}

// The Enhanced curve above white by its rule at HDR_LOOK: a lift held above an end point, or
// the curve's last slope; the curve itself up to there.
float look_rule_value(float e) {
  float kind = P(P_HDR_LOOK), a = P(P_HDR_LOOK + 1u), b = P(P_HDR_LOOK + 2u);
  if (kind == 1.0) return e <= a ? enhanced_curve_sample(e) : min(e + b, HDR_TOP_ENCODED);
  return e <= 1.0 ? enhanced_curve_sample(e) : T(offset_at(P_TONE) - 1) + (e - 1.0) * a;
}

// The camera profile's HDR finish: the look and Enhanced tables, the tone through the HDR tone
// table with channels above white drawn toward their own tone values, then the Enhanced curve
// by its rule; linear ProPhoto in, linear sRGB primaries out.
vec3 profile_finish_hdr(vec3 pro) {
  vec3 p = raised(pro);
  [[dont_unroll]] for (int which = 1; which <= 2; ++which) {
    if (which == 1 ? V_LOOK : V_ENH) p = table_apply_hdr(which, which == 1 ? P_LOOK : P_ENH, p);
  }
  p = raised(p);
  vec3 o;
  if (P(P_HDR_PROFILE) != 0.0) {
    // An HDR profile's own curve on overrange-encoded channels, continued above 1.
    vec3 e = vec3(overrange_encode(p.x), overrange_encode(p.y), overrange_encode(p.z));
    float lo = min3(e), hi = max3(e);
    float ends[2] = float[2](lo, hi);
    [[dont_unroll]] for (int k = 0; k < 2; ++k) ends[k] = extended_tone(ends[k]);
    vec3 t = raised(rgb_tone_top(e, lo, hi, ends[0], ends[1]));
    o = vec3(overrange_decode(t.x), overrange_decode(t.y), overrange_decode(t.z));
  } else {
    float lo = min3(p), hi = max3(p);
    // The tone of both ends and of every channel, at one call site.
    float inputs[5] = float[5](lo, hi, p.x, p.y, p.z);
    float toned[5];
    [[dont_unroll]] for (int k = 0; k < 5; ++k) toned[k] = hdr_tone_value(inputs[k]);
    o = rgb_tone_top(p, lo, hi, toned[0], toned[1]);
    float top = max(max3(o), 1e-12);
    float u = clamp(log2(top) + 1.0, 0.0, 1.0);
    float w = u * u * (3.0 - 2.0 * u);
    if (w > 0.0) o += (vec3(toned[2], toned[3], toned[4]) - o) * w;
  }
  if (V_ENH_CURVE && P(P_HDR_LOOK) != 0.0) {
    vec3 q = look_encode3(o);
    float qlo = min3(q), qhi = max(max3(q), 0.0);
    float ends[2] = float[2](qlo, qhi);
    [[dont_unroll]] for (int k = 0; k < 2; ++k) ends[k] = look_rule_value(ends[k]);
    vec3 t = rgb_tone_top(q, qlo, qhi, ends[0], ends[1]);
    o = vec3(look_decode(t.x), look_decode(t.y), look_decode(t.z));
  }
  return pro_to_rgb(o);
}

// HDR Contrast at an encoded value: the 2049-sample table up to HDR_TOP_ENCODED, a line in
// linear light above it.
float hdr_contrast_evaluate(float e) {
  if (e > HDR_TOP_ENCODED) {
    float x = look_decode(e);
    float y = P(P_HDR_CONTRAST + 1u) + P(P_HDR_CONTRAST + 2u) * (x - HDR_CONTRAST_TOP);
    return y <= 1.0 ? srgb_encode(max(y, 0.0)) : look_encode(y);
  }
  int t = offset_at(P_HDR_CONTRAST);
  float f = max(e, 0.0) / HDR_TOP_ENCODED * HDR_CONTRAST_SAMPLES;
  int i = min(int(f), int(HDR_CONTRAST_SAMPLES) - 1);
  return T(t + i) + (T(t + i + 1) - T(t + i)) * (f - float(i));
}
vec3 hdr_contrast_colour(vec3 q) {
  vec3 e = look_encode3(max(q, vec3(0.0)));
  float lo = min3(e), hi = max(max3(e), 0.0);
  float ends[2] = float[2](lo, hi);
  [[dont_unroll]] for (int k = 0; k < 2; ++k) ends[k] = hdr_contrast_evaluate(ends[k]);
  vec3 c = !isinf(hi) && !isnan(hi) && hi - lo > 1e-8
               ? vec3(ends[0]) + vec3(ends[1] - ends[0]) * (e - vec3(lo)) / (hi - lo)
               : vec3(ends[1]);
  return max(vec3(look_decode(c.x), look_decode(c.y), look_decode(c.z)), vec3(0.0));
}

// The master curve of an HDR master at an encoded value: the table up to its start, then a
// line, softly held above the knee when asked.
float hdr_master_value(float e) {
  float start = P(P_HDR_CURVES + 2u);
  float m = e <= start ? curve_table_value(offset_at(P_MASTER), 4097, e)
                       : P(P_HDR_CURVES + 3u) + P(P_HDR_CURVES + 4u) * (e - start);
  if (P(P_HDR_CURVES + 5u) != 0.0 && m > HDR_CURVE_KNEE) {
    m = HDR_CURVE_KNEE + HDR_CURVE_ROOM * (1.0 - exp(-(m - HDR_CURVE_KNEE) / HDR_CURVE_ROOM));
  }
  return m;
}
float hdr_parametric_value(int off, float x) {
  if (x >= HDR_TOP_ENCODED) return x;
  return curve_table_value(off, 1025, max(x, 0.0) / HDR_TOP_ENCODED) * HDR_TOP_ENCODED;
}

// Levels, the parametric, master and channel curves on look-encoded values, then the look's
// channel curves.
vec3 hdr_curves(vec3 q) {
  vec3 e = look_encode3(q);
  if (P(P_HDR_CURVES + 1u) != 0.0) {
    float black = P(P_LEVELS), white = P(P_LEVELS + 1u), midtone = P(P_LEVELS + 2u);
    float range = max(white - black, 1e-6);
    float mid = max(midtone, 0.01);
    float slope = white >= 1.0 ? 1.0 / (mid * (1.0 - black)) : 0.0;
    for (int k = 0; k < 3; ++k) {
      float v = e[k];
      float sdr = pow(clamp((min(v, 1.0) - black) / range, 0.0, 1.0), 1.0 / mid);
      e[k] = v <= 1.0 ? sdr : sdr + slope * (v - 1.0);
    }
  }
  int parametric = offset_at(P_PARAMETRIC_LUT);
  if (parametric >= 0) {
    float lo = min3(e), hi = max(max3(e), 0.0);
    float ends[2] = float[2](lo, hi);
    [[dont_unroll]] for (int k = 0; k < 2; ++k) ends[k] = hdr_parametric_value(parametric, ends[k]);
    e = rgb_tone_top(e, lo, hi, ends[0], ends[1]);
  }
  if (offset_at(P_MASTER) >= 0 && P(P_HDR_CURVES + 2u) >= 0.0) {
    float lo = min3(e), hi = max3(e);
    float d = hi - lo;
    float r = clamp01(P(P_REFINE_SATURATION));
    // The curve at the two operator points, then (for Refine Saturation) at every channel.
    float mid = clamp(e.x + e.y + e.z - lo - hi, lo, hi);
    float h = (mid - lo) / d;
    float u = h * (1.0 - h) / 2.0;
    float inputs[5] = float[5](d <= 1e-8 ? lo : lo + u * (hi - mid), hi - u * (mid - lo), e.x, e.y, e.z);
    float m[5];
    int count = r != 1.0 ? 5 : 2;
    [[dont_unroll]] for (int k = 0; k < count; ++k) m[k] = hdr_master_value(inputs[k]);
    vec3 curved;
    if (d <= 1e-8) {
      curved = vec3(max(m[0], 0.0));
    } else {
      float g = (m[1] - m[0]) / (1.0 - u);
      float a = max(m[0] - (1.0 - h) * u * g, 0.0);
      float b = max(m[1] + h * u * g, 0.0);
      curved = vec3(a) + vec3(b - a) * (e - vec3(lo)) / d;
    }
    if (r != 1.0) {
      vec3 p = max(vec3(m[2], m[3], m[4]), vec3(0.0));
      float goal = 0.30 * p.x + 0.59 * p.y + 0.11 * p.z;
      float luma = 0.30 * e.x + 0.59 * e.y + 0.11 * e.z;
      vec3 o;
      float low = 0.0;
      for (int k = 0; k < 3; ++k) {
        o[k] = e[k] - luma;
        low = min(low, o[k]);
      }
      float sc = 1.0;
      if (low < -1e-6) sc = min(1.0, goal / (-low));
      for (int k = 0; k < 3; ++k) {
        float kept_value = goal + o[k] * max(sc, 0.0);
        curved[k] = kept_value + (curved[k] - kept_value) * r;
      }
    }
    e = curved;
  }
  vec3 out_value;
  [[dont_unroll]] for (int k = 0; k < 3; ++k) {
    uint s = P_HDR_CHANNELS + 4u * uint(k);
    if (P(s) != 0.0) {
      float start = P(s + 1u);
      float v = e[k] <= start ? curve_table_value(offset_at(P_CHANNELS + uint(k)), 4097, e[k])
                              : P(s + 2u) + P(s + 3u) * (e[k] - start);
      out_value[k] = min(look_decode(v), LOOK_PEAK);
    } else {
      out_value[k] = min(look_decode(e[k]), HDR_CURVE_CEILING);
    }
  }
  [[dont_unroll]] for (int k = 0; k < 3; ++k) {
    uint s = P_HDR_LOOK_CHANNELS + 3u * uint(k);
    float kind = P(s);
    if (kind == 0.0) continue;
    int table = offset_at(P_ENH_CHANNELS + uint(k));
    float x = look_encode(out_value[k]);
    float y;
    if (kind == 1.0) {
      y = x <= P(s + 1u) ? curve_table_value(table, 4097, x) : min(x + P(s + 2u), HDR_CURVE_KNEE);
    } else {
      y = x <= 1.0 ? curve_table_value(table, 4097, x)
                   : curve_table_value(table, 4097, 1.0) + P(s + 1u) * (x - 1.0);
    }
    out_value[k] = look_decode(y);
  }
  return out_value;
}

// The colour mixer and the fade to gray in an HDR master: the HDR lookup where its grids are
// present (one call site for the mixer and its gray source).
vec3 mixer_stage_hdr(vec3 rgb, vec3 scene) {
  int grids[2] = int[2](offset_at(P_MIXER), offset_at(P_GRAY_SOURCE));
  float g = P(P_SATURATION_GRAY);
  vec3 results[2] = vec3[2](rgb, rgb);
  int count = g == 0.0 || grids[1] < 0 ? 1 : 2;
  [[dont_unroll]] for (int k = 0; k < count; ++k) {
    results[k] = color_mixer_apply_hdr(rgb, grids[k], offset_at(P_HDR_MIXER + uint(k)),
                                       offset_at(P_HDR_MIXER + 2u + uint(k)), scene);
  }
  if (g == 0.0) return results[0];
  float y = rec709_luminance(results[1]);
  return results[0] + g * (vec3(y) - results[0]);
}

// A look's RGB table in HDR: what encodes above 1 passes by the table.
vec3 apply_rgb_table_hdr(vec3 rgb) {
  float amount = P(P_RGB + 5u);
  if (amount == 0.0) return rgb;
  vec3 l = matrix(P_RGB_INTO, rgb);
  vec3 e, over;
  for (int c = 0; c < 3; ++c) {
    e[c] = signed_of(overrange_encode(abs(l[c])), l[c]);
    over[c] = max(e[c] - 1.0, 0.0);
    e[c] -= over[c];
  }
  vec3 t = rgb_table_in_space(e, amount);
  vec3 back;
  for (int c = 0; c < 3; ++c) {
    float o = t[c] + over[c];
    back[c] = signed_of(overrange_decode(abs(o)), o);
  }
  return matrix(P_RGB_BACK, back);
}
// A look's RGB table, then colour grading, in HDR: grading on values compressed into 0..1,
// boosted above white, and above HDR_GRADE_TOP the gain of the top bin.
vec3 toning_hdr(vec3 rgb_in) {
  vec3 rgb = rgb_in;
  if (present(P(P_RGB))) rgb = apply_rgb_table_hdr(rgb);
  int grade = offset_at(P_GRADE);
  if (grade >= 0) {
    float k = 15.0 / 16.0;
    vec3 p = rgb_to_pro(rgb);
    for (int c = 0; c < 3; ++c) {
      float x = max(p[c], 0.0);
      float v;
      if (x <= HDR_GRADE_TOP) {
        float u = x / (1.0 + k * x);
        float f = pow(min(u, 1.0), 1.0 / 2.2) * 63.0;
        int i = min(int(f), 62);
        float t = f - float(i);
        float gain = T(grade + i * 3 + c) * (1.0 - t) + T(grade + (i + 1) * 3 + c) * t;
        float up = clamp(u * gain, 0.0, 1.0);
        v = up / (1.0 - k * up);
        if (x > 1.0 && v > 0.0) {
          v = x * pow(v / x, 1.0 + HDR_GRADE_BOOST * min(log2(x) / 3.0, 1.0));
        }
      } else {
        float up = clamp(T(grade + 63 * 3 + c), 0.0, 1.0);
        v = up / (1.0 - k * up);
        if (v > 0.0) v = HDR_GRADE_TOP * pow(v / HDR_GRADE_TOP, 1.0 + HDR_GRADE_BOOST);
        v = x * v / HDR_GRADE_TOP;
      }
      p[c] = v;
    }
    rgb = pro_to_rgb(p);
  }
  return rgb;
}

// Point colours in HDR, on values compressed into the SDR domain and expanded back.
vec3 point_colors_hdr(vec3 rgb) {
  vec3 p = rgb_to_pro(rgb);
  float m = max(max3(p), 16.0) / 16.0;
  float k = 15.0 / 16.0;
  for (int c = 0; c < 3; ++c) {
    float x = p[c] / m;
    if (x > 0.0) x = x / (1.0 + x * k);
    p[c] = x;
  }
  vec3 v = point_colors(p);
  for (int c = 0; c < 3; ++c) {
    float x = v[c];
    if (x > 0.0) {
      float cl = min(x, 1.0);
      x = cl / (1.0 - cl * k);
    }
    v[c] = x * m;
  }
  return pro_to_rgb(v);
}

// The scene colour (linear ProPhoto) through the profile's HDR finish, HDR Contrast, the HDR
// curves and the colour stage in HDR to an HDR master pixel.
// A mask's Contrast in an HDR master: the mask Contrast curve on sRGB-encoded values below
// white, DNG RGBTone fashion; ends at or above white stay.
vec3 hdr_mask_contrast(vec3 q) {
  vec3 e = srgb_encode3(q);
  float lo = min3(e), hi = max(max3(e), 0.0);
  float ends[2] = float[2](lo, hi);
  [[dont_unroll]] for (int k = 0; k < 2; ++k) {
    if (ends[k] < 1.0) ends[k] = contrast_at(D[L_CONTRAST], P(P_LOCAL_PIVOT), ends[k]);
  }
  vec3 c = hi - lo > 1e-8 ? vec3(ends[0]) + vec3(ends[1] - ends[0]) * (e - vec3(lo)) / (hi - lo)
                          : vec3(ends[1]);
  return srgb_decode3(max(c, vec3(0.0)));
}

// A mask's Saturation and Hue in an HDR master: positive Saturation spreads the channels from
// their largest (ProPhoto), negative draws them to their middle, then the hue turns in Oklab.
vec3 hdr_mask_hue_saturation(vec3 rgb_in) {
  if (!(V_MASKS && masked)) return rgb_in;
  vec3 rgb = rgb_in;
  float s = D[L_SATURATION];
  if (s > 0.0) {
    vec3 p = rgb_to_pro(rgb);
    float hi = max3(p), lo = min3(p);
    if (hi > 0.0 && hi > lo) {
      float sigma = 1.0 - max(lo, 0.0) / hi;
      if (sigma > 1e-6) {
        float f = powf(sigma, 1.0 - 0.74 * powf(min(s, 1.0), 1.4)) / sigma;
        p = vec3(hi) - (vec3(hi) - p) * f;
      }
    }
    rgb = pro_to_rgb(p);
  } else if (s < 0.0) {
    vec3 p = max(rgb_to_pro(rgb), vec3(0.0));
    float c = (min3(p) + max3(p)) / 2.0;
    p = vec3(c) + (p - vec3(c)) * max(s + 1.0, 0.0);
    rgb = pro_to_rgb(p);
  }
  float h = D[L_HUE];
  if (set_value(h)) {
    vec3 lab = oklab_from_linear_srgb(max(rgb, vec3(0.0)));
    float theta = h * 0.0174532924;
    float c = cos(theta), sn = sin(theta);
    lab = vec3(lab.x, lab.y * c - lab.z * sn, lab.y * sn + lab.z * c);
    rgb = linear_srgb_from_oklab(lab);
  }
  return rgb;
}

vec3 hdr_finish(vec3 s) {
  vec3 q = rgb_to_pro(profile_finish_hdr(s));
  q = present(P(P_HDR_CONTRAST)) ? hdr_contrast_colour(q) : max(q, vec3(0.0));
  if (V_MASKS && masked && set_value(D[L_CONTRAST])) q = hdr_mask_contrast(q);
  if (P(P_HDR_CURVES) != 0.0) q = hdr_curves(q);
  bool mixer = present(P(P_MIXER));
  bool points = present(P(P_POINT));
  bool gray = present(P(P_GRAY_GRID));
  bool hue_saturation =
      V_MASKS && masked && (set_value(D[L_HUE]) || set_value(D[L_SATURATION]));
  if (!hue_saturation && !mixer && !points && !gray && !toning_present()) return q;
  vec3 rgb = pro_to_rgb(q);
  if (mixer) rgb = mixer_stage_hdr(rgb, s);
  if (points) rgb = point_colors_hdr(rgb);
  if (gray) {
    rgb = max(hdr_mask_hue_saturation(rgb), vec3(0.0));
    float g = max(rec709_luminance(color_mixer_apply(rgb, offset_at(P_GRAY_GRID))), 0.0);
    rgb = toning_hdr(vec3(g));
  } else {
    rgb = hdr_mask_hue_saturation(toning_hdr(rgb));
  }
  return max(rgb_to_pro(rgb), vec3(0.0));
}

// ---- the per-pixel stage

vec3 judged_copy = vec3(1.0);

vec3 process_pixel(uint i, vec3 sample_rgb) {
  // The camera colour with the masks (from `kept` when it is kept) and, where a mask's white
  // balance changes it, the one without them, whose luminance local tone reads: one call of
  // scene_color serves both (the program's functions are all inlined).
  bool from_kept = V_KEPT_READ || size.z == 1u;
  bool unmasked_wb = V_LOCAL && V_MASKS && masked && (set_value(D[L_TEMPERATURE]) || set_value(D[L_TINT]));
  vec3 colours[2] = vec3[2](vec3(0.0), vec3(0.0));
  [[dont_unroll]] for (int k = from_kept ? 1 : 0; k < (unmasked_wb ? 2 : 1); ++k) {
    colours[k] = scene_color(sample_rgb, k == 0 && masked);
  }
  vec3 c;
  if (from_kept) {
    c = vec3(kept[3u * i], kept[3u * i + 1u], kept[3u * i + 2u]);
  } else {
    c = colours[0];
    if (size.z == 2u) {
      kept[3u * i] = c.x;
      kept[3u * i + 1u] = c.y;
      kept[3u * i + 2u] = c.z;
    }
  }
  vec3 scene = exposure_stage(c, masked);
  // Local tone reads fine detail on the same pre-mask basis as its measured map: a mask's white
  // balance, exposure or colour is taken out of the luminance it reads.
  float clarity_luminance = prophoto_luminance(scene);
  if (V_LOCAL && V_MASKS && masked &&
      (unmasked_wb || set_value(D[L_EXPOSURE]) || set_value(D[L_COLOR]) ||
       set_value(D[L_COLOR + 1]) || set_value(D[L_COLOR + 2]))) {
    clarity_luminance = prophoto_luminance(exposure_stage(unmasked_wb ? colours[1] : c, false));
  }
  vec3 staged = scene_stage(scene, clarity_luminance);
  if (V_HDR) return hdr_finish(staged);
  vec3 rgb = profile_finish(staged);
  vec3 curved = reference_curves(rgb);
  vec3 colour = curved;
  if (V_COLOR) {
    colour = mixer_stage(colour);
    if (present(P(P_POINT))) colour = pro_to_rgb(point_colors(rgb_to_pro(colour)));
  }

  bool gray = V_COLOR && present(P(P_GRAY_GRID));
  bool adjusting = V_COLOR && P(P_ADJUST) != 0.0;
  bool hue_saturation =
      V_MASKS && masked && (set_value(D[L_HUE]) || set_value(D[L_SATURATION]));
  vec3 shown;
  if (gray) {
    vec3 lab = mask_hue_saturation(oklab_from_linear_srgb(colour));
    lab = adjust(lab);
    vec3 back = max(linear_srgb_from_oklab(lab), vec3(0.0));
    float g = clamp01(max(rec709_luminance(color_mixer_apply(back, offset_at(P_GRAY_GRID))), 0.0));
    if (toning_present()) {
      lab = oklab_from_linear_srgb(toning(vec3(g)));
      lab.x = clamp01(lab.x);
      shown = linear_srgb_from_oklab(lab);
    } else {
      shown = linear_srgb_from_oklab(vec3(cbrt(g), 0.0, 0.0));
    }
  } else {
    vec3 toned = toning(colour);
    bool inside = all(greaterThanEqual(toned, vec3(0.0001))) &&
                  all(lessThanEqual(toned, vec3(0.985)));
    shown = toned;
    if (hue_saturation || adjusting || !inside) {
      vec3 lab = mask_hue_saturation(oklab_from_linear_srgb(toned));
      if (adjusting) {
        lab = adjust(lab);
      } else {
        lab.x = clamp01(lab.x);
      }
      shown = linear_srgb_from_oklab(lab);
    }
  }
  if (V_JUDGED) judged_copy = encode_linear(shown, 2u);
  vec3 encoded = encode_linear(shown, V_OUTPUT_SPACE);
  if (V_COLOR && V_OUTPUT_SPACE == 0u && point_selection) {
    encoded = visualize(encoded, point_selection_weight);
  }
  return encoded;
}

void main() {
  uint i = (gl_WorkGroupID.y * size.y + gl_WorkGroupID.x) * 256u + gl_LocalInvocationIndex;
  if (i >= size.x) return;
  float x = positions[2u * i];
  vec3 v = vec3(1.0);
  judged_copy = vec3(1.0);
  point_selection = false;
  point_selection_weight = 0.0;
  if (x > OUTSIDE) {
    pixel_position = vec2(x, positions[2u * i + 1u]);
    mask_deltas(i);
    vec3 s = vec3(samples[3u * i], samples[3u * i + 1u], samples[3u * i + 2u]);
    v = process_pixel(i, s);
  }
  developed[3u * i] = v.x;
  developed[3u * i + 1u] = v.y;
  developed[3u * i + 2u] = v.z;
  if (V_JUDGED) {
    uint n = size.x;
    developed[3u * (n + i)] = judged_copy.x;
    developed[3u * (n + i) + 1u] = judged_copy.y;
    developed[3u * (n + i) + 2u] = judged_copy.z;
  }
}
