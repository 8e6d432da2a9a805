// The source's colour with alpha 1: an alpha channel that carries data is
// never read as coverage. Each pixel takes the source texel under its centre
// (the same texel when the sizes match), read directly so that the result
// does not depend on the filter the host gave the source texture.
void main()
{
  ivec2 size = textureSize(image, 0);
  vec4 c = texelFetch(image, clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1), 0);
  FragColor = vec4(c.rgb, 1.0);
}
