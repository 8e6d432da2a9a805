// Weighted sum of the texels from -radius to +radius steps along
// `direction`: equal weights, or gaussian ones of deviation `sigma`. Texels
// beyond the mask read 0. The sum is divided by `weight`, the sum of the
// weights of the blur's own radius, which may reach further than the pass
// reads (beyond the mask every texel reads 0).
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 along = ivec2(direction);
  float total = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    float x = float(i);
    float w = gaussian != 0 ? exp(-0.5 * x * x / (sigma * sigma)) : 1.0;
    total += sample_at(p + i * along) * w;
  }
  result = vec4(total / weight);
}
