
/* The contour curve: 4096 entries, entry k standing for the input k/4095,
   blended linearly between the two nearest. */
float curve(float t)
{
  float x = clamp(t, 0.0, 1.0) * 4095.0;
  int i = int(floor(x));
  float lo = texelFetch(contour_tex, ivec2(i, 0), 0).r;
  float hi = texelFetch(contour_tex, ivec2(min(i + 1, 4095), 0), 0).r;
  return mix(lo, hi, x - float(i));
}

/* Coverage through range, contour and noise, into the outer (first) or the
   inner (second) channel; inner effects stay inside the layer. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  float a = texelFetch(alpha_tex, p, 0).r;
  float v = texelFetch(image, p, 0).r;
  if (invert_value != 0) {
    v = 1.0 - v;
  }
  v = curve(v / transfer.x);
  if (v > 0.0 && transfer.y > 0.0) {
    int rows = textureSize(image, 0).y;
    float n = fx_noise(ivec2(p.x, rows - 1 - p.y));
    v = clamp(v + (n - 0.5) * 2.0 * transfer.y, 0.0, 1.0);
  }
  if (inner != 0 && a <= 0.5 / 255.0) {
    v = 0.0;
  }
  FragColor = inner != 0 ? vec4(0.0, v, 0.0, 0.0) : vec4(v, 0.0, 0.0, 0.0);
}
