
/* Seed of the blockwise prefix sums: the value, and the value weighted by
   its position in its block of 128 texels along the axis. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  int k = direction.x != 0 ? p.x : p.y;
  float v = texelFetch(image, p, 0).r;
  FragColor = vec4(v, v * float(k % 128), 0.0, 0.0);
}
