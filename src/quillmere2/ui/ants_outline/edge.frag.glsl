// Selection edge over the editor region: a fragment is painted when the
// thresholded selection under it differs from the one a screen pixel away
// along either axis; the paint is black and white stripes fixed to the
// window grid. Outside the image counts as unselected.
float value_at(vec2 uv)
{
  if (uv.x < 0.0 || uv.y < 0.0 || uv.x >= 1.0 || uv.y >= 1.0) {
    return 0.0;
  }
  return step(0.5, texture(a, uv).r);
}

void main()
{
  vec2 uv = view_rect.xy + (gl_FragCoord.xy - origin) / viewport_size * view_rect.zw;
  vec2 d = abs(view_rect.zw) / viewport_size;
  float c = value_at(uv);
  if (c == value_at(uv + vec2(d.x, 0.0)) && c == value_at(uv - vec2(d.x, 0.0)) &&
      c == value_at(uv + vec2(0.0, d.y)) && c == value_at(uv - vec2(0.0, d.y))) {
    discard;
  }
  float stripe = mod(floor((gl_FragCoord.x + gl_FragCoord.y) / 5.0), 2.0);
  result = vec4(stripe, stripe, stripe, 1.0);
}
