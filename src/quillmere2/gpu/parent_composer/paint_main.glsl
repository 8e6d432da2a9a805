
/* The gradient table at t: the two neighbouring entries, fetched exactly and
   blended linearly. */
vec4 gradient_at(float t)
{
  float x = clamp(t, 0.0, 1.0) * 4095.0;
  int i = clamp(int(floor(x)), 0, 4095);
  vec4 lo = texelFetch(paint_tex, ivec2(i, 0), 0);
  vec4 hi = texelFetch(paint_tex, ivec2(min(i + 1, 4095), 0), 0);
  return mix(lo, hi, fract(x));
}

/* The gradient parameter at q, a point in top-down pixel coordinates, over
   the layer's alpha box (widened by the margin) or the whole image. */
float gradient_t(vec2 q)
{
  vec2 origin = vec2(0.0);
  vec2 size = vec2(textureSize(alpha_tex, 0));
  if (geometry1.w != 0.0) {
    vec4 box = texelFetch(bounds_tex, ivec2(0, 0), 0);
    float m = effect_params.z;
    origin = box.xy - m;
    size = max(box.zw + m - origin, vec2(1.0));
  }
  float c = geometry0.x;
  float s = geometry0.y;
  float sc = max(0.001, geometry0.z);
  int style = int(geometry1.z);
  vec2 centre = origin + size * 0.5 + geometry1.xy * size;
  float chord = max(1.0, min(size.x / max(abs(c), 1e-6), size.y / max(abs(s), 1e-6))) * sc;
  float len = sc * sqrt((size.x * c) * (size.x * c) + (size.y * s) * (size.y * s));

  /* Linear and reflected axes snap to whole pixels. */
  if (style == 0 || style == 3) {
    vec2 delta = vec2(c, -s) * chord * 0.5;
    vec2 end = floor(centre + delta + 1e-4);
    vec2 start = style == 3 ? centre : floor(centre - delta + 1e-4);
    vec2 v = end - start;
    float span = length(v);
    if (span >= 0.5) {
      c = v.x / span;
      s = -v.y / span;
      chord = style == 3 ? 2.0 * span : span;
      if (style == 0) {
        centre = (start + end) * 0.5;
      }
    }
  }

  vec2 d = q - centre;
  float along = d.x * c - d.y * s;
  float across = d.x * s + d.y * c;
  float corner = 0.5 * (c - s);
  float t;
  if (style == 1) {
    t = length(d) / max(len * 0.5, 0.001);
  } else if (style == 2) {
    /* On the centre itself the direction is undefined: the turn is that of
       the gradient's own angle. */
    float turn = d == vec2(0.0) ? 0.0 : atan(-d.y, d.x);
    t = fract((atan(s, c) - turn) / 6.28318530718);
  } else if (style == 3) {
    t = abs(along - corner) / max(chord * 0.5, 0.001);
  } else if (style == 4) {
    t = (abs(along) + abs(across)) / max(len * 0.5, 0.001);
  } else {
    t = (along - corner) / chord + 0.5;
  }
  t = clamp(t, 0.0, 1.0);
  return geometry0.w != 0.0 ? 1.0 - t : t;
}

/* One effect's fill, a flat colour or a gradient, weighted by its coverage
   and opacity and laid over the base with the effect's blend mode. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(alpha_tex, 0);
  float a = texelFetch(alpha_tex, p, 0).r;
  vec2 m = texelFetch(maps_tex, p, 0).rg;
  float cov = modes.y == 0 ? m.r : m.g;
  vec4 colour = effect_color;
  if (modes.z == 1) {
    colour = gradient_at(1.0 - cov);
    cov = min(1.0, cov * effect_params.y);
  } else if (modes.z == 2) {
    colour = gradient_at(gradient_t(vec2(float(p.x) + 0.5, float(size.y - 1 - p.y) + 0.5)));
  }
  float amount = modes.w != 0 ? 1.0 : cov * effect_params.x;
  amount *= colour.a;
  vec4 b = canvas_texel(image, p, size);
  if (modes.y == 1) {
    b.a = a > 0.5 / 255.0 ? 1.0 : 0.0;
  }
  FragColor = over(vec4(colour.rgb, amount), b, modes.x);
}
