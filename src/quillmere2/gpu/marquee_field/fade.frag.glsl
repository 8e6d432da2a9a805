// Feathering: the mask times a ramp from its one-axis blurs, so the whole
// transition lies inside the selection.
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  float nearer = min(texelFetch(h, p, 0).r, texelFetch(v, p, 0).r);
  float fade = clamp(2.0 * nearer - 1.0, 0.0, 1.0);
  result = vec4(texelFetch(a, p, 0).r * fade);
}
