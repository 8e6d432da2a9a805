// One step along `direction`: max over the texel and the two texels
// `distance` away on either side.
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 d = ivec2(direction) * distance;
  result = vec4(max(sample_at(p), max(sample_at(p - d), sample_at(p + d))));
}
