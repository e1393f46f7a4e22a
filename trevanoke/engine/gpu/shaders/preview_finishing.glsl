// The packed-RGB preview finisher's bindings, shared by its four entry points: 16 x 16
// invocations, one a pixel. Sums are `precise` so that they add in the CPU finisher's order
// without fused multiply-adds.
layout(local_size_x = 16, local_size_y = 16) in;

layout(std430, set = 0, binding = 0) buffer Source { float source[]; };
layout(std430, set = 0, binding = 1) buffer Scratch { float scratch[]; };
layout(std430, set = 0, binding = 2) buffer Output { float resized[]; };
layout(std430, set = 0, binding = 3) readonly buffer Weights { float weights[]; };
layout(std140, set = 0, binding = 4) uniform Params {
  uint width;
  uint height;
  uint out_width;
  uint out_height;
  uint radius;
  uint x_stride;
  uint y_stride;
  uint y_offset;
  float amount;
  float threshold;
  float halo;
  float dark;
} p;

// Rec. 709 luminance of source pixel i.
float luminance(uint i) {
  precise float l = 0.2126 * source[3u * i] + 0.7152 * source[3u * i + 1u] +
                    0.0722 * source[3u * i + 2u];
  return l;
}
