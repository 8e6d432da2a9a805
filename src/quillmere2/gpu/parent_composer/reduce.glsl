
/* The box around the boxes of a 2 x 2 block of the level below. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 n = textureSize(image, 0);
  vec4 v = vec4(1e20, 1e20, -1e20, -1e20);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      ivec2 s = 2 * p + ivec2(x, y);
      if (s.x >= n.x || s.y >= n.y) {
        continue;
      }
      vec4 c = texelFetch(image, s, 0);
      v = vec4(min(v.xy, c.xy), max(v.zw, c.zw));
    }
  }
  FragColor = v;
}
