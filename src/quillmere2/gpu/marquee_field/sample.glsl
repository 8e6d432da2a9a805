
// The red value of texel p of `a`; 0 for a texel beyond the mask.
float sample_at(ivec2 p)
{
  ivec2 size = textureSize(a, 0);
  if (p.x < 0 || p.y < 0 || p.x >= size.x || p.y >= size.y) {
    return 0.0;
  }
  return texelFetch(a, p, 0).r;
}
