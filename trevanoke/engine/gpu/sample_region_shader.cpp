// The region-sampling shader: the GLSL port of the CPU region sampling (geometry/region_sampling
// and the geometry's `source`), function by function and in the CPU's float order. It follows
// the constants of the sampling header (sample_region_constants) and is compiled at run time.
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "trevanoke/engine/geometry/sampling_header.h"

namespace trevanoke::engine {

// Writes the offsets of the sampling header as GLSL constants, so that the shader text names its
// parameters instead of repeating their indices. An entry moved in sampling::HEADER therefore
// moves in the shader too. The result has no version directive, because
// build_sample_region_pipeline puts that in front. The fixed indices that sample_in_scopes writes
// (0, 1, 51, 56 and 57) do not come from this table and have to be kept in step by hand.
std::string sample_region_constants() {
  std::string out;
  // The names must be the ones the shader text uses behind the S_ prefix. A renamed or removed
  // entry still builds as C++ and shows up only when the shader is compiled at run time, as an
  // undeclared identifier. Just the first index of an entry is emitted; the shader reaches its
  // further values by adding to it, as in S_CROP + 2u, so the order of values within an entry is
  // fixed by the shader text as well.
  for (const sampling::Range& r : sampling::HEADER) {
    // An entry named ZOOM that began at index 7 would give the line "const uint S_ZOOM = 7u;".
    // Some entries hold not a value but the offset of a table later in the same parameter buffer.
    // For the lens tables and the gain map a negative offset means that the table is absent, and
    // the shader then applies a factor of 1 in its place.
    out += fmt::format("const uint S_{} = {}u;\n", r.name, r.first);
  }
  // Bounds the binary search in the shader's `radial`. Each round leaves at most half of the
  // remaining knots, so R rounds settle a table of up to 2^R - 1 knots: 10 knots shrink to 5, 2, 1
  // and 0 in four rounds. With too few rounds for a table the search would stop early and
  // interpolate in the wrong interval. Surplus rounds cost nothing, as the loop also ends when no
  // knots remain. Radii below the first knot take the first value, and radii at or beyond the last
  // knot take the last.
  out += fmt::format("const uint RADIAL_STEPS = {}u;\n", sampling::kRadialSteps);
  return out;
}

// A const at namespace scope has internal linkage by default, so this declaration is what lets
// resident_photo.cpp link to the text. In the text, negated tests such as !(w > 1e-6) are
// deliberate in form: a NaN fails each comparison, so the negation sends it to the fallback value,
// where w <= 1e-6 would let it through. `precise` keeps the compiler from regrouping or fusing the
// marked arithmetic, which would change the last bits of the result. Simplifying either alters the
// output.
extern const std::string_view kSampleRegionShader;
// Each invocation handles one pixel. With gx = 1000, group (2, 1) and local index 5 give (1 * 1000
// + 2) * 256 + 5 = 256,517, which in a region 4000 wide is column 517 of row 64. `source` maps the
// pixel centre to a photo position, undoing crop, rotation, flips and quarter turns, then applying
// the homography and manual distortion. Pixels outside the inset area, or on a mask cell below
// 128, become white with the OUTSIDE position. The mask is tested at the green channel's
// lens-corrected position, which is also the position stored.
const std::string_view kSampleRegionShader = R"glsl(
layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 10) readonly buffer Photo { float photo[]; };
layout(std430, set = 0, binding = 11) readonly buffer Coverage { uint coverage[]; };
layout(std430, set = 0, binding = 12) readonly buffer Params { float sp[]; };
layout(std430, set = 0, binding = 14) buffer Samples { float samples[]; };
layout(std430, set = 0, binding = 15) buffer Positions { float positions[]; };

const float OUTSIDE = -3e38;
float infinity() { return uintBitsToFloat(0x7f800000u); }

float photo_w() { return sp[S_WIDTH]; }
float photo_h() { return sp[S_HEIGHT]; }

// The photo pixel (x, y) of the bound buffer, which may hold rows from PHOTO_Y0 on.
vec3 pixel(uint x, uint y) {
  const uint width = uint(sp[S_WIDTH]);
  const uint p = y * width + x;
  const uint base = uint(sp[S_PHOTO_Y0]) * width;
  const uint last = uint(photo.length()) / 3u - 1u;
  const uint at = p < base ? 0u : min(p - base, last);
  return vec3(photo[3u * at], photo[3u * at + 1u], photo[3u * at + 2u]);
}

vec3 pixel_clamped(int x, int y) {
  const int w = int(sp[S_WIDTH]), h = int(sp[S_HEIGHT]);
  return pixel(uint(clamp(x, 0, w - 1)), uint(clamp(y, 0, h - 1)));
}

bool inside(int x, int y) {
  return x >= 0 && y >= 0 && x < int(sp[S_WIDTH]) && y < int(sp[S_HEIGHT]);
}

// Bilinear, clamped to the photo's edges (`sample_photo`).
vec3 sample_photo(float x, float y) {
  const uint w = uint(sp[S_WIDTH]), h = uint(sp[S_HEIGHT]);
  const float xc = clamp(x, 0.0, photo_w() - 1.0);
  const float yc = clamp(y, 0.0, photo_h() - 1.0);
  const uint ix = uint(xc), iy = uint(yc);
  const float fx = xc - float(ix), fy = yc - float(iy);
  const uint x1 = min(ix + 1u, w - 1u), y1 = min(iy + 1u, h - 1u);
  const vec3 a = pixel(ix, iy), b = pixel(x1, iy), c = pixel(ix, y1), d = pixel(x1, y1);
  precise vec3 out_value = (d * fx + c * (1.0 - fx)) * fy + (b * fx + a * (1.0 - fx)) * (1.0 - fy);
  return out_value;
}

vec3 footprint_sample(float x, float y) {
  const float s = sp[S_SPREAD];
  if (s == 0.0) return sample_photo(x, y);
  const vec3 a = sample_photo(x - s, y - s), b = sample_photo(x + s, y - s);
  const vec3 c = sample_photo(x - s, y + s), d = sample_photo(x + s, y + s);
  precise vec3 out_value = 0.25 * (((a + b) + c) + d);
  return out_value;
}

// The value of the radial table at header entry `entry` (offset, knot count); 1 without knots.
float radial(uint entry, float r) {
  const uint a = uint(sp[entry]);
  const uint k = uint(sp[entry + 1u]);
  if (k == 0u) return 1.0;
  uint i = 0u;
  uint m = k;
  for (uint step = 0u; step < RADIAL_STEPS && m > 0u; ++step) {
    const uint h = m / 2u;
    if (sp[a + i + h] <= r) {
      i = i + h + 1u;
      m = m - h - 1u;
    } else {
      m = h;
    }
  }
  if (i == 0u) return sp[a + k];
  if (i == k) return sp[a + k + k - 1u];
  const float r_lo = sp[a + i - 1u], r_hi = sp[a + i];
  const float v_lo = sp[a + k + i - 1u], v_hi = sp[a + k + i];
  precise float value = (v_hi - v_lo) * ((r - r_lo) / (r_hi - r_lo)) + v_lo;
  return value;
}

bool present(uint entry) { return sp[entry] >= 0.0; }

float powf_guarded(float x, float y) {
  if (x <= 0.0) return y == 0.0 ? 1.0 : 0.0;
  return pow(x, y);
}

// The red, green and blue radial scales at radius r (`lens_channel_scales`).
vec3 lens_scales(float r) {
  float g = 1.0;
  if (present(S_DISTORTION)) g = sp[S_AMOUNT] * (radial(S_DISTORTION, r) - 1.0) + 1.0;
  if (!present(S_RED)) return vec3(g);
  const float rc = sp[S_LENS] > 1.5 ? r * g : r;
  return vec3(radial(S_RED, rc) * g, g, radial(S_BLUE, rc) * g);
}

// Output position (u, v) to photo pixel position (`Geometry::source`).
vec2 source(float u, float v) {
  const float x = sp[S_CROP] + u * (sp[S_CROP + 2u] - sp[S_CROP]);
  const float y = sp[S_CROP + 1u] + v * (sp[S_CROP + 3u] - sp[S_CROP + 1u]);
  const float ow = sp[S_ORIENTED], oh = sp[S_ORIENTED + 1u], zoom = sp[S_ZOOM];
  const float big_x = (x - 0.5) * ow / zoom;
  const float big_y = (y - 0.5) * oh / zoom;
  const float s = sp[S_SIN], c = sp[S_COS];
  vec2 n = vec2((c * big_x + s * big_y) / ow + 0.5, (-s * big_x + c * big_y) / oh + 0.5);
  if (sp[S_FLIP] != 0.0) n.x = 1.0 - n.x;
  if (sp[S_FLIP + 1u] != 0.0) n.y = 1.0 - n.y;
  vec2 o = n;
  const uint turns = uint(sp[S_TURNS]) & 3u;
  if (turns == 1u) {
    o = vec2(n.y, 1.0 - n.x);
  } else if (turns == 2u) {
    o = vec2(1.0 - n.x, 1.0 - n.y);
  } else if (turns == 3u) {
    o = vec2(1.0 - n.y, n.x);
  }
  if (sp[S_TRANSFORM] != 0.0) {
    const uint h = S_HOMOGRAPHY;
    float w = sp[h + 6u] * o.x + sp[h + 7u] * o.y + sp[h + 8u];
    if (!(w > 1e-6)) w = 1e-6;
    o = vec2((sp[h] * o.x + sp[h + 1u] * o.y + sp[h + 2u]) / w,
             (sp[h + 3u] * o.x + sp[h + 4u] * o.y + sp[h + 5u]) / w);
  }
  const float k = sp[S_MANUAL];
  if (k != 0.0) {
    const float dx = (o.x - 0.5) * 2.0 * sp[S_MANUAL + 1u];
    const float dy = (o.y - 0.5) * 2.0 * sp[S_MANUAL + 2u];
    const float rho = sqrt(dx * dx + dy * dy);
    float g = 1.0 + k;
    if (!(rho <= 1e-6)) {
      float r = rho;
      float extra = 0.0;
      if (k > 0.0) {
        const float t = sqrt((1.0 + k) / (3.0 * k));
        if (rho > t) {
          r = t;
          extra = rho - t;
        }
      }
      g = (r * (1.0 + k * (1.0 - r * r)) + extra) / rho;
    }
    o = vec2(0.5 + (o.x - 0.5) * g, 0.5 + (o.y - 0.5) * g);
  }
  return vec2((sp[S_INSET] + o.x * sp[S_INSET + 2u]) * photo_w() - 0.5,
              (sp[S_INSET + 1u] + o.y * sp[S_INSET + 3u]) * photo_h() - 0.5);
}

// The transparency mask marks the photo position empty (`CameraImage::empty_at`).
bool empty_at(vec2 pos) {
  const uint cw = uint(sp[S_COVERAGE]), ch = uint(sp[S_COVERAGE + 1u]);
  if (cw == 0u || ch == 0u) return false;
  float fx = floor((pos.x + 0.5) / max(photo_w(), 1.0) * float(cw));
  float fy = floor((pos.y + 0.5) / max(photo_h(), 1.0) * float(ch));
  if (!(fx >= 0.0)) fx = 0.0;
  if (!(fy >= 0.0)) fy = 0.0;
  const uint cx = min(uint(min(fx, 4294967040.0)), cw - 1u);
  const uint cy = min(uint(min(fy, 4294967040.0)), ch - 1u);
  const uint j = cy * cw + cx;
  if (j / 4u >= uint(coverage.length())) return false;
  const uint cell = (coverage[j / 4u] >> (8u * (j % 4u))) & 255u;
  return cell < 128u;
}

// The gain map's three gains at a photo position, no exponent (`GainField::gain`).
vec3 gain_map_value(vec2 pos) {
  const uint g = uint(sp[S_GAIN_MAP]);
  const float v = (pos.y + 0.5) / sp[g + 7u];
  const float h = (pos.x + 0.5) / sp[g + 6u];
  if (!(sp[g + 9u] <= v && v < sp[g + 11u] && sp[g + 10u] <= h && h < sp[g + 12u])) {
    return vec3(1.0);
  }
  const uint rows = uint(sp[g]), cols = uint(sp[g + 1u]);
  if (rows == 0u || cols == 0u) return vec3(1.0);
  float fv = (v - sp[g + 2u]) / sp[g + 4u];
  if (!(fv >= 0.0)) fv = 0.0;
  if (fv > float(rows - 1u)) fv = float(rows - 1u);
  float fh = (h - sp[g + 3u]) / sp[g + 5u];
  if (!(fh >= 0.0)) fh = 0.0;
  if (fh > float(cols - 1u)) fh = float(cols - 1u);
  const uint r0 = rows < 2u ? 0u : min(uint(floor(fv)), rows - 2u);
  const uint c0 = cols < 2u ? 0u : min(uint(floor(fh)), cols - 2u);
  const uint r1 = min(r0 + 1u, rows - 1u), c1 = min(c0 + 1u, cols - 1u);
  const float tv = fv - float(r0), th = fh - float(c0);
  vec3 out_value;
  for (uint c = 0u; c < 3u; ++c) {
    const float g00 = sp[g + 14u + (r0 * cols + c0) * 3u + c];
    const float g01 = sp[g + 14u + (r0 * cols + c1) * 3u + c];
    const float g10 = sp[g + 14u + (r1 * cols + c0) * 3u + c];
    const float g11 = sp[g + 14u + (r1 * cols + c1) * 3u + c];
    precise float a = g00 + (g01 - g00) * th;
    precise float b = g10 + (g11 - g10) * th;
    precise float value = a + (b - a) * tv;
    out_value[c] = value;
  }
  return out_value;
}

float gain_powered(float v) {
  const float b = max(v, 0.0);
  const float e = sp[uint(sp[S_GAIN_MAP]) + 8u];
  return e == 0.0 ? 1.0 : powf_guarded(b, e);
}

// ---- the X-Trans stripe guard of the lateral-colour correction

float stripe_luma(vec3 c) { return 0.25 * c.x + 0.5 * c.y + 0.25 * c.z; }
vec2 stripe_chroma(vec3 c) {
  const float l = max(stripe_luma(c), 1e-8);
  return vec2((c.x - c.y) / l, (c.z - c.y) / l);
}
float norm2(vec2 a) { return a.x * a.x + a.y * a.y; }

float line_value(int x, int y) {
  return sqrt(max(stripe_luma(pixel_clamped(x, y)), 0.0));
}

float variance7(float v[7]) {
  float mean = 0.0;
  for (int i = 0; i < 7; ++i) mean += v[i];
  mean /= 7.0;
  float s = 0.0;
  for (int i = 0; i < 7; ++i) s += (v[i] - mean) * (v[i] - mean);
  return s / 7.0;
}

// The coherence of one window: the centre line and four lines across it at `across`.
float window_coherence(float centre[7], int x, int y, int dx, int dy, ivec4 across) {
  float lines[5][7];
  lines[0] = centre;
  for (int i = 0; i < 4; ++i) {
    for (int k = -3; k <= 3; ++k) {
      lines[i + 1][k + 3] = line_value(x + k * dx + across[i] * dy, y + k * dy + across[i] * dx);
    }
  }
  float average[7];
  for (int k = 0; k < 7; ++k) {
    float sum = 0.0;
    for (int l = 0; l < 5; ++l) sum += lines[l][k];
    average[k] = sum / 5.0;
  }
  float total = 0.0;
  for (int l = 0; l < 5; ++l) total += variance7(lines[l]);
  return variance7(average) / max(total / 5.0, 1e-8);
}

// Periodic evidence along (dx, dy): the evidence and whether the line is of uniform colour.
vec2 stripe_periodic(float xf, float yf, int dx, int dy) {
  const int x = int(roundEven(xf)), y = int(roundEven(yf));
  float values[7];
  vec2 cmin = vec2(infinity()), cmax = vec2(-infinity());
  float vmin = infinity(), vmax = -infinity();
  for (int k = -3; k <= 3; ++k) {
    const vec3 c = pixel_clamped(x + k * dx, y + k * dy);
    const float val = sqrt(max(stripe_luma(c), 0.0));
    values[k + 3] = val;
    const vec2 ch = stripe_chroma(c);
    for (int i = 0; i < 2; ++i) {
      if (isnan(ch[i])) continue;
      cmin[i] = min(cmin[i], ch[i]);
      cmax[i] = max(cmax[i], ch[i]);
    }
    vmin = min(vmin, val);
    vmax = max(vmax, val);
  }
  const float spread2 = norm2(cmax - cmin);
  const float colour = clamp((0.0025 - spread2) / 0.0021, 0.0, 1.0);
  if (colour == 0.0) return vec2(0.0, 0.0);
  int turns = 0, last_sign = 0;
  const float threshold = 0.05 * (vmax - vmin);
  for (int i = 0; i < 6; ++i) {
    const float d = values[i + 1] - values[i];
    if (!(abs(d) > threshold)) continue;
    const int sign_of = d > 0.0 ? 1 : -1;
    if (last_sign != 0 && sign_of != last_sign) ++turns;
    last_sign = sign_of;
  }
  if (turns < 2) return vec2(0.0, colour == 1.0 ? 1.0 : 0.0);
  float coherence = window_coherence(values, x, y, dx, dy, ivec4(-6, -3, 3, 6));
  if (coherence < 0.7 && inside(x + 12 * dy, y + 12 * dx)) {
    coherence = max(coherence, window_coherence(values, x, y, dx, dy, ivec4(3, 6, 9, 12)));
  }
  if (coherence < 0.7 && inside(x - 12 * dy, y - 12 * dx)) {
    coherence = max(coherence, window_coherence(values, x, y, dx, dy, ivec4(-3, -6, -9, -12)));
  }
  return vec2(colour * clamp((coherence - 0.55) / 0.15, 0.0, 1.0), 0.0);
}

vec3 stripe_ca_sample(vec2 g, vec3 rs, vec3 gs, vec3 bs) {
  const vec3 pv = vec3(rs.x, gs.y, bs.z);
  const vec2 base = stripe_chroma(gs);
  const float introduced = norm2(stripe_chroma(pv) - base);
  const float variation =
      max(norm2(stripe_chroma(rs) - base), norm2(stripe_chroma(bs) - base));
  if (introduced < 1e-8 || variation >= 0.16 * introduced) return pv;
  float weight = 0.0;
  for (int a = 0; a < 2; ++a) {
    const int ax = a == 0 ? 1 : 0, ay = a == 0 ? 0 : 1;
    const vec2 e = stripe_periodic(g.x, g.y, ax, ay);
    float evidence = e.x;
    if (e.y > 0.5 && variation < 1e-6) {
      for (int s = 0; s < 2; ++s) {
        const int side = s == 0 ? -3 : 3;
        const float nx = g.x + float(side * ay);
        const float ny = g.y + float(side * ax);
        const int rx = int(roundEven(nx)), ry = int(roundEven(ny));
        if (!inside(rx, ry)) continue;
        const vec2 c = stripe_chroma(pixel_clamped(rx, ry));
        const float matching = clamp(1.0 - norm2(c - base) / 0.000004, 0.0, 1.0);
        if (matching > 0.0) {
          evidence = max(evidence, matching * stripe_periodic(nx, ny, ax, ay).x);
        }
        if (evidence >= 1.0) break;
      }
    }
    weight = max(weight, evidence);
    if (weight >= 1.0) break;
  }
  const float keep =
      weight * clamp(1.0 - (sqrt(variation / introduced) - 0.1) / 0.3, 0.0, 1.0);
  const float gain = stripe_luma(pv) / max(stripe_luma(gs), 1e-8);
  return pv + keep * (gs * gain - pv);
}

// The lens-corrected sample at source position (x, y) (`pipeline::LensWarp::sample`).
vec3 warp_sample(vec2 at) {
  const float cx = sp[S_CENTER], cy = sp[S_CENTER + 1u];
  const float dx = (at.x + 0.5 - cx) * sp[S_FILL];
  const float dy = (at.y + 0.5 - cy) * sp[S_FILL];
  const float r = sqrt(dx * dx + dy * dy) / sp[S_HALF];
  const vec3 s = lens_scales(r);
  const vec2 gpos = vec2(cx + dx * s.y - 0.5, cy + dy * s.y - 0.5);
  const vec2 rpos = vec2(cx + dx * s.x - 0.5, cy + dy * s.x - 0.5);
  const vec2 bpos = vec2(cx + dx * s.z - 0.5, cy + dy * s.z - 0.5);
  vec3 p;
  if (s.x == s.y && s.z == s.y) {
    p = footprint_sample(gpos.x, gpos.y);
  } else {
    const vec3 rs = footprint_sample(rpos.x, rpos.y);
    const vec3 gs = footprint_sample(gpos.x, gpos.y);
    const vec3 bs = footprint_sample(bpos.x, bpos.y);
    p = sp[S_XTRANS] > 0.5 ? stripe_ca_sample(gpos, rs, gs, bs) : vec3(rs.x, gs.y, bs.z);
  }
  float vig = 1.0;
  if (present(S_VIGNETTING)) {
    const float ex = gpos.x + 0.5 - cx, ey = gpos.y + 0.5 - cy;
    vig = powf_guarded(radial(S_VIGNETTING, sqrt(ex * ex + ey * ey) / sp[S_HALF]),
                       sp[S_VIGNETTING_AMOUNT]);
  }
  vec3 gains = vec3(1.0);
  if (sp[S_GAIN_MAP] >= 0.0) {
    if (sp[uint(sp[S_GAIN_MAP]) + 13u] > 0.5) {
      const vec3 g = gain_map_value(vec2(cx + dx - 0.5, cy + dy - 0.5));
      gains = vec3(gain_powered(g.x), gain_powered(g.y), gain_powered(g.z));
    } else {
      gains = vec3(gain_powered(gain_map_value(rpos).x), gain_powered(gain_map_value(gpos).y),
                   gain_powered(gain_map_value(bpos).z));
    }
  }
  precise vec3 out_value = p * vig * gains;
  return out_value;
}

void main() {
  const uint width = uint(sp[S_REGION + 2u]), height = uint(sp[S_REGION + 3u]);
  const uint i = (gl_WorkGroupID.y * uint(sp[S_COUNT]) + gl_WorkGroupID.x) * 256u +
                 gl_LocalInvocationIndex;
  if (i >= width * height) return;
  const float x = float(uint(sp[S_REGION]) + i % width);
  const float y = float(uint(sp[S_REGION + 1u]) + i / width);
  const vec2 at = source((x + 0.5) / sp[S_OUT], (y + 0.5) / sp[S_OUT + 1u]);
  const float w = photo_w(), h = photo_h();
  bool outside = false;
  if (sp[S_TRANSFORM] != 0.0 || sp[S_MANUAL] != 0.0) {
    const float x0 = sp[S_INSET] * w - 0.5, y0 = sp[S_INSET + 1u] * h - 0.5;
    const float x1 = (sp[S_INSET] + sp[S_INSET + 2u]) * w - 0.5;
    const float y1 = (sp[S_INSET + 1u] + sp[S_INSET + 3u]) * h - 0.5;
    outside = at.x < x0 || at.y < y0 || at.x > x1 || at.y > y1;
  }
  vec3 colour = vec3(1.0);
  vec2 position = vec2(OUTSIDE);
  if (!outside) {
    if (sp[S_LENS] != 0.0) {
      const float cx = sp[S_CENTER], cy = sp[S_CENTER + 1u];
      const float dx = (at.x + 0.5 - cx) * sp[S_FILL];
      const float dy = (at.y + 0.5 - cy) * sp[S_FILL];
      const float g = lens_scales(sqrt(dx * dx + dy * dy) / sp[S_HALF]).y;
      position = vec2(cx + dx * g - 0.5, cy + dy * g - 0.5);
      colour = warp_sample(at);
    } else {
      position = at;
      colour = footprint_sample(at.x, at.y);
    }
    if (empty_at(position)) {
      colour = vec3(1.0);
      position = vec2(OUTSIDE);
    }
  }
  samples[3u * i] = colour.x;
  samples[3u * i + 1u] = colour.y;
  samples[3u * i + 2u] = colour.z;
  positions[2u * i] = position.x;
  positions[2u * i + 1u] = position.y;
}
)glsl";

}  // namespace trevanoke::engine
