
/* One jump-flood step: keep the nearest of the seeds known here and at the
   eight neighbours `jump` texels away. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(field, 0);
  bool exact = precise_mode != 0;
  vec4 best = texelFetch(field, p, 0);
  float nearest = best.w > 0.0 ? fx_metric(vec2(p) - best.xy) + (exact ? 0.0 : best.z) : 1e20;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      ivec2 q = p + ivec2(x, y) * jump;
      if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) {
        continue;
      }
      vec4 candidate = texelFetch(field, q, 0);
      if (candidate.w == 0.0) {
        continue;
      }
      float d = fx_metric(vec2(p) - candidate.xy) + (exact ? 0.0 : candidate.z);
      bool tie = exact && abs(d - nearest) < 1e-6 &&
                 (candidate.x < best.x || (candidate.x == best.x && candidate.y > best.y));
      if (d < nearest || tie) {
        nearest = d;
        best = candidate;
      }
    }
  }
  FragColor = best;
}
