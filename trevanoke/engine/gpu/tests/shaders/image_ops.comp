#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Image kernels of the device layer's test, one per ENTRY:
// 0: writes texel (x, y) of a 2D storage image as (x/255, y/255, 0.5, 1);
// 1: samples a 3D texture through a sampler at the positions of `points` into `samples`;
// 2: copies a sampled 2D texture texel by texel into a 2D rgba16f storage image.
layout(local_size_x = 16, local_size_y = 16) in;
layout(std140, set = 0, binding = 0) uniform Params {
  uint width;
  uint height;
  uint count;
} params;

#if ENTRY == 0
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D written;
void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= params.width || id.y >= params.height) return;
  imageStore(written, ivec2(id), vec4(float(id.x) / 255.0, float(id.y) / 255.0, 0.5, 1.0));
}
#elif ENTRY == 1
layout(set = 0, binding = 1) uniform texture3D lattice;
layout(set = 0, binding = 2) uniform sampler lattice_sampler;
layout(std430, set = 0, binding = 3) readonly buffer Points { vec4 points[]; };
layout(std430, set = 0, binding = 4) buffer Samples { vec4 samples[]; };
void main() {
  uint i = gl_GlobalInvocationID.y * params.width + gl_GlobalInvocationID.x;
  if (gl_GlobalInvocationID.x >= params.width || i >= params.count) return;
  samples[i] = textureLod(sampler3D(lattice, lattice_sampler), points[i].xyz, 0.0);
}
#else
layout(set = 0, binding = 1) uniform texture2D source;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D target;
void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= params.width || id.y >= params.height) return;
  imageStore(target, ivec2(id), texelFetch(source, ivec2(id), 0));
}
#endif
