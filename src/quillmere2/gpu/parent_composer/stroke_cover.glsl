
/* The share of the pixel taken so far, with this stroke's. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  float a = texelFetch(cover_tex, p, 0).r;
  FragColor = vec4(a + texelFetch(maps_tex, p, 0).r * opacity * (1.0 - a));
}
