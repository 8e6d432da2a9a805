/* The inspected layer mask as opaque grey over the canvas part of an editor
 * region. The fragment's position in the region gives its canvas UV through
 * the view rectangle; the layer's affine rows take that to the UV of the
 * layer's image, where the mask is read. Fragments off the canvas keep what
 * the region shows (a position that is not a number counts as off it);
 * canvas pixels outside the layer's image are black. */
void main()
{
  vec2 uv = view_rect.xy + (gl_FragCoord.xy - origin) / viewport_size * view_rect.zw;
  if (!(uv.x >= 0.0 && uv.y >= 0.0 && uv.x < 1.0 && uv.y < 1.0)) {
    discard;
  }
  vec3 p = vec3(uv, 1.0);
  vec2 st = vec2(dot(row0.xyz, p), dot(row1.xyz, p));
  float value = 0.0;
  if (st.x >= 0.0 && st.y >= 0.0 && st.x < 1.0 && st.y < 1.0) {
    vec4 c = textureLod(mask_tex, st, 0.0);
    value = clamp(dot(c.rgb, vec3(0.2126, 0.7152, 0.0722)) * c.a, 0.0, 1.0);
  }
  result = vec4(value, value, value, 1.0);
}
