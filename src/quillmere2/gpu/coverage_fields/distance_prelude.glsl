
float shape_at(ivec2 p)
{
  ivec2 size = textureSize(image, 0);
  if (p.x < 0 || p.y < 0 || p.x >= size.x || p.y >= size.y) {
    return 0.0;
  }
  return texelFetch(image, p, 0).r;
}

/* Euclidean length when precise; otherwise a chamfer metric that is exact
   along the axes, the diagonals and the 2:1 directions and at most 2.75 %
   long elsewhere. */
float fx_metric(vec2 d)
{
  if (precise_mode != 0) {
    return length(d);
  }
  float a = max(abs(d.x), abs(d.y));
  float b = min(abs(d.x), abs(d.y));
  if (a >= 2.0 * b) {
    return a + 0.23606797749978969 * b;
  }
  return 0.82185441512669465 * a + 0.59235914724640040 * b;
}
