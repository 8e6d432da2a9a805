// Weighted mean of the texels from -radius to +radius steps along
// `direction`: equal weights, or gaussian ones of deviation `sigma`. Texels
// beyond the mask read 0 and keep their weight.
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 along = ivec2(direction);
  float total = 0.0;
  float weight = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    float w = gaussian != 0 ? exp(-0.5 * float(i * i) / (sigma * sigma)) : 1.0;
    total += sample_at(p + i * along) * w;
    weight += w;
  }
  result = vec4(total / weight);
}
