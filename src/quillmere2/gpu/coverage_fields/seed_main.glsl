
/* Field texel (x, y, cost, valid) of each seed: the covered pixels, or for
   inside maps the uncovered ones (and, softer, partly covered pixels that are
   clearly below their brightest neighbour, costed by their relative
   coverage). */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  float a = shape_at(p);
  float cost = 1.0 - min(a, 1.0);
  bool seed = a > 0.5 / 255.0;
  if (inside != 0) {
    seed = a <= 0.5 / 255.0;
    cost = 0.0;
    if (precise_mode == 0 && !seed) {
      float m = a;
      for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
          m = max(m, shape_at(p + ivec2(x, y)));
        }
      }
      cost = min(1.0, a / max(m, 1e-8));
      seed = cost < 1.0 - 0.5 / 255.0;
    }
  }
  FragColor = seed ? vec4(vec2(p), cost, 1.0) : vec4(0.0);
}
