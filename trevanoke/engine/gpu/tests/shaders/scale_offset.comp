#version 450
// out[i] = in[i] * scale + offset for the first `count` values.
layout(local_size_x = 64) in;
layout(std140, set = 0, binding = 0) uniform Params {
  uint count;
  float scale;
  float offset;
} params;
layout(std430, set = 0, binding = 1) readonly buffer Source { float values[]; } source;
layout(std430, set = 0, binding = 2) buffer Target { float values[]; } target;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  target.values[i] = source.values[i] * params.scale + params.offset;
}
