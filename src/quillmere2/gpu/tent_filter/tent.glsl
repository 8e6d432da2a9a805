
/* Texel p with its axis coordinate replaced by j. */
ivec2 on_axis(ivec2 p, int j)
{
  return direction.x != 0 ? ivec2(j, p.y) : ivec2(p.x, j);
}

/* First channel of the source along the axis, zero outside it. */
float at(ivec2 p, int j, int size)
{
  if (j < 0 || j >= size) {
    return 0.0;
  }
  return texelFetch(image, on_axis(p, j), 0).r;
}

vec2 prefix_at(ivec2 p, int j)
{
  return texelFetch(prefix_tex, on_axis(p, j), 0).rg;
}

/* Sum over j from lo to hi of (a + b j) times the source, block by block
   from the prefix sums (at most five blocks for spans up to 511 texels). */
float span(ivec2 p, int lo, int hi, float a, float b, int size)
{
  lo = max(0, lo);
  hi = min(size - 1, hi);
  float sum = 0.0;
  for (int i = 0; i < 9 && lo <= hi; ++i) {
    int start = 128 * (lo / 128);
    int end = min(hi, start + 127);
    vec2 q = prefix_at(p, end);
    if (lo > start) {
      q -= prefix_at(p, lo - 1);
    }
    sum += (a + b * float(start)) * q.x + b * q.y;
    lo = end + 1;
  }
  return sum;
}

/* The tent of radius r and edge weight f: the box's inner taps against each
   other (a triangle), against the edge taps, and the edge taps against each
   other, normalised by 1 / w^2. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  bool across = direction.x != 0;
  int k = across ? p.x : p.y;
  int size = across ? textureSize(image, 0).x : textureSize(image, 0).y;
  int r = int(geometry.x);
  int n = 2 * r - 1;
  float f = geometry.y;
  float v = span(p, k - n + 1, k, float(n - k), 1.0, size) + span(p, k + 1, k + n - 1, float(n + k), -1.0, size);
  v += 2.0 * f * (span(p, k - 2 * r + 1, k - 1, 1.0, 0.0, size) + span(p, k + 1, k + 2 * r - 1, 1.0, 0.0, size));
  v += f * f * (at(p, k - 2 * r, size) + 2.0 * at(p, k, size) + at(p, k + 2 * r, size));
  FragColor = vec4(max(0.0, v * geometry.z));
}
