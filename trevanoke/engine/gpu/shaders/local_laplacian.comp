// The local Laplacian filter of the local tone map: the remapping about every reference level,
// the separable reductions of the Gaussian and remapped pyramids (all reference levels at once,
// one per slice of the third dispatch dimension) and the collapse of one level, which expands
// the coarser output and adds the detail of the two reference levels around each pixel. ENTRY
// selects the kernel: 0 remap, 1 down_h, 2 down_v, 3 collapse_level. `sym` picks the symmetric
// kernels, which differ from the classic ones for a side of 1 and for even sides.
#version 450

#ifndef ENTRY
#error ENTRY must name the kernel
#endif

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Buf0 { float buf0[]; };
layout(std430, set = 0, binding = 1) readonly buffer Buf1 { float buf1[]; };
layout(std430, set = 0, binding = 2) readonly buffer Buf2 { float buf2[]; };
layout(std430, set = 0, binding = 3) buffer Buf3 { float buf3[]; };
layout(std140, set = 0, binding = 4) uniform Params {
  uint src_w;
  uint src_h;
  uint dst_w;
  uint dst_h;
  uint src_off;
  uint dst_off;
  uint src_stride;
  uint dst_stride;
  uint aux_off;
  uint count;
  uint sym;
  uint pad0;
  float first;
  float step;
  float inv_step;
  float neg_half_inv_sigma2;
} u;

int mirror(int v, int n) {
  int m = abs(v);
  if (m >= n) m = 2 * n - 2 - m;
  return clamp(m, 0, n - 1);
}
int clamped(int v, int n) {
  return clamp(v, 0, n - 1);
}

// Where the taps of a one-dimensional reduction or expansion read, and how they combine.
const int kCopy = 0, kReduce5 = 1, kReduce4 = 2, kExpandEven = 3, kExpandOdd = 4, kLinearLeft = 5,
          kLinearRight = 6;
struct Taps {
  int kind;
  int at[5];
};

Taps reduce_taps(int i, int n) {
  Taps t;
  t.at = int[5](0, 0, 0, 0, 0);
  if (u.sym != 0u && n == 1) {
    t.kind = kCopy;
  } else if (u.sym != 0u && n % 2 == 0) {
    t.kind = kReduce4;
    t.at = int[5](2 * i, 2 * i + 1, clamped(2 * i - 1, n), clamped(2 * i + 2, n), 0);
  } else {
    t.kind = kReduce5;
    for (int k = 0; k < 5; ++k) t.at[k] = mirror(2 * i - 2 + k, n);
  }
  return t;
}

Taps expand_taps(int i, int n, int length) {
  Taps t;
  t.at = int[5](0, 0, 0, 0, 0);
  int s = i / 2;
  if (u.sym != 0u && length == n) {
    t.kind = kCopy;
    t.at[0] = i;
  } else if (u.sym != 0u && length == 2 * n) {
    if (i % 2 == 0) {
      t.kind = kLinearLeft;
      t.at[0] = clamped(s - 1, n);
      t.at[1] = s;
    } else {
      t.kind = kLinearRight;
      t.at[0] = s;
      t.at[1] = clamped(s + 1, n);
    }
  } else if (i % 2 == 0) {
    t.kind = kExpandEven;
    t.at = int[5](mirror(s, n), mirror(s - 1, n), mirror(s + 1, n), 0, 0);
  } else {
    t.kind = kExpandOdd;
    t.at = int[5](mirror(s, n), mirror(s + 1, n), 0, 0, 0);
  }
  return t;
}

float combine(int kind, float a, float b, float c, float d, float e) {
  precise float r;
  if (kind == kCopy) {
    r = a;
  } else if (kind == kReduce5) {
    r = (((0.0625 * a + 0.25 * b) + 0.375 * c) + 0.25 * d) + 0.0625 * e;
  } else if (kind == kReduce4) {
    r = (a + b) * 0.375 + (c + d) * 0.125;
  } else if (kind == kExpandEven) {
    r = (0.75 * a + 0.125 * b) + 0.125 * c;
  } else if (kind == kExpandOdd) {
    r = 0.5 * (a + b);
  } else if (kind == kLinearLeft) {
    r = 0.25 * a + 0.75 * b;
  } else {
    r = 0.75 * a + 0.25 * b;
  }
  return r;
}
int tap_count(int kind) {
  if (kind == kCopy) return 1;
  if (kind == kReduce5) return 5;
  if (kind == kReduce4) return 4;
  if (kind == kExpandEven) return 3;
  return 2;
}

#if ENTRY == 3
// Row `row` of a `w` × `h` level at `base` in buf1 (ref != 0) or buf2, expanded to column x of
// a `length`-wide level.
float expanded_row(bool ref, uint base, int w, int row, int x, int length) {
  Taps t = expand_taps(x, w, length);
  float v[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
  int n = tap_count(t.kind);
  for (int k = 0; k < n; ++k) {
    uint at = base + uint(row * w + t.at[k]);
    v[k] = ref ? buf1[at] : buf2[at];
  }
  return combine(t.kind, v[0], v[1], v[2], v[3], v[4]);
}
// The expansion at (x, y) of a src_w × src_h level at `base` to dst_w × dst_h.
float expanded(bool ref, uint base, int x, int y) {
  int w = int(u.src_w), h = int(u.src_h);
  Taps t = expand_taps(y, h, int(u.dst_h));
  float v[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
  int n = tap_count(t.kind);
  for (int k = 0; k < n; ++k) v[k] = expanded_row(ref, base, w, t.at[k], x, int(u.dst_w));
  return combine(t.kind, v[0], v[1], v[2], v[3], v[4]);
}
#endif

void main() {
  uint x = gl_GlobalInvocationID.x;
  uint y = gl_GlobalInvocationID.y;
  uint j = gl_GlobalInvocationID.z;

#if ENTRY == 0  // remap
  if (x >= u.dst_w || y >= u.dst_h || j >= u.count) return;
  uint i = y * u.dst_w + x;
  float v = buf0[i];
  precise float k = float(j) * u.step + u.first;
  precise float d = v - k;
  precise float d2 = d * d;
  precise float r = v;
  if (d2 < 81.0) r = v + (k - v) * exp(d2 * u.neg_half_inv_sigma2);
  buf3[j * u.dst_stride + i] = r;
#elif ENTRY == 1  // down_h
  if (x >= u.dst_w || y >= u.src_h || j >= u.count) return;
  Taps t = reduce_taps(int(x), int(u.src_w));
  uint row = j * u.src_stride + u.src_off + y * u.src_w;
  float v[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
  int n = tap_count(t.kind);
  for (int k = 0; k < n; ++k) v[k] = buf0[row + uint(t.at[k])];
  buf3[j * u.dst_stride + u.dst_off + y * u.dst_w + x] = combine(t.kind, v[0], v[1], v[2], v[3], v[4]);
#elif ENTRY == 2  // down_v
  if (x >= u.dst_w || y >= u.dst_h || j >= u.count) return;
  Taps t = reduce_taps(int(y), int(u.src_h));
  uint base = j * u.src_stride + u.src_off + x;
  float v[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
  int n = tap_count(t.kind);
  for (int k = 0; k < n; ++k) v[k] = buf0[base + uint(t.at[k]) * u.dst_w];
  buf3[j * u.dst_stride + u.dst_off + y * u.dst_w + x] = combine(t.kind, v[0], v[1], v[2], v[3], v[4]);
#elif ENTRY == 3  // collapse_level
  if (x >= u.dst_w || y >= u.dst_h) return;
  uint i = y * u.dst_w + x;
  float coarse = expanded(false, u.aux_off, int(x), int(y));
  float g = buf0[u.dst_off + i];
  float t = (g - u.first) * u.inv_step;
  int last = int(u.count) - 1;
  int j0 = clamp(int(floor(t)), 0, last);
  precise float detail = 0.0;
  for (int jj = j0; jj <= min(j0 + 1, last); ++jj) {
    precise float k = float(jj) * u.step + u.first;
    precise float w = 1.0 - abs(g - k) * u.inv_step;
    if (w > 0.0) {
      uint slice = uint(jj) * u.src_stride;
      precise float band = buf1[slice + u.dst_off + i] - expanded(true, slice + u.src_off, int(x), int(y));
      detail = w * band + detail;
    }
  }
  precise float o = coarse + detail;
  buf3[i] = o;
#else
#error unknown ENTRY
#endif
}
