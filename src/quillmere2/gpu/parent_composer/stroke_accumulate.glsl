
/* This stroke's share of what the strokes above it left, added to the sums
   premultiplied in display encoding. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 c = texelFetch(painted_tex, p, 0);
  float k = texelFetch(maps_tex, p, 0).r * opacity * (1.0 - texelFetch(cover_tex, p, 0).r);
  FragColor = texelFetch(acc_tex, p, 0) + vec4(enc(c.rgb) * c.a, c.a) * k;
}
