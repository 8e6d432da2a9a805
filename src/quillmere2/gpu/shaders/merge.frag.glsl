/* Folds a finished stroke buffer (premultiplied) into a layer or a mask
 * (straight alpha); the output is straight alpha. */
void main()
{
  vec4 lay = texture(layer_tex, uv);
  vec4 st = texture(stroke_tex, uv) * stroke_opacity;
  vec3 lp = lay.rgb * lay.a;
  float la = lay.a;
  if (stroke_erase != 0) {
    lp *= 1.0 - st.a;
    la *= 1.0 - st.a;
  }
  else if (stroke_on_mask == 0) {
    /* Paint: the stroke over the layer, mixed in display encoding. */
    FragColor = qm_paint_over(lay, st);
    return;
  }
  else {
    /* Mask: plain premultiplied source-over on the stored values. */
    lp = st.rgb + lp * (1.0 - st.a);
    la = st.a + la * (1.0 - st.a);
  }
  vec3 lc = la > 1e-6 ? lp / la : vec3(0.0);
  FragColor = vec4(lc, clamp(la, 0.0, 1.0));
}
