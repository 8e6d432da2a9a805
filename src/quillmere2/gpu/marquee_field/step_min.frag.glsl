// One step along `direction`: min over the texel and the two texels
// `distance` away on either side.
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 d = ivec2(direction) * distance;
  result = vec4(min(sample_at(p), min(sample_at(p - d), sample_at(p + d))));
}
