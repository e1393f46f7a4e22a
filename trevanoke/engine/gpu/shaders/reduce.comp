#version 450
// The box reduction of a presented frame for the navigator, thumbnails and the vectorscope: each
// output texel averages its source span, fetched in blocks of up to 2 x 2 texels with one
// bilinear sample at the block's centre (exact box weights), each weighted by its texel count.
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D reduced;
layout(set = 0, binding = 2) uniform sampler linear_sampler;

void main() {
  const ivec2 size = textureSize(sampler2D(source, linear_sampler), 0);
  const ivec2 out_size = imageSize(reduced);
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  const uint W = uint(size.x), H = uint(size.y), w = uint(out_size.x), h = uint(out_size.y);
  if (x >= w || y >= h) return;
  const uint x0 = x * W / w, x1 = max((x + 1u) * W / w, x0 + 1u);
  const uint y0 = y * H / h, y1 = max((y + 1u) * H / h, y0 + 1u);
  vec4 sum = vec4(0.0);
  for (uint sy = y0; sy < y1; sy += 2u) {
    const uint dy = min(2u, y1 - sy);
    for (uint sx = x0; sx < x1; sx += 2u) {
      const uint dx = min(2u, x1 - sx);
      const vec2 centre = vec2((float(sx) + float(dx) * 0.5) / float(W),
                               (float(sy) + float(dy) * 0.5) / float(H));
      sum += textureLod(sampler2D(source, linear_sampler), centre, 0.0) * float(dx * dy);
    }
  }
  imageStore(reduced, ivec2(int(x), int(y)), sum / float((x1 - x0) * (y1 - y0)));
}
