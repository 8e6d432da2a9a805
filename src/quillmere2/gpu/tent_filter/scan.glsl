
/* One step of the inclusive scan within blocks of 128 texels. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  int k = direction.x != 0 ? p.x : p.y;
  vec2 sums = texelFetch(image, p, 0).rg;
  if (k % 128 >= jump) {
    sums += texelFetch(image, p - direction * jump, 0).rg;
  }
  FragColor = vec4(sums, 0.0, 0.0);
}
