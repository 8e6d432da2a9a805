
/* Distance to the edge of the seeds' coverage, turned into a grown shape, a
   linear falloff or a stroke band. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(image, 0);
  float a = shape_at(p);
  bool covered = a > 0.5 / 255.0;
  vec4 seed = texelFetch(field, p, 0);
  float d = seed.w > 0.0 ? fx_metric(vec2(p) - seed.xy) + seed.z - 0.5 : 1e6;
  if (boundary != 0) {
    int border = min(min(p.x + 1, size.x - p.x), min(p.y + 1, size.y - p.y));
    d = min(d, float(border) - 0.5);
  }
  if ((inside != 0 && !covered) || (inside == 0 && covered)) {
    d = -0.5;
  }
  float grow = geometry.x;
  float soft = geometry.y;
  float v;
  if (precise_mode != 0) {
    v = clamp(1.0 - max(0.0, d - grow) / max(soft, 0.001), 0.0, 1.0);
  } else {
    v = d < 0.0 ? min(1.0, a + grow) : max(a, clamp(grow + 0.5 - d, 0.0, 1.0));
  }
  if (stroke != 0) {
    float band = clamp(grow + 0.5 - d, 0.0, 1.0);
    if (inside != 0) {
      v = covered ? band : 0.0;
    } else {
      v = covered ? 1.0 : band;
    }
  }
  FragColor = vec4(complement != 0 ? 1.0 - v : v);
}
