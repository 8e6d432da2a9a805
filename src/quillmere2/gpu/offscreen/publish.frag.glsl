// Premultiplied texel i of the source, its index clamped to the edge.
vec4 premultiplied(ivec2 i, ivec2 size)
{
  vec4 c = texelFetch(source, clamp(i, ivec2(0), size - 1), 0);
  return vec4(c.rgb * c.a, c.a);
}

// At the source's own size each target pixel takes its texel as it is. A
// target of another size (a stretched or reduced preview) is interpolated
// bilinearly between the four nearest texels, premultiplied and clamped to
// the edge. Texels are read directly either way, so that the result does
// not depend on the filter the host gave the source texture.
void main()
{
  ivec2 size = textureSize(source, 0);
  if (size == target_size) {
    result = premultiplied(ivec2(floor(uv * vec2(size))), size);
    return;
  }
  vec2 at = uv * vec2(size) - 0.5;
  vec2 low = floor(at);
  vec2 f = at - low;
  ivec2 i = ivec2(low);
  vec4 bottom = mix(premultiplied(i, size), premultiplied(i + ivec2(1, 0), size), f.x);
  vec4 top = mix(premultiplied(i + ivec2(0, 1), size), premultiplied(i + ivec2(1, 1), size), f.x);
  result = mix(bottom, top, f.y);
}
