// Box resolve of a four-times supersampled bake: each output pixel is the
// unweighted mean of the 4 x 4 source texels under it, fetched by integer
// position (the source is exactly four times the target on each axis).
void main()
{
  ivec2 p = 4 * ivec2(gl_FragCoord.xy);
  vec4 sum = vec4(0.0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      sum += texelFetch(source, p + ivec2(x, y), 0);
    }
  }
  result = sum / 16.0;
}
